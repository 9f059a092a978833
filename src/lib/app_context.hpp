#pragma once
// The compiled-in application context: identity, window, tray icon, pictures, the embedded page
// and the page's grant.
#include "platform/desktop/context.hpp"

#include <span>
#include <string_view>

namespace lib {

// The application identifier: the program name on the desktop, the tray item's Id and the
// name the running instance owns on the session bus.
inline constexpr std::string_view app_identifier = "com.dembra.corvane";

// The page files, pictures and packaging icons generated at build time from web/ and icons/.
namespace assets {
std::span<const platform::desktop::EmbeddedFile> page_files();
platform::desktop::Picture window_icon();
platform::desktop::Picture tray_picture();
} // namespace assets

// Any thread. Reads nothing but compiled-in data.
platform::desktop::AppContext
build_app_context(std::span<const platform::desktop::EmbeddedFile> files);

// The body of the context-building thread.
platform::desktop::AppContext
app_context_entry(std::span<const platform::desktop::EmbeddedFile> files);

} // namespace lib
