/*
 * Tests Result, the value-or-error type, and the TRY and CO_TRY macros that unwrap it. The same
 * two-step chain runs as a plain function and as a coroutine that a Runtime drives to completion,
 * and both must give the same value or the same first error. A second test converts Results
 * between value types. A pointer to a derived class becomes a base pointer and an owning pointer
 * keeps its object, while an error text carries over unchanged.
 */
#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>
#include <memory>

using platform::Err;
using platform::Result;
using platform::Task;

namespace {

// Returns a move-only value, so TRY has to move it out and cannot copy it.
Result<std::unique_ptr<int>> make(bool succeeds) {
  if (!succeeds)
    return Err{"make failed"};
  return std::make_unique<int>(7);
}

Result<void> check(bool succeeds) {
  if (!succeeds)
    return Err{"check failed"};
  // An empty brace list builds a successful Result<void>.
  return {};
}

// Both steps through TRY: the value moves out of the first, the second has none.
Result<int> both(bool makes, bool checks) {
  auto made = TRY(make(makes));
  // If check fails, its error is returned and the made value is dropped.
  TRY(check(checks));
  return *made + 1;
}

// CO_TRY is the coroutine form, used where a plain return is not allowed.
Task<Result<int>> both_in_coroutine(bool makes, bool checks) {
  auto made = CO_TRY(make(makes));
  CO_TRY(check(checks));
  co_return *made + 1;
}

} // namespace

TEST(Result, TryGivesTheValueOrReturnsTheFirstError) {
  struct Case {
    bool makes;
    bool checks;
    const char* error; // nullptr: the value 8
  };
  // When both steps fail, make runs first, so its error is the one seen.
  const Case cases[] = {
      {true, true, nullptr},
      {false, true, "make failed"},
      {true, false, "check failed"},
      {false, false, "make failed"},
  };
  platform::Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "makes " << c.makes << ", checks " << c.checks);
    const auto plain = both(c.makes, c.checks);
    // block_on runs the coroutine to its end on this thread and gives back its Result.
    const auto awaited = runtime.block_on(both_in_coroutine(c.makes, c.checks));
    for (const auto* result : {&plain, &awaited}) {
      if (c.error) {
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error(), c.error);
      } else {
        ASSERT_TRUE(result->ok()) << result->error();
        EXPECT_EQ(result->value(), 8);
      }
    }
  }
}

namespace {

struct Base {
  virtual ~Base() = default;
};
struct Other {
  virtual ~Other() = default;
};
// Other comes first, so Base generally does not start at the object's address, and converting to
// Base* has to shift the pointer. Both bases are polymorphic, which lets dynamic_cast recover
// Derived further down.
struct Derived final : Other, Base {};

Result<Derived*> find_derived(Derived* found) {
  if (!found)
    return Err{"not found"};
  return found;
}

Result<std::unique_ptr<Derived>> make_derived(bool succeeds) {
  if (!succeeds)
    return Err{"make failed"};
  return std::make_unique<Derived>();
}

} // namespace

TEST(Result, AResultOfAnotherValueTypeGivesItsErrorOrItsValueConverted) {
  Derived derived;
  // Result<Derived*> turns into Result<Base*> by converting the pointer it holds.
  const Result<Base*> found = find_derived(&derived);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), static_cast<Base*>(&derived)); // the Base part, not the object's start
  const Result<Base*> missing = find_derived(nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "not found");

  // Ownership passes through the conversion from unique_ptr<Derived> to unique_ptr<Base>.
  const Result<std::unique_ptr<Base>> made = make_derived(true);
  ASSERT_TRUE(made.ok());
  EXPECT_NE(dynamic_cast<Derived*>(made.value().get()), nullptr);
  const Result<std::unique_ptr<Base>> failed = make_derived(false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "make failed");
}
