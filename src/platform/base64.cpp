#include "platform/base64.hpp"

#include <algorithm>
#include <openssl/evp.h>

namespace platform {

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock takes an int length; encode in whole groups of three bytes per call so that
  // padding only ever appears at the very end.
  constexpr std::size_t chunk = std::size_t{3} << 24;
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4 + 1); // the encoder writes a final NUL
  auto* cursor = reinterpret_cast<unsigned char*>(out.data() + start);
  for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
    const std::size_t length = std::min(chunk, bytes.size() - offset);
    cursor += EVP_EncodeBlock(cursor, bytes.data() + offset, static_cast<int>(length));
  }
  out.resize(out.size() - 1);
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > std::size_t{1} << 30)
    return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  const int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length < 0)
    return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it)
    ++padding;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

} // namespace platform
