#pragma once
// The text get_screen_info answers, written out by hand so that the tests of every backend pin
// the same form: keys in byte order, two-space indentation, the scale factor as written.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

namespace test_support {

struct ExpectedScreen {
  std::uint32_t id;
  std::int32_t x;
  std::int32_t y;
  std::uint32_t width;
  std::uint32_t height;
  std::string scale_factor; // as the text shows it: "1.0", "1.5"
  bool is_primary;
};

// The screens in the order listed, each with its index.
inline std::string screen_info_text(std::initializer_list<ExpectedScreen> screens) {
  std::string text = "[";
  unsigned index = 0;
  for (const ExpectedScreen& screen : screens) {
    text += index == 0 ? "\n  {\n" : ",\n  {\n";
    const std::pair<const char*, std::string> members[] = {
        {"height", std::to_string(screen.height)},
        {"id", std::to_string(screen.id)},
        {"index", std::to_string(index++)},
        {"is_primary", screen.is_primary ? "true" : "false"},
        {"scale_factor", screen.scale_factor},
        {"width", std::to_string(screen.width)},
        {"x", std::to_string(screen.x)},
        {"y", std::to_string(screen.y)},
    };
    for (std::size_t i = 0; i < std::size(members); ++i)
      text += std::string("    \"") + members[i].first + "\": " + members[i].second +
              (i + 1 < std::size(members) ? ",\n" : "\n");
    text += "  }";
  }
  return text + "\n]";
}

} // namespace test_support
