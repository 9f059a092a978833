#include "platform/json.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace json = platform::json;

TEST(Json, DoublesUseTheShortestFormThatReadsBack) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},
      {100.0, "100.0"},
      {1e20, "1e20"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {123456.789, "123456.789"},
      {-2.5e300, "-2.5e300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [value, text] : cases)
    EXPECT_EQ(json::format_double(value), text) << text;
  EXPECT_EQ(json::format_double(std::numeric_limits<double>::infinity()), "null");
}

TEST(Json, StringsEscapeOnlyQuotesBackslashesAndControls) {
  EXPECT_EQ(json::quote("a\"b\\c/d"), R"("a\"b\\c/d")");
  EXPECT_EQ(json::quote("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  EXPECT_EQ(json::quote(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\"");
  EXPECT_EQ(json::quote("é — 😀"), "\"é — 😀\"");
}

TEST(Json, WritersOrderKeysAndIndentByTwoSpaces) {
  auto value = json::Value::parse(R"({"b":[1,{"z":null,"a":true}],"a":{},"c":[],"d":1.0})");
  EXPECT_EQ(json::write_compact(value), R"({"a":{},"b":[1,{"a":true,"z":null}],"c":[],"d":1.0})");
  EXPECT_EQ(json::write_indented(value), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n"
                                         "      \"a\": true,\n      \"z\": null\n    }\n  ],\n"
                                         "  \"c\": [],\n  \"d\": 1.0\n}");
}

TEST(Json, ReaderKeepsRepeatedMembersInOrder) {
  auto raw = json::read(R"( {"a":1,"b":2,"a":3} )");
  ASSERT_TRUE(raw.ok()) << raw.error();
  const auto& members = json::members(raw.value());
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[2].first, "a");
  EXPECT_EQ(json::to_value(raw.value()), json::Value::parse(R"({"a":3,"b":2})"));
}

TEST(Json, ReaderRefusesWhatIsNotExactlyOneValue) {
  for (const char* text : {"", " ", "\xEF\xBB\xBF{}", "{} x", "{}{}", "[1,]", "{\"a\":\"\xff\"}",
                           "\"\\ud800\"", "nul", "01"}) {
    EXPECT_FALSE(json::read(text).ok()) << text;
  }
  EXPECT_TRUE(json::read(" \t\r\n{}\n ").ok());
}

TEST(Json, ReaderLimitsNesting) {
  const auto nested = [](int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(json::read(nested(127)).ok());
  EXPECT_FALSE(json::read(nested(128)).ok());
  EXPECT_FALSE(json::read(nested(100000)).ok());
}

TEST(Json, NumbersKeepTheirKind) {
  auto raw =
      json::read(R"([18446744073709551615, -9223372036854775808, 18446744073709551616, 1.50])");
  ASSERT_TRUE(raw.ok());
  auto value = json::to_value(raw.value());
  EXPECT_EQ(json::write_compact(value),
            "[18446744073709551615,-9223372036854775808,1.8446744073709552e19,1.5]");
}
