#include "platform/keysym.hpp"

namespace platform {

std::uint32_t keysym_for(char32_t c) {
  switch (c) {
  case U'\n':
  case U'\r':
    return 0xff0d; // Return
  case U'\t':
    return 0xff09; // Tab
  case U'\b':
    return 0xff08; // BackSpace
  case 0x1b:
    return 0xff1b; // Escape
  default:
    break;
  }
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff))
    return c;
  return 0x01000000 + c;
}

} // namespace platform
