#pragma once
// Pictures of the application context as GdkPixbufs. Main thread.
#include "platform/desktop/context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace platform::desktop {

// A new pixbuf that borrows the picture's pixels (static data), or nullptr when the pixel data
// does not match the picture's size.
inline GdkPixbuf* new_pixbuf(const Picture& picture) {
  if (picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4)
    return nullptr;
  return gdk_pixbuf_new_from_data(picture.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, picture.width,
                                  picture.height, picture.width * 4, nullptr, nullptr);
}

} // namespace platform::desktop
