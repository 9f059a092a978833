#include "platform/wayland/output_scale.hpp"

#include <gtest/gtest.h>

TEST(OutputScale, TheSimplestDecimalThatGivesBothLogicalSides) {
  const struct {
    std::int32_t pixel_width, pixel_height, logical_width, logical_height;
    double scale;
  } cases[] = {
      {1920, 1080, 1920, 1080, 1.0},
      {2560, 1440, 1280, 720, 2.0},
      {1920, 1080, 1280, 720, 1.5},
      {1080, 1920, 720, 1280, 1.5}, // turned a quarter
      {1920, 1080, 3840, 2160, 0.5},
      // Logical sides rounded down, and to the nearest.
      {1280, 720, 853, 480, 1.5},
      {2560, 1440, 1462, 822, 1.75},
      {2560, 1440, 1463, 823, 1.75},
      {1920, 1080, 1706, 960, 1.125},
      {3840, 2160, 2887, 1624, 1.33},
      {3840, 2160, 2880, 1620, 1.333}, // 4/3 exactly
      // Sides that no one scale gives: the ratio of the widths.
      {1920, 1080, 1920, 540, 1.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(platform::wayland::output_scale(c.pixel_width, c.pixel_height, c.logical_width,
                                                     c.logical_height),
                     c.scale)
        << c.pixel_width << "x" << c.pixel_height << " over " << c.logical_width << "x"
        << c.logical_height;
}
