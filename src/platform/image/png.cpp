#include "platform/image/png.hpp"

#include <csetjmp>
#include <cstdio>
#include <new>
#include <png.h>
#include <string>
#include <zlib.h>

namespace platform::image {
namespace {

// libpng reports failures by longjmp. Everything that must be released is owned outside the
// frame that calls setjmp, and nothing with a destructor lives inside it.
struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<std::uint8_t>* out = nullptr;
  char error[200] = {};

  ~PngWrite() { png_destroy_write_struct(&png, &info); }
};

void on_error(png_structp png, png_const_charp message) {
  auto* write = static_cast<PngWrite*>(png_get_error_ptr(png));
  std::snprintf(write->error, sizeof write->error, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_data(png_structp png, png_bytep data, png_size_t length) {
  auto* write = static_cast<PngWrite*>(png_get_io_ptr(png));
  bool grown = true;
  try {
    write->out->insert(write->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown)
    png_error(png, "out of memory while writing the PNG image");
}

void on_flush(png_structp) {}

bool write_rows(PngWrite& write, png_bytepp rows, std::uint32_t width, std::uint32_t height) {
  if (setjmp(png_jmpbuf(write.png)))
    return false;
  png_set_write_fn(write.png, &write, on_data, on_flush);
  png_set_IHDR(write.png, write.info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Measured on desktop content: the SUB filter with run-length matching at level 1 is several
  // times faster than the defaults, and smaller than plain level 1, for a file only slightly
  // larger than the defaults give.
  png_set_compression_level(write.png, 1);
  png_set_compression_strategy(write.png, Z_RLE);
  png_set_compression_buffer_size(write.png, 1 << 17);
  png_set_filter(write.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(write.png, write.info);
  png_write_image(write.png, rows);
  png_write_end(write.png, nullptr);
  return true;
}

} // namespace

Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> pixels,
                                                  std::uint32_t width, std::uint32_t height) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (pixels.size() != row_bytes * height)
    return Err{"the pixel buffer does not match a " + std::to_string(width) + "x" +
               std::to_string(height) + " RGBA image"};

  std::vector<std::uint8_t> out;
  out.reserve(pixels.size() / 4);
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = const_cast<png_bytep>(pixels.data() + y * row_bytes); // libpng only reads them

  PngWrite write;
  write.out = &out;
  write.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &write, on_error, on_warning);
  if (write.png)
    write.info = png_create_info_struct(write.png);
  if (!write.png || !write.info)
    return Err{"cannot start the PNG encoder"};
  if (!write_rows(write, rows.data(), width, height))
    return Err{write.error};
  return out;
}

} // namespace platform::image
