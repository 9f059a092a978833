#include "platform/image/png.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <zlib.h>

namespace platform::image {
namespace {

// A strip holds about this many bytes of filtered rows: small enough that the strips of a
// screenshot spread evenly over the threads, large enough that the few bytes that end each
// strip's deflate output do not matter.
constexpr std::size_t strip_target_bytes = 128 * 1024;
// Chunk data may not exceed 2^31 - 1 bytes.
constexpr std::size_t max_chunk_data = std::size_t{1} << 30;
// Rows are handed to zlib whole, whose lengths are unsigned int.
constexpr std::uint32_t max_width = (1u << 28) - 1;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  out.insert(out.end(), bytes, bytes + 4);
}

// Writes one chunk whose data is taken from `pieces`, front first, `length` bytes in all.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], std::size_t length,
               std::span<const std::span<const std::uint8_t>>& pieces, std::size_t& offset) {
  put_u32(out, static_cast<std::uint32_t>(length));
  const std::size_t checked_from = out.size();
  out.insert(out.end(), type, type + 4);
  while (length > 0) {
    const auto piece = pieces.front().subspan(offset);
    const std::size_t taken = std::min(length, piece.size());
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(taken));
    length -= taken;
    offset += taken;
    if (offset == pieces.front().size()) {
      pieces = pieces.subspan(1);
      offset = 0;
    }
  }
  put_u32(out, static_cast<std::uint32_t>(
                   crc32_z(0, out.data() + checked_from, out.size() - checked_from)));
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5],
               std::span<const std::uint8_t> data) {
  const std::span<const std::uint8_t> piece[1] = {data};
  std::span<const std::span<const std::uint8_t>> pieces = piece;
  std::size_t offset = 0;
  put_chunk(out, type, data.size(), pieces, offset);
}

// Each row gets SUB (each byte minus the same channel of the pixel to its left) or UP (each byte
// minus the one above), whichever leaves the smaller bytes, counting a byte as its distance from
// zero: SUB turns runs of equal pixels into runs of zeros, UP rows that repeat the one above
// (text lines, window edges), and choosing per row makes the file a tenth smaller on desktop
// pictures at no cost in time worth noting. `above` is null for the picture's first row.
void filter_row(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above,
                std::uint8_t* __restrict out, std::size_t row_bytes) {
  auto cost = [](std::uint8_t byte) {
    return byte < 128 ? byte : 256 - byte;
  };
  std::size_t sub_cost = 0, up_cost = 0;
  for (std::size_t i = 0; i < row_bytes; ++i) {
    sub_cost += cost(static_cast<std::uint8_t>(row[i] - (i >= 4 ? row[i - 4] : 0)));
    up_cost += cost(static_cast<std::uint8_t>(row[i] - (above ? above[i] : 0)));
  }
  if (above && up_cost < sub_cost) {
    out[0] = 2;
    for (std::size_t i = 0; i < row_bytes; ++i)
      out[1 + i] = static_cast<std::uint8_t>(row[i] - above[i]);
    return;
  }
  out[0] = 1;
  std::memcpy(out + 1, row, std::min<std::size_t>(4, row_bytes));
  for (std::size_t i = 4; i < row_bytes; ++i)
    out[1 + i] = static_cast<std::uint8_t>(row[i] - row[i - 4]);
}

struct DeflatedStrip {
  std::vector<std::uint8_t> bytes;
  uLong adler = 0; // of the filtered rows, for the checksum of the whole stream
  std::size_t filtered_size = 0;
};

// One raw deflate stream per thread, reset for each strip: setting one up allocates and clears
// a few hundred kilobytes.
class StripDeflater {
public:
  StripDeflater() = default;
  StripDeflater(const StripDeflater&) = delete;
  StripDeflater& operator=(const StripDeflater&) = delete;
  ~StripDeflater() {
    if (ready_)
      deflateEnd(&stream_);
  }

  // Every strip but the last ends on a byte boundary with a non-final block, so the strips
  // concatenate into one deflate stream; none refers back into the strip before it.
  // `rows` start at the strip's first row; `first_in_picture` says there is none above it.
  bool compress(const std::uint8_t* rows, std::size_t row_bytes, std::uint32_t count,
                bool first_in_picture, bool last_strip, DeflatedStrip& strip) {
    if (!ready_) {
      // Level 1 with run-length matching only: several times faster than the default on
      // screen content, and smaller than plain level 1 after the filters.
      if (deflateInit2(&stream_, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_RLE) != Z_OK)
        return false;
      ready_ = true;
    } else if (deflateReset(&stream_) != Z_OK) {
      return false;
    }
    row_.resize(row_bytes + 1);
    strip.filtered_size = row_.size() * count;
    strip.adler = adler32_z(0, nullptr, 0);
    strip.bytes.resize(std::max<std::size_t>(strip.filtered_size / 8, 4096));
    std::size_t produced = 0;
    for (std::uint32_t r = 0; r < count; ++r) {
      const std::uint8_t* row = rows + r * row_bytes;
      filter_row(row, r > 0 || !first_in_picture ? row - row_bytes : nullptr, row_.data(),
                 row_bytes);
      strip.adler = adler32_z(strip.adler, row_.data(), row_.size());
      stream_.next_in = row_.data();
      stream_.avail_in = static_cast<uInt>(row_.size());
      const int flush = r + 1 < count ? Z_NO_FLUSH : last_strip ? Z_FINISH : Z_SYNC_FLUSH;
      for (;;) {
        if (strip.bytes.size() - produced < 1024)
          strip.bytes.resize(strip.bytes.size() * 2);
        const std::size_t room =
            std::min<std::size_t>(strip.bytes.size() - produced, std::size_t{1} << 30);
        stream_.next_out = strip.bytes.data() + produced;
        stream_.avail_out = static_cast<uInt>(room);
        const int status = deflate(&stream_, flush);
        produced += room - stream_.avail_out;
        if (status == Z_STREAM_ERROR)
          return false;
        if (flush == Z_FINISH ? status == Z_STREAM_END : stream_.avail_out != 0)
          break;
      }
    }
    strip.bytes.resize(produced);
    return true;
  }

private:
  z_stream stream_{};
  bool ready_ = false;
  std::vector<std::uint8_t> row_;
};

// The strips of one image and the threads' shared progress through them. Helpers hold it by
// shared_ptr: one that starts after the last strip was taken finds nothing to do and never
// touches the pixels, which only live until the caller returns.
class StripWork {
public:
  StripWork(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height)
      : pixels_(pixels), row_bytes_(std::size_t{width} * 4), height_(height),
        rows_per_strip_(static_cast<std::uint32_t>(
            std::clamp<std::size_t>(strip_target_bytes / (row_bytes_ + 1), 1, height))),
        strips_((height + rows_per_strip_ - 1) / rows_per_strip_) {}

  std::size_t strip_count() const { return strips_.size(); }

  // Compresses strips until none is left to take.
  void take_strips() {
    for (std::size_t index; (index = next_.fetch_add(1)) < strips_.size();) {
      const bool done = compress(index);
      std::lock_guard lock(mutex_);
      failed_ = failed_ || !done;
      if (++finished_ == strips_.size())
        all_finished_.notify_all();
    }
  }

  // Waits for the strips that helpers have taken; false when one of them could not be done.
  bool wait() {
    std::unique_lock lock(mutex_);
    all_finished_.wait(lock, [this] { return finished_ == strips_.size(); });
    return !failed_;
  }

  const std::vector<DeflatedStrip>& strips() const { return strips_; }

private:
  bool compress(std::size_t index) {
    thread_local StripDeflater deflater;
    const std::uint32_t first = static_cast<std::uint32_t>(index) * rows_per_strip_;
    const std::uint32_t count = std::min(rows_per_strip_, height_ - first);
    try {
      return deflater.compress(pixels_.data() + first * row_bytes_, row_bytes_, count, index == 0,
                               index + 1 == strips_.size(), strips_[index]);
    } catch (...) {
      // Reported as a failed strip: the caller must still see every strip finish.
      return false;
    }
  }

  std::span<const std::uint8_t> pixels_;
  std::size_t row_bytes_;
  std::uint32_t height_;
  std::uint32_t rows_per_strip_;
  std::vector<DeflatedStrip> strips_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable all_finished_;
  std::size_t finished_ = 0;
  bool failed_ = false;
};

std::vector<std::uint8_t> assemble(const std::vector<DeflatedStrip>& strips, std::uint32_t width,
                                   std::uint32_t height) {
  // The zlib wrapper around the strips: header for a 32 KiB window at the fastest level, and
  // the checksum of all filtered rows.
  static constexpr std::uint8_t zlib_header[2] = {0x78, 0x01};
  uLong adler = adler32_z(0, nullptr, 0);
  std::size_t stream_size = sizeof zlib_header + 4;
  for (const auto& strip : strips) {
    adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.filtered_size));
    stream_size += strip.bytes.size();
  }
  const std::uint8_t adler_bytes[4] = {
      static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
      static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};

  std::vector<std::span<const std::uint8_t>> stream;
  stream.reserve(strips.size() + 2);
  stream.emplace_back(zlib_header);
  for (const auto& strip : strips)
    stream.emplace_back(strip.bytes);
  stream.emplace_back(adler_bytes);

  const std::size_t idat_chunks = (stream_size + max_chunk_data - 1) / max_chunk_data;
  std::vector<std::uint8_t> png;
  png.reserve(8 + 25 + stream_size + 12 * idat_chunks + 12);
  static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  png.insert(png.end(), signature, signature + 8);

  std::vector<std::uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  // 8 bits per channel, RGBA, deflate, adaptive filtering, no interlace.
  header.insert(header.end(), {8, 6, 0, 0, 0});
  put_chunk(png, "IHDR", header);

  std::span<const std::span<const std::uint8_t>> pieces = stream;
  std::size_t offset = 0;
  for (std::size_t left = stream_size; left > 0;) {
    const std::size_t length = std::min(left, max_chunk_data);
    put_chunk(png, "IDAT", length, pieces, offset);
    left -= length;
  }
  put_chunk(png, "IEND", {});
  return png;
}

Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                         std::uint32_t height, boost::asio::thread_pool* helpers) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (pixels.size() != std::size_t{width} * 4 * height)
    return Err{"the pixel buffer does not match a " + size + " RGBA image"};
  if (width == 0 || height == 0 || width > max_width || height > 0x7fffffffu)
    return Err{"a " + size + " image cannot be encoded as PNG"};

  try {
    auto work = std::make_shared<StripWork>(pixels, width, height);
    if (helpers) {
      const std::size_t cores = std::max(std::thread::hardware_concurrency(), 1u);
      const std::size_t helper_count = std::min(work->strip_count(), cores) - 1;
      for (std::size_t i = 0; i < helper_count; ++i)
        boost::asio::post(*helpers, [work] { work->take_strips(); });
    }
    work->take_strips();
    if (!work->wait())
      return Err{"out of memory while compressing the PNG image"};
    return assemble(work->strips(), width, height);
  } catch (const std::bad_alloc&) {
    return Err{"out of memory while writing the PNG image"};
  }
}

} // namespace

Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> pixels,
                                                  std::uint32_t width, std::uint32_t height) {
  return encode(pixels, width, height, nullptr);
}

Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> pixels,
                                                  std::uint32_t width, std::uint32_t height,
                                                  boost::asio::thread_pool& helpers) {
  return encode(pixels, width, height, &helpers);
}

} // namespace platform::image
