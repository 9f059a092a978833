#include "platform/image/png.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sched.h>
#include <string>
#include <thread>
#include <zlib.h>

namespace platform::image {
namespace {

// A strip holds about this many bytes of filtered rows: small enough that the strips of a
// screenshot spread evenly over the threads, large enough that the rows a strip filters again
// for its dictionary (below) add little.
constexpr std::size_t strip_target_bytes = 256 * 1024;
// Each strip's compressor starts with the filtered bytes before the strip as its dictionary, so
// that matches reach back over strip borders as in one stream: deflate's whole window.
constexpr std::size_t window_bytes = 32 * 1024;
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

// The five PNG filters, each byte predicted from the one to its left (a), above (b) and above
// left (c) in the same channel; the residual is the byte minus the prediction.
enum Filter : std::uint8_t { none, sub, up, average, paeth };

template <Filter filter> inline std::uint8_t predict(int a, int b, int c) {
  if constexpr (filter == none)
    return 0;
  else if constexpr (filter == sub)
    return static_cast<std::uint8_t>(a);
  else if constexpr (filter == up)
    return static_cast<std::uint8_t>(b);
  else if constexpr (filter == average)
    return static_cast<std::uint8_t>((a + b) >> 1);
  else {
    // Every step narrowed to 16 bits, which the vectoriser then keeps: twice the lanes of int.
    const auto from_b = static_cast<std::int16_t>(b - c), from_a = static_cast<std::int16_t>(a - c);
    const auto to_a = static_cast<std::int16_t>(from_b < 0 ? -from_b : from_b);
    const auto to_b = static_cast<std::int16_t>(from_a < 0 ? -from_a : from_a);
    const auto sum = static_cast<std::int16_t>(from_a + from_b);
    const auto to_c = static_cast<std::int16_t>(sum < 0 ? -sum : sum);
    return static_cast<std::uint8_t>(to_a <= to_b && to_a <= to_c ? a : to_b <= to_c ? b : c);
  }
}

// How far a residual is from zero, counting it as a signed byte.
inline std::uint8_t magnitude(std::uint8_t residual) {
  return std::min(residual, static_cast<std::uint8_t>(-residual));
}

// The sum of the magnitudes of a row's residuals: the usual estimate of how well a filtered row
// compresses. Written as plain loops over bytes, which the compiler vectorises.
template <Filter filter>
std::uint64_t residual_sum(const std::uint8_t* row, const std::uint8_t* above,
                           std::size_t row_bytes) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(row_bytes, 4); ++i)
    total += magnitude(static_cast<std::uint8_t>(row[i] - predict<filter>(0, above[i], 0)));
  // Partial sums stay below 2^32 for rows of any width.
  constexpr std::size_t block = std::size_t{1} << 20;
  for (std::size_t begin = 4; begin < row_bytes; begin += block) {
    const std::size_t end = std::min(row_bytes, begin + block);
    std::uint32_t sum = 0;
    for (std::size_t i = begin; i < end; ++i)
      sum += magnitude(
          static_cast<std::uint8_t>(row[i] - predict<filter>(row[i - 4], above[i], above[i - 4])));
    total += sum;
  }
  return total;
}

template <Filter filter>
void apply(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above,
           std::uint8_t* __restrict out, std::size_t row_bytes) {
  for (std::size_t i = 0; i < std::min<std::size_t>(row_bytes, 4); ++i)
    out[i] = static_cast<std::uint8_t>(row[i] - predict<filter>(0, above[i], 0));
  for (std::size_t i = 4; i < row_bytes; ++i)
    out[i] =
        static_cast<std::uint8_t>(row[i] - predict<filter>(row[i - 4], above[i], above[i - 4]));
}

// Writes the filter type and the residuals of the filter that leaves the smallest residual sum.
// `above` is a row of zeros for the picture's first row.
void filter_row(const std::uint8_t* row, const std::uint8_t* above, std::uint8_t* out,
                std::size_t row_bytes) {
  const std::uint64_t sums[5] = {
      residual_sum<none>(row, above, row_bytes), residual_sum<sub>(row, above, row_bytes),
      residual_sum<up>(row, above, row_bytes), residual_sum<average>(row, above, row_bytes),
      residual_sum<paeth>(row, above, row_bytes)};
  const auto chosen = static_cast<Filter>(std::min_element(sums, sums + 5) - sums);
  out[0] = chosen;
  switch (chosen) {
  case none:
    std::memcpy(out + 1, row, row_bytes);
    break;
  case sub:
    apply<sub>(row, above, out + 1, row_bytes);
    break;
  case up:
    apply<up>(row, above, out + 1, row_bytes);
    break;
  case average:
    apply<average>(row, above, out + 1, row_bytes);
    break;
  case paeth:
    apply<paeth>(row, above, out + 1, row_bytes);
    break;
  }
}

// Where residuals are seldom zero (photos, noise) a byte string found earlier in the window is
// almost always a chance repeat of a few bytes, and coding it as a match costs more bits than
// the literals it replaces: such spans are coded as literals, the rest (flat areas, text,
// repeated widgets) with the match finder. Spans of this many pixels are judged on their own.
constexpr std::size_t span_pixels = 64;

// A span is noisy when fewer than one in ten of its pixels have all three colour residuals zero.
bool noisy(const std::uint8_t* residuals, std::size_t pixels) {
  std::size_t zero = 0;
  for (std::size_t i = 0; i < pixels; ++i)
    zero += (residuals[4 * i] | residuals[4 * i + 1] | residuals[4 * i + 2]) == 0;
  return zero * 10 < pixels;
}

// The match finder's settings: zlib's lazy matching where matches pay, with a short chain of
// candidates and matches taken whole up to deflate's longest (on screen content smaller and
// faster than level 6's settings), and no match search at all where matches do not pay
// (deflate's lazy matching only searches while the match in hand is shorter than `max_lazy`).
// Switching by deflateTune leaves the current block open.
struct MatchSettings {
  int good, lazy, nice, chain;
};
constexpr MatchSettings matching{32, 32, 258, 16};
constexpr MatchSettings literals_only{32, 0, 258, 16};

struct DeflatedStrip {
  std::vector<std::uint8_t> bytes;
  uLong adler = 0; // of the filtered rows, for the checksum of the whole stream
  std::size_t filtered_size = 0;
};

// One raw deflate stream per thread, reset for each strip: setting one up allocates and clears
// several hundred kilobytes. Its buffers stay for the next strip.
class StripDeflater {
public:
  StripDeflater() = default;
  StripDeflater(const StripDeflater&) = delete;
  StripDeflater& operator=(const StripDeflater&) = delete;
  ~StripDeflater() {
    if (ready_)
      deflateEnd(&stream_);
  }

  // Filters and compresses `count` rows from `first`. Every strip but the last ends with a full
  // flush, on a byte boundary in a non-final block, so that the strips concatenate into one
  // deflate stream.
  bool compress(std::span<const std::uint8_t> pixels, std::size_t row_bytes, std::uint32_t first,
                std::uint32_t count, bool last_strip, DeflatedStrip& strip) {
    if (!ready_) {
      // Level 6 picks zlib's lazy matcher, whose settings are then tuned per span.
      if (deflateInit2(&stream_, 6, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
      ready_ = true;
    } else if (deflateReset(&stream_) != Z_OK) {
      return false;
    }
    const std::size_t filtered_row = row_bytes + 1;
    // The rows before the strip that its dictionary needs, filtered again here as the strip
    // before did: the same bytes, without waiting for it.
    const std::uint32_t context = std::min<std::uint32_t>(
        first, static_cast<std::uint32_t>((window_bytes + filtered_row - 1) / filtered_row));
    const std::uint32_t from = first - context;
    filtered_.resize(filtered_row * (context + count));
    zeros_.resize(row_bytes);
    for (std::uint32_t r = from; r < first + count; ++r) {
      const std::uint8_t* row = pixels.data() + r * row_bytes;
      filter_row(row, r > 0 ? row - row_bytes : zeros_.data(),
                 filtered_.data() + (r - from) * filtered_row, row_bytes);
    }
    const std::uint8_t* own = filtered_.data() + context * filtered_row;
    strip.filtered_size = filtered_row * count;
    strip.adler = adler32_z(adler32_z(0, nullptr, 0), own, strip.filtered_size);

    const std::size_t spans_per_row = (row_bytes / 4 + span_pixels - 1) / span_pixels;
    noisy_.resize(spans_per_row * count);
    for (std::uint32_t r = 0; r < count; ++r)
      for (std::size_t span = 0; span < spans_per_row; ++span) {
        const std::size_t x = span * span_pixels * 4;
        noisy_[r * spans_per_row + span] =
            noisy(own + r * filtered_row + 1 + x, std::min(span_pixels, (row_bytes - x) / 4));
      }
    // A strip without a span worth matching, a photo's, goes to zlib's Huffman-only coder,
    // which also skips the match finder's bookkeeping.
    const bool all_noisy = std::all_of(noisy_.begin(), noisy_.end(), [](char n) { return n; });
    if (deflateParams(&stream_, 6, all_noisy ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY) != Z_OK)
      return false;
    if (context > 0 && !all_noisy) {
      const std::size_t dictionary = std::min(window_bytes, context * filtered_row);
      if (deflateSetDictionary(&stream_, own - dictionary, static_cast<uInt>(dictionary)) != Z_OK)
        return false;
    }

    produced_ = 0;
    tuned_ = nullptr;
    for (std::uint32_t r = 0; r < count; ++r) {
      const std::uint8_t* row = own + r * filtered_row;
      const char* row_noisy = noisy_.data() + r * spans_per_row;
      const int flush = r + 1 < count ? Z_NO_FLUSH : last_strip ? Z_FINISH : Z_FULL_FLUSH;
      // Runs of spans of one kind go in at once, the filter type byte with the first.
      std::size_t run_start = 0;
      for (std::size_t span = 1; span < spans_per_row; ++span)
        if (row_noisy[span] != row_noisy[span - 1]) {
          const std::size_t end = 1 + span * span_pixels * 4;
          if (!feed(row + run_start, end - run_start, row_noisy[span - 1], Z_NO_FLUSH))
            return false;
          run_start = end;
        }
      if (!feed(row + run_start, filtered_row - run_start, row_noisy[spans_per_row - 1], flush))
        return false;
    }
    strip.bytes.assign(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(produced_));
    return true;
  }

private:
  bool feed(const std::uint8_t* bytes, std::size_t length, bool as_literals, int flush) {
    const MatchSettings* wanted = as_literals ? &literals_only : &matching;
    if (wanted != tuned_) {
      if (deflateTune(&stream_, wanted->good, wanted->lazy, wanted->nice, wanted->chain) != Z_OK)
        return false;
      tuned_ = wanted;
    }
    stream_.next_in = const_cast<Bytef*>(bytes);
    stream_.avail_in = static_cast<uInt>(length);
    for (;;) {
      if (out_.size() - produced_ < 64 * 1024)
        out_.resize(std::max<std::size_t>(out_.size() * 2, 256 * 1024));
      const std::size_t room = std::min<std::size_t>(out_.size() - produced_, std::size_t{1} << 30);
      stream_.next_out = out_.data() + produced_;
      stream_.avail_out = static_cast<uInt>(room);
      const int status = deflate(&stream_, flush);
      produced_ += room - stream_.avail_out;
      if (status == Z_STREAM_ERROR)
        return false;
      if (flush == Z_FINISH ? status == Z_STREAM_END : stream_.avail_out != 0)
        return true;
    }
  }

  z_stream stream_{};
  bool ready_ = false;
  const MatchSettings* tuned_ = nullptr;
  std::vector<std::uint8_t> filtered_;
  std::vector<std::uint8_t> zeros_;
  std::vector<char> noisy_; // per span of each row of the strip
  std::vector<std::uint8_t> out_;
  std::size_t produced_ = 0;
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
      return deflater.compress(pixels_, row_bytes_, first, count, index + 1 == strips_.size(),
                               strips_[index]);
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
  // The zlib wrapper around the strips: header for a 32 KiB window at the default level, and
  // the checksum of all filtered rows.
  static constexpr std::uint8_t zlib_header[2] = {0x78, 0x9c};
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

// The cores this process may run on (taskset, a container's CPU set), not all the machine has:
// more helpers than cores only take turns.
std::size_t usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return std::max(CPU_COUNT(&set), 1);
  return std::max(std::thread::hardware_concurrency(), 1u);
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
      const std::size_t helper_count = std::min(work->strip_count(), usable_cores()) - 1;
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
