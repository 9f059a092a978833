/*
 * Tests the UTF-8 helpers: lossy decoding, the validity check and decoding to code points. Each
 * invalid part becomes one U+FFFD. A sequence that starts well but is cut short counts as one
 * part, while a byte that cannot continue any sequence counts as one part by itself.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>
#include <vector>

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"", ""},
      {"plain é € 😀", "plain é € 😀"},
      {"\xFF", r},
      // A truncated sequence counts once, wherever it stops.
      {"\xF1\x80\x80", r},
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      // Overlong forms, surrogates and values past U+10FFFF end at their lead byte.
      {"\xC0\xAF", r + r},
      {"\xE0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"x\xE2\x82", "x" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    // Bytes are valid exactly when lossy decoding leaves them unchanged, which this checks for
    // every case.
    EXPECT_EQ(platform::is_valid_utf8(c.bytes), c.bytes == c.text)
        << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, CodePointsReadEachCharacterOnceAndInvalidBytesAsReplacement) {
  EXPECT_EQ(platform::utf8_code_points("aé€😀"), U"aé€😀");
  EXPECT_EQ(platform::utf8_code_points("a\xC3"), U"a\uFFFD");
  // The three bytes before x open a four-byte sequence that x cuts short, so together they give
  // one replacement.
  EXPECT_EQ(platform::utf8_code_points("\xF0\x9F\x98x"), U"\uFFFDx");
  EXPECT_EQ(platform::utf8_code_points(""), U"");
}
