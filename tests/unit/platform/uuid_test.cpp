/*
 * Draws 2000 UUIDs and checks that each has the lower-case version 4 form, with version digit 4
 * and a variant digit from 8 to b, and that none of them repeats.
 */
#include "platform/uuid.hpp"
#include "support/result_assertions.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>

TEST(Uuid, IsAVersion4UuidInLowerCaseHyphenatedForm) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto uuid = platform::random_uuid_v4();
    ASSERT_OK(uuid);
    ASSERT_TRUE(std::regex_match(uuid.value(), form)) << uuid.value();
    seen.insert(uuid.value());
  }
  EXPECT_EQ(seen.size(), 2000u);
}
