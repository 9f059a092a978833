#pragma once
// Base64 in the standard alphabet with "=" padding. Any thread may call it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Appends the Base64 text of `bytes` to `out`, so a prefix can be written first without a copy.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

inline std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

// The bytes of a padded Base64 text, or nullopt when it is not one.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

} // namespace platform
