#include "platform/portal/layout_keys.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>

namespace platform::portal {
namespace {

// The keypad's keysyms carry digits and operators, but what they type depends on Num Lock.
bool on_keypad(std::uint32_t keysym) {
  return keysym >= XKB_KEY_KP_Space && keysym <= XKB_KEY_KP_Equal;
}

} // namespace

LayoutKeys::LayoutKeys(xkb_keymap* keymap, xkb_layout_index_t layout) {
  // The level of the first key that has each keysym, searched the way the compositor searches
  // (it stops before the highest keycode).
  std::unordered_map<std::uint32_t, xkb_level_index_t> first_level;
  const xkb_keycode_t first = xkb_keymap_min_keycode(keymap);
  const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t keycode = first; keycode < last; ++keycode) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, keycode, layout);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* keysyms = nullptr;
      const int count = xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, level, &keysyms);
      for (int i = 0; i < count; ++i)
        first_level.try_emplace(keysyms[i], level);
    }
  }
  const bool has_level3_shift = first_level.contains(XKB_KEY_ISO_Level3_Shift);
  for (xkb_keycode_t keycode = first; keycode < last; ++keycode) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, keycode, layout);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* keysyms = nullptr;
      const int count = xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, level, &keysyms);
      for (int i = 0; i < count; ++i) {
        const std::uint32_t keysym = keysyms[i];
        const xkb_level_index_t typed_level = first_level.at(keysym);
        if (typed_level > 2 || (typed_level == 2 && !has_level3_shift))
          continue;
        typable_.insert(keysym);
        if (const char32_t character = xkb_keysym_to_utf32(keysym); character && !on_keypad(keysym))
          by_character_.try_emplace(character, keysym);
      }
    }
  }
}

std::uint32_t LayoutKeys::typable_keysym(char32_t character, std::uint32_t preferred) const {
  if (typable_.contains(preferred))
    return preferred;
  const auto found = by_character_.find(character);
  return found == by_character_.end() ? XKB_KEY_NoSymbol : found->second;
}

} // namespace platform::portal
