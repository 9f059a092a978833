/*
 * Checks the RGBA PNG encoder against two independent decoders: libpng's simplified API, and a
 * strict decoder defined here that verifies chunk CRCs, chunk order, the zlib checksum and every
 * row filter. A generator seeded from the size builds pictures whose regions suit different
 * filters, so across the chosen sizes all five filter types get decoded. Further tests show that
 * the output bytes do not depend on the thread pool's size or on whether its threads are free.
 * Pixel buffers of the wrong length, and an empty image, must be refused with their error texts.
 */
#include "platform/image/png.hpp"
#include "support/result_assertions.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <png.h>
#include <random>
#include <set>
#include <string>
#include <zlib.h>

namespace {

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  // Only decode_strictly fills this set, with every filter-type byte it met.
  std::set<int> filters = {}; // the row filters a decoded picture used
};

// Flat areas, a gradient, noise, black and white stripes and a band of varying alpha: rows for
// each of the five filters and spans both for the match finder and for literals; and from
// two thirds down noise alone, as in a photo.
Picture sample_picture(std::uint32_t width, std::uint32_t height) {
  Picture picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  // Seeding from the size means a given width and height always produces the same pixels.
  std::mt19937 random(width * 31 + height);
  std::uniform_int_distribution<int> byte(0, 255);
  std::normal_distribution<double> grain(0, 3);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &picture.pixels[(std::size_t{y} * width + x) * 4];
      // The guard keeps tiny pictures out of the noise band. For a height of 1000 the band starts
      // at 1000 / 3 * 2 = 666, while a height of 3 would otherwise start it at row 2.
      if (height >= 6 && y >= height / 3 * 2) {
        for (int c = 0; c < 3; ++c)
          p[c] = static_cast<std::uint8_t>(
              std::clamp(100 + c * 40 + static_cast<int>(grain(random)), 0, 255));
      } else if (y % 11 == 3) {
        const std::uint8_t level = x % 2 ? 255 : 0;
        p[0] = level, p[1] = level, p[2] = level;
      } else if (y % 7 < 2) {
        p[0] = 240, p[1] = 240, p[2] = 235;
      } else if (x % 50 < 30) {
        p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y * 3),
        p[2] = static_cast<std::uint8_t>(x + y);
      } else {
        p[0] = static_cast<std::uint8_t>(byte(random)),
        p[1] = static_cast<std::uint8_t>(byte(random)),
        p[2] = static_cast<std::uint8_t>(byte(random));
      }
      // Every fifth row gets an alpha of x * 7 wrapped to a byte; all other rows are opaque.
      p[3] = y % 5 == 4 ? static_cast<std::uint8_t>(x * 7) : 255;
    }
  return picture;
}

// Big-endian, as PNG stores all its integers.
std::uint32_t read_u32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// The Paeth predictor of the PNG standard picks whichever of left, up and up-left is nearest to
// left + up - up_left, with ties going to left and then to up. For left 10, up 20 and up_left 15
// the guess is 15 and the distances are 5, 5 and 0, so it returns 15.
std::uint8_t paeth(int left, int up, int up_left) {
  const int guess = left + up - up_left;
  const int to_left = std::abs(guess - left), to_up = std::abs(guess - up),
            to_up_left = std::abs(guess - up_left);
  if (to_left <= to_up && to_left <= to_up_left)
    return static_cast<std::uint8_t>(left);
  return static_cast<std::uint8_t>(to_up <= to_up_left ? up : up_left);
}

// A decoder of our own beside libpng, strict where libpng is lenient: every chunk's CRC, only the
// critical chunks in their order, the zlib stream whole with its checksum and nothing after it.
Picture decode_strictly(const std::vector<std::uint8_t>& png) {
  Picture picture;
  static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), signature, 8) != 0) {
    ADD_FAILURE() << "no PNG signature";
    return picture;
  }
  std::vector<std::string> types;
  std::vector<std::uint8_t> stream;
  for (std::size_t at = 8; at < png.size();) {
    // A chunk is a 4-byte length, a 4-byte type, its data and a 4-byte CRC. The second check
    // subtracts before comparing, so a huge length cannot overflow the sum.
    if (png.size() - at < 12) {
      ADD_FAILURE() << "a cut-off chunk at " << at;
      return picture;
    }
    const std::uint32_t length = read_u32(&png[at]);
    if (png.size() - at - 12 < length) {
      ADD_FAILURE() << "a chunk runs past the end at " << at;
      return picture;
    }
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    const std::uint8_t* data = &png[at + 8];
    // The CRC covers the type and the data but not the length field.
    EXPECT_EQ(read_u32(data + length), crc32_z(0, &png[at + 4], length + 4)) << type;
    if (type == "IHDR") {
      EXPECT_EQ(length, 13u);
      picture.width = read_u32(data);
      picture.height = read_u32(data + 4);
      // After width and height, IHDR must give bit depth 8, colour type 6 (RGBA), compression and
      // filter method 0, and no interlacing.
      EXPECT_EQ(std::vector<std::uint8_t>(data + 8, data + 13),
                (std::vector<std::uint8_t>{8, 6, 0, 0, 0}));
    } else if (type == "IDAT") {
      stream.insert(stream.end(), data, data + length);
    }
    // Runs of the same type collapse to one entry, so several IDAT chunks count once and the order
    // check can require exactly IHDR, IDAT, IEND.
    if (types.empty() || types.back() != type)
      types.push_back(type);
    at += 12 + std::size_t{length};
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

  const std::size_t row_bytes = std::size_t{picture.width} * 4;
  // Each row is one filter byte plus width * 4 pixel bytes, and the buffer has exactly that room.
  // So Z_STREAM_END with no input and no space left means the stream ends precisely at the last
  // row.
  std::vector<std::uint8_t> filtered((row_bytes + 1) * picture.height);
  z_stream inflater{};
  EXPECT_EQ(inflateInit(&inflater), Z_OK);
  inflater.next_in = stream.data();
  inflater.avail_in = static_cast<uInt>(stream.size());
  inflater.next_out = filtered.data();
  inflater.avail_out = static_cast<uInt>(filtered.size());
  EXPECT_EQ(inflate(&inflater, Z_FINISH), Z_STREAM_END) << (inflater.msg ? inflater.msg : "");
  EXPECT_EQ(inflater.avail_in, 0u) << "bytes after the zlib stream";
  EXPECT_EQ(inflater.avail_out, 0u) << "fewer rows than the header says";
  inflateEnd(&inflater);

  picture.pixels.resize(row_bytes * picture.height);
  for (std::size_t y = 0; y < picture.height; ++y) {
    const std::uint8_t filter = filtered[y * (row_bytes + 1)];
    const std::uint8_t* in = &filtered[y * (row_bytes + 1) + 1];
    std::uint8_t* out = &picture.pixels[y * row_bytes];
    // Filters are undone row by row: above points into the previous, already reconstructed row,
    // and neighbours outside the image count as 0. The cast makes each sum wrap modulo 256.
    const std::uint8_t* above = y > 0 ? out - row_bytes : nullptr;
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const int left = i >= 4 ? out[i - 4] : 0;
      const int up = above ? above[i] : 0;
      const int up_left = above && i >= 4 ? above[i - 4] : 0;
      const int predicted = filter == 0   ? 0
                            : filter == 1 ? left
                            : filter == 2 ? up
                            : filter == 3 ? (left + up) / 2
                                          : paeth(left, up, up_left);
      out[i] = static_cast<std::uint8_t>(in[i] + predicted);
    }
    EXPECT_LE(filter, 4) << "row " << y;
    picture.filters.insert(filter);
  }
  return picture;
}

Picture decode_with_libpng(const std::vector<std::uint8_t>& png) {
  Picture picture;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << "libpng: " << image.message;
    return picture;
  }
  // The file must itself declare RGBA before the format is set for the read.
  EXPECT_EQ(image.format, PNG_FORMAT_RGBA);
  image.format = PNG_FORMAT_RGBA;
  picture.width = image.width;
  picture.height = image.height;
  picture.pixels.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr))
      << image.message;
  return picture;
}

std::size_t differing_bytes(const Picture& a, const Picture& b) {
  // A size mismatch counts as every byte differing, so it can never pass as zero.
  if (a.pixels.size() != b.pixels.size())
    return std::max(a.pixels.size(), b.pixels.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    count += a.pixels[i] != b.pixels[i];
  return count;
}

} // namespace

TEST(PngEncoder, TwoDecodersReadBackTheExactPixels) {
  // Tiny images, rows far wider than a strip or than deflate's window, and a screen's worth of
  // strips, each but the first reaching back into the one before.
  const struct {
    std::uint32_t width, height;
  } sizes[] = {{1, 1}, {5, 1}, {3, 1000}, {640, 480}, {40000, 3}, {9000, 40}, {1920, 1080}};
  boost::asio::thread_pool helpers(4);
  std::set<int> filters;
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const Picture picture = sample_picture(size.width, size.height);
    auto png =
        platform::image::encode_png_rgba(picture.pixels, picture.width, picture.height, helpers);
    ASSERT_OK(png);
    const Picture strictly = decode_strictly(png.value());
    filters.insert(strictly.filters.begin(), strictly.filters.end());
    for (const Picture& decoded : {strictly, decode_with_libpng(png.value())}) {
      EXPECT_EQ(decoded.width, picture.width);
      EXPECT_EQ(decoded.height, picture.height);
      EXPECT_EQ(differing_bytes(decoded, picture), 0u);
    }
  }
  // The union over all sizes must contain all five filter types, so the strict decoder's
  // reconstruction of each one was exercised.
  EXPECT_EQ(filters, (std::set<int>{0, 1, 2, 3, 4})) << "every filter's decoding was checked";
}

TEST(PngEncoder, SameBytesWhateverTheNumberOfThreads) {
  const Picture picture = sample_picture(1366, 768);
  // Encoding without a pool is the reference. Pools of 1, 2, 3 and 8 threads must produce
  // byte-identical files, so the way work is split must not change the output.
  auto alone = platform::image::encode_png_rgba(picture.pixels, picture.width, picture.height);
  ASSERT_OK(alone);
  for (const std::size_t threads : {1u, 2u, 3u, 8u}) {
    boost::asio::thread_pool helpers(threads);
    auto shared =
        platform::image::encode_png_rgba(picture.pixels, picture.width, picture.height, helpers);
    ASSERT_OK(shared);
    EXPECT_EQ(shared.value(), alone.value()) << threads << " threads";
  }
}

TEST(PngEncoder, FinishesAloneWhenThePoolIsBusy) {
  // Every thread of the pool waits until the encoding is over: the caller must do all the work.
  boost::asio::thread_pool helpers(2);
  std::promise<void> encoded;
  std::shared_future<void> done = encoded.get_future().share();
  // Both pool threads block on the shared future, so no helper can take any encoding work until
  // encoded is set after the call returns.
  for (int i = 0; i < 2; ++i)
    boost::asio::post(helpers, [done] { done.wait(); });
  const Picture picture = sample_picture(800, 600);
  auto png =
      platform::image::encode_png_rgba(picture.pixels, picture.width, picture.height, helpers);
  // Releasing the threads here also lets the pool's destructor join them at the end of the test.
  encoded.set_value();
  ASSERT_OK(png);
  EXPECT_EQ(differing_bytes(decode_strictly(png.value()), picture), 0u);
}

TEST(PngEncoder, RefusesPixelsThatDoNotFitTheSize) {
  // Sixteen bytes hold exactly four RGBA pixels. The 3x1 case has too few pixels, 2x3 too many and
  // 0x4 none. The empty 0x0 case matches in length but is refused with its own text.
  const std::vector<std::uint8_t> four_pixels(16, 0);
  const struct {
    std::uint32_t width, height;
    std::string error;
  } cases[] = {
      {3, 1, "the pixel buffer does not match a 3x1 RGBA image"},
      {2, 3, "the pixel buffer does not match a 2x3 RGBA image"},
      {0, 4, "the pixel buffer does not match a 0x4 RGBA image"},
  };
  for (const auto& c : cases) {
    auto png = platform::image::encode_png_rgba(four_pixels, c.width, c.height);
    EXPECT_ERROR(png, c.error);
  }
  auto empty = platform::image::encode_png_rgba({}, 0, 0);
  EXPECT_ERROR(empty, "a 0x0 image cannot be encoded as PNG");
}
