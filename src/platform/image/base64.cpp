#include "platform/image/base64.hpp"

#include <algorithm>
#include <openssl/evp.h>

namespace platform::image {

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

} // namespace platform::image
