#pragma once
// GoogleTest assertions on platform::Result that print the error text when they fail:
//   EXPECT_OK(result) / ASSERT_OK(result)       the operation succeeded
//   EXPECT_ERROR(result, text)                  it failed with exactly this error text
#include "platform/result.hpp"

#include <gtest/gtest.h>
#include <string_view>

namespace test_support {

template <class T>
::testing::AssertionResult result_is_ok(const char* expression, const platform::Result<T>& result) {
  if (result.ok())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed: " << result.error();
}

template <class T>
::testing::AssertionResult result_is_error(const char* expression, const char* /*text_expression*/,
                                           const platform::Result<T>& result,
                                           std::string_view text) {
  if (result.ok())
    return ::testing::AssertionFailure()
           << expression << " succeeded; expected the error \"" << text << "\"";
  if (result.error() == text)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << expression << " failed with \"" << result.error() << "\"; expected \"" << text << "\"";
}

} // namespace test_support

#define EXPECT_OK(result) EXPECT_PRED_FORMAT1(::test_support::result_is_ok, result)
#define ASSERT_OK(result) ASSERT_PRED_FORMAT1(::test_support::result_is_ok, result)
#define EXPECT_ERROR(result, text)                                                                 \
  EXPECT_PRED_FORMAT2(::test_support::result_is_error, result, text)
