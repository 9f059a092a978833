// Which characters the desktop portal can type on GNOME, with real layouts from xkeyboard-config.
#include "platform/portal/layout_keys.hpp"
#include "platform/utf8.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using platform::portal::LayoutKeys;

std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap_of(const char* layout) {
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
      xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref);
  const xkb_rule_names names{
      .rules = "evdev", .model = "pc105", .layout = layout, .variant = "", .options = ""};
  return {xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS),
          xkb_keymap_unref};
}

// The first character of `text` the layout cannot type; 0 when it types all of them.
char32_t first_missing(const LayoutKeys& keys, const std::string& text) {
  for (const char32_t c : platform::utf8_code_points(text))
    if (keys.typable_keysym(c, xkb_utf32_to_keysym(c)) == XKB_KEY_NoSymbol)
      return c;
  return 0;
}

TEST(LayoutKeys, TypesWhatTheLayoutReachesWithShiftOrAltGr) {
  struct Case {
    const char* layout;
    const char* text;
    char32_t missing;
  };
  const Case cases[] = {
      {"us", "Hello, World! ~`!@#$%^&*()[]{}<>?|'\"\\;:,./-_=+\t", 0},
      {"us", "Grüße", U'ü'},
      {"us", "café", U'é'},
      {"us", "Ω", U'Ω'},
      {"us", "😀", U'😀'},
      {"us", "€", 0}, // the keymap's Euro key (evdev KEY_EURO)
      // German: umlauts on their own keys, € @ { } \ | ~ on the third level (AltGr).
      {"de", "Grüße, Ärger, Öl", 0},
      {"de", "€ @ {} [] \\ | ~ µ ²³", 0},
      {"de", "yz YZ", 0},
      // The fourth level (Shift+AltGr) is not typed: GNOME would leave out the modifiers.
      {"de", "¿", U'¿'},
      {"de", "Ω", U'Ω'},
      {"de", "é", U'é'},
  };
  for (const auto& c : cases) {
    auto keymap = keymap_of(c.layout);
    ASSERT_TRUE(keymap) << c.layout;
    const LayoutKeys keys(keymap.get(), 0);
    EXPECT_EQ(first_missing(keys, c.text), c.missing) << c.layout << ": " << c.text;
  }
}

TEST(LayoutKeys, PrefersTheGivenKeysymAndElseFindsOneOfTheSameCharacter) {
  auto keymap = keymap_of("de");
  ASSERT_TRUE(keymap);
  const LayoutKeys keys(keymap.get(), 0);
  EXPECT_EQ(keys.typable_keysym(U'ü', XKB_KEY_udiaeresis), std::uint32_t{XKB_KEY_udiaeresis});
  // The Unicode keysym of ü is not on the layout; the legacy one is.
  EXPECT_EQ(keys.typable_keysym(U'ü', 0x010000fc), std::uint32_t{XKB_KEY_udiaeresis});
  // Digits come from the number row, never from the keypad.
  EXPECT_EQ(keys.typable_keysym(U'1', 0x01000031), std::uint32_t{XKB_KEY_1});
}

} // namespace
