#pragma once
// Serving the embedded page files. Any thread.
#include "platform/desktop/context.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::desktop {

struct ServedFile {
  std::string bytes;
  std::string content_type;
};

// The file stored under `key`, decompressed afresh; nullopt when there is no such key or its
// stream does not decompress.
std::optional<ServedFile> serve_embedded(std::span<const EmbeddedFile> files, std::string_view key);

} // namespace platform::desktop
