#pragma once
// The keysyms GNOME's remote desktop can type with a keymap. For a keysym it presses the first
// key (lowest keycode, then lowest level) that has it in the layout in effect, holding Shift for
// the second level and the ISO_Level3_Shift key for the third; a keysym the layout lacks is
// dropped, and a character on a further level comes out without its modifiers, both without a
// word to the caller. This mirrors that choice so that typing can refuse such text up front.
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <xkbcommon/xkbcommon.h>

namespace platform::portal {

class LayoutKeys {
public:
  LayoutKeys(xkb_keymap* keymap, xkb_layout_index_t layout);

  // The keysym to send for `character`: `preferred` when the compositor types it, else another
  // keysym of the same character that it types, else XKB_KEY_NoSymbol.
  std::uint32_t typable_keysym(char32_t character, std::uint32_t preferred) const;

private:
  std::unordered_set<std::uint32_t> typable_;
  std::unordered_map<char32_t, std::uint32_t> by_character_;
};

} // namespace platform::portal
