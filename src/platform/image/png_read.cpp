/*
 * Reads a PNG file with libpng's simplified API: the header read sets width and height, the RGBA
 * format is then chosen, and the pixels are decoded into a buffer sized from both. Every failure
 * carries the path and libpng's message.
 */
#include "platform/image/png_read.hpp"

#include <png.h>
#include <string>

namespace platform::image {

Result<RgbaImage> read_png_rgba(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // png_image_free runs on every path out, as the simplified API asks.
  struct Release {
    png_image& image;
    ~Release() { png_image_free(&image); }
  } release{image};
  const auto failed = [&] {
    return Err{"the picture " + path.string() + " cannot be read: " + image.message};
  };
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return failed();
  image.format = PNG_FORMAT_RGBA;
  RgbaImage picture;
  picture.width = image.width;
  picture.height = image.height;
  // PNG_IMAGE_SIZE depends on the format, so it must be set first: a 2×3 image takes 2·3·4 = 24
  // bytes.
  picture.pixels.resize(PNG_IMAGE_SIZE(image));
  // Row stride 0 lets libpng pack rows edge to edge, as the buffer size assumes.
  if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr))
    return failed();
  return picture;
}

} // namespace platform::image
