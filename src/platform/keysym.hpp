#pragma once
// The keysym that types a character: the numbering is X11's, which xkbcommon shares.
#include <cstdint>

namespace platform {

// Latin-1 characters are their own code, the rest of Unicode 0x01000000 + code point; the control
// characters that have keys of their own (Return, Tab, BackSpace, Escape) map to those keys.
std::uint32_t keysym_for(char32_t c);

} // namespace platform
