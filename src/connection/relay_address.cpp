/*
 * Builds the relay's WebSocket address, with the token percent-encoded into the query, and
 * computes the reconnection delays.
 */
#include "connection/relay_session.hpp"

#include <algorithm>

namespace connection {

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      // High nibble, then low nibble; a space (0x20) becomes "%20".
      encoded += hex[byte >> 4];
      encoded += hex[byte & 0x0F];
    }
  }
  return encoded;
}

std::string relay_address(std::string_view wss_base, std::string_view token) {
  return std::string(wss_base) + "/ws?token=" + percent_encode(token);
}

std::uint64_t next_backoff_ms(std::uint64_t delay_ms) {
  // Starting from 1000 ms the delays run 2000, 4000, 8000, 16000, and then 30000, since doubling
  // to 32000 hits the cap.
  return std::min<std::uint64_t>(delay_ms * 2, 30000);
}

} // namespace connection
