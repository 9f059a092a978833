/*
 * Checks the JSON layer from end to end: how numbers and strings are written, how the two writers
 * lay out values, and what the reader accepts. The reader returns a raw tree that keeps members in
 * input order, repeats included. to_value turns that tree into a Value, where a repeated key takes
 * its last value and keys come out sorted when written. read_keeping reads only the named
 * top-level members but still checks the whole text, and its error texts are pinned here word for
 * word.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace json = platform::json;

TEST(Json, DoublesUseTheShortestFormThatReadsBack) {
  // Each pair is a value and its exact text. A whole number keeps a trailing .0 so it reads back
  // as a double. The cases around 1e15 and 1e16, and around 0.00001 and 1e-6, mark where the
  // output switches between plain digits and an exponent.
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
  // Infinity has no JSON form, so it is written as null.
  EXPECT_EQ(json::format_double(std::numeric_limits<double>::infinity()), "null");
}

TEST(Json, StringsEscapeOnlyQuotesBackslashesAndControls) {
  // The forward slash is left as it is; only the quote and the backslash get escaped.
  EXPECT_EQ(json::quote("a\"b\\c/d"), R"("a\"b\\c/d")");
  EXPECT_EQ(json::quote("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  EXPECT_EQ(json::quote(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\"");
  // Non-ASCII UTF-8 is copied byte for byte, not escaped.
  EXPECT_EQ(json::quote("é — 😀"), "\"é — 😀\"");
}

TEST(Json, WritersOrderKeysAndIndentByTwoSpaces) {
  auto value = json::Value::parse(R"({"b":[1,{"z":null,"a":true}],"a":{},"c":[],"d":1.0})");
  // Keys come out sorted at every level, the nested object included, and 1.0 keeps its
  // floating-point kind instead of becoming 1.
  EXPECT_EQ(json::write_compact(value), R"({"a":{},"b":[1,{"a":true,"z":null}],"c":[],"d":1.0})");
  // Empty containers stay on one line as {} and []. Anything else opens a new line indented two
  // more spaces, with a space after each colon.
  EXPECT_EQ(json::write_indented(value), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n"
                                         "      \"a\": true,\n      \"z\": null\n    }\n  ],\n"
                                         "  \"c\": [],\n  \"d\": 1.0\n}");
}

TEST(Json, WriterKeepsMembersInTheOrderTheyArePutIn) {
  // Builds the document through the streaming writer, which keeps members in call order rather
  // than sorting them, so z stays before a.
  const auto write = [](json::Layout layout) {
    json::Writer writer(layout);
    writer.begin_object().key("z").value(1).key("a").begin_array().string("x");
    // A whole Value can be dropped in as an array element, and an object opened and closed with
    // nothing between comes out as {}.
    writer.value(json::Value::object()).end_array().key("e").begin_object().end_object();
    writer.end_object();
    // take is called on an rvalue, so the writer gives up its buffer and is not used afterwards.
    return std::move(writer).take();
  };
  EXPECT_EQ(write(json::Layout::Compact), R"({"z":1,"a":["x",{}],"e":{}})");
  EXPECT_EQ(write(json::Layout::Indented),
            "{\n  \"z\": 1,\n  \"a\": [\n    \"x\",\n    {}\n  ],\n  \"e\": {}\n}");
}

TEST(Json, ReaderKeepsRepeatedMembersInOrder) {
  auto raw = json::read(R"( {"a":1,"b":2,"a":3} )");
  ASSERT_TRUE(raw.ok()) << raw.error();
  // The raw tree holds all three members, the repeated a included, in input order.
  const auto& members = json::members(raw.value());
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[2].first, "a");
  // Converting to a Value keeps the last value for a repeated key, so a is 3.
  EXPECT_EQ(json::to_value(raw.value()), json::Value::parse(R"({"a":3,"b":2})"));
}

TEST(Json, ReaderRefusesWhatIsNotExactlyOneValue) {
  // Each text fails for its own reason: empty or blank input, bytes before the value, trailing
  // text or a second value, a trailing comma, a 0xff byte inside a string, a lone high surrogate
  // escape, a cut-off literal and a leading zero.
  for (const char* text : {"", " ", "\xEF\xBB\xBF{}", "{} x", "{}{}", "[1,]", "{\"a\":\"\xff\"}",
                           "\"\\ud800\"", "nul", "01"}) {
    EXPECT_FALSE(json::read(text).ok()) << text;
  }
  // Space, tab, CR and LF are all accepted around the value.
  EXPECT_TRUE(json::read(" \t\r\n{}\n ").ok());
}

TEST(Json, ReaderRefusesNulBytesAndValuesItCannotHold) {
  using namespace std::string_literals;
  // A NUL byte is refused anywhere, inside a string or outside it. So are numbers that overflow a
  // double, and surrogate escapes that do not form a high-then-low pair.
  for (const std::string& text :
       {"{}\0"s, "{}\0junk"s, " \0{}"s, "[1,\0 2]"s, "\"a\0b\""s, "1e400"s, "[-1e400]"s,
        R"("\ud800")"s, R"({"\udc00":1})"s, R"("\ud800\u0041")"s}) {
    EXPECT_FALSE(json::read(text).ok()) << text;
  }
  // These are accepted: a proper surrogate pair decodes to one character, a number too small for a
  // double underflows to 0.0, and -0 stays an integer, written as 0.
  auto pair = json::read(R"(["\ud83d\ude00",1e-400,-0])");
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_EQ(json::write_compact(json::to_value(pair.value())), "[\"😀\",0.0,0]");
}

TEST(Json, RecordReaderPassesOverMembersItDoesNotKeep) {
  const std::string_view kept[] = {"a", "b"};
  // This nests far past the reader's limit. It is accepted below only because it sits under a
  // member that is skipped.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Skipped members may hold what the full reader refuses (deep nesting, an overflowing number, a
  // lone surrogate), and the repeated a still resolves to its last value.
  auto raw =
      json::read_keeping(R"({"x":)" + deep + R"(,"a":1,"y":[1e400,"\ud800"],"b":{},"a":2})", kept);
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ(json::write_compact(json::to_value(raw.value())), R"({"a":2,"b":{}})");
  // The raw result holds only the kept members with repeats: a, b and a again.
  EXPECT_EQ(json::members(raw.value()).size(), 3u);

  // Errors in kept members are reported, and so are syntax errors and NULs anywhere, with 1-based
  // positions. In the overflow case the 1e400 under the skipped x is passed over, and the one
  // under a is reported at column 16, where its first digit sits.
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {R"({"a":)" + deep + "}", "recursion limit exceeded"},
      {"[" + deep + "]", "recursion limit exceeded"},
      {R"({"x":1e400,"a":1e400})", "number overflow parsing '1e400' at line 1 column 16"},
      {"{\"x\":[1,\n2,]}", "syntax error: expected value at line 2 column 3"},
      {std::string(R"({"x":"a)") + '\0' + "\"}",
       "syntax error: control character in string at line 1 column 8"},
      {std::string("{\"x\":0}\n") + '\0', "syntax error: trailing characters at line 2 column 1"},
  };
  for (const auto& c : refused) {
    auto read = json::read_keeping(c.text, kept);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(Json, ReaderLimitsNesting) {
  const auto nested = [](int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // 127 levels of arrays are read and 128 are not, so the limit sits between the two.
  EXPECT_TRUE(json::read(nested(127)).ok());
  EXPECT_FALSE(json::read(nested(128)).ok());
  EXPECT_FALSE(json::read(nested(100000)).ok());
}

TEST(Json, NumbersKeepTheirKind) {
  // Integers in the unsigned or signed 64-bit range stay integers. One past the unsigned maximum
  // falls back to a double, written 1.8446744073709552e19, and 1.50 stays floating point, written
  // 1.5.
  auto raw =
      json::read(R"([18446744073709551615, -9223372036854775808, 18446744073709551616, 1.50])");
  ASSERT_TRUE(raw.ok());
  auto value = json::to_value(raw.value());
  EXPECT_EQ(json::write_compact(value),
            "[18446744073709551615,-9223372036854775808,1.8446744073709552e19,1.5]");
}
