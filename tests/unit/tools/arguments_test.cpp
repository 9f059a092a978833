/*
 * Tests how tool arguments given as JSON values become a time limit in seconds and a screen
 * coordinate.
 */
#include "tools/arguments.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <utility>

using platform::json::Value;

TEST(TimeLimit, ANonNegativeIntegerElseThirty) {
  // Only a non-negative integer is taken as seconds. A float, even a whole one, a negative number,
  // a string, null or a bool falls back to 30.
  const std::pair<Value, std::uint64_t> conversions[] = {
      {0, 0},
      {7u, 7},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {5.0, 30},
      {1e3, 30},
      {-1, 30},
      {"5", 30},
      {nullptr, 30},
      {true, 30},
  };
  for (const auto& [value, seconds] : conversions)
    EXPECT_EQ(tools::read_timeout_secs(value), seconds) << value;
  // Numbers as the reader gives them: 5.0 and 1e3 stay floating point.
  auto read = platform::json::read(R"([5, 5.0, 1e3, -0])");
  ASSERT_TRUE(read.ok());
  const Value numbers = platform::json::to_value(read.value());
  EXPECT_EQ(tools::read_timeout_secs(numbers[0]), 5u);
  EXPECT_EQ(tools::read_timeout_secs(numbers[1]), 30u);
  EXPECT_EQ(tools::read_timeout_secs(numbers[2]), 30u);
  // The reader gives -0 as an integer, so it yields 0 rather than the fallback.
  EXPECT_EQ(tools::read_timeout_secs(numbers[3]), 0u);
}

TEST(Coordinates, AnyNumberIsTruncatedAndClamped) {
  // Any number is accepted: floats are cut toward zero, so -0.9 gives 0, and values beyond the
  // int32 range are clamped to its ends, so 1e12 gives 2147483647. Non-numbers give no value.
  const std::pair<Value, std::optional<std::int32_t>> cases[] = {
      {100.9, 100},
      {-20.5, -20},
      {-0.9, 0},
      {7, 7},
      {-7, -7},
      {1e12, 2147483647},
      {-1e12, -2147483647 - 1},
      {2147483647.9, 2147483647},
      {std::numeric_limits<std::uint64_t>::max(), 2147483647},
      {std::numeric_limits<std::int64_t>::min(), -2147483647 - 1},
      {"5", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {Value::array({1}), std::nullopt},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(tools::read_coordinate(value), expected) << value;
}
