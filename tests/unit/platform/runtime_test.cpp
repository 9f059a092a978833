/*
 * Tests the Runtime's blocking-job bridge and its stop channel. run_blocking runs a callable and
 * is awaited inside a Task that block_on drives. A returned value comes back in a Result, and a
 * thrown exception becomes an error text. A callable that already returns a Result has it passed
 * on without an extra layer. The stop channel's receive ends when a message arrives or when every
 * sender is gone.
 */
#include "platform/runtime.hpp"
#include "support/result_assertions.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

using platform::Runtime;
using platform::Task;

TEST(Runtime, BlockingJobsGiveTheirValueOrTheFailureText) {
  Runtime runtime;
  auto value = runtime.block_on([]() -> Task<platform::Result<int>> {
    co_return co_await platform::run_blocking([] { return 42; });
  }());
  ASSERT_OK(value);
  EXPECT_EQ(value.value(), 42);

  auto thrown = runtime.block_on([]() -> Task<platform::Result<int>> {
    co_return co_await platform::run_blocking([]() -> int { throw std::runtime_error("boom"); });
  }());
  ASSERT_FALSE(thrown.ok());
  // Only the start and end of the error are checked; the words between them are left open.
  EXPECT_TRUE(thrown.error().starts_with("task ")) << thrown.error();
  EXPECT_TRUE(thrown.error().ends_with(" panicked with message \"boom\"")) << thrown.error();

  auto unnamed = runtime.block_on([]() -> Task<platform::Result<void>> {
    // A thrown int carries no text, so the error ends at panicked.
    co_return co_await platform::run_blocking([] { throw 7; });
  }());
  ASSERT_FALSE(unnamed.ok());
  EXPECT_TRUE(unnamed.error().ends_with(" panicked")) << unnamed.error();
}

TEST(Runtime, BlockingJobsThatGiveAResultGiveItUnwrapped) {
  Runtime runtime;
  auto value = runtime.block_on([]() -> Task<platform::Result<int>> {
    // The job's own Result<int> becomes the awaited Result; it is not nested inside another one.
    co_return co_await platform::run_blocking([] { return platform::Result<int>(42); });
  }());
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), 42);

  auto refused = runtime.block_on([]() -> Task<platform::Result<void>> {
    // An error Result from the job passes through with its own text.
    co_return co_await platform::run_blocking(
        [] { return platform::Result<void>(platform::Err{"refused"}); });
  }());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refused");

  // A throw from a job that returns a Result is reported the same way as any other throw.
  auto thrown = runtime.block_on([]() -> Task<platform::Result<int>> {
    co_return co_await platform::run_blocking(
        []() -> platform::Result<int> { throw std::runtime_error("boom"); });
  }());
  ASSERT_FALSE(thrown.ok());
  EXPECT_TRUE(thrown.error().ends_with(" panicked with message \"boom\"")) << thrown.error();
}

TEST(Runtime, StopChannelEndsOnAMessageOrWhenTheLastSenderGoes) {
  Runtime runtime;
  {
    auto [tx, rx] = platform::make_stop_channel(runtime.executor());
    // One message is enough to let receive finish at once.
    tx.try_send();
    tx.try_send(); // capacity 1: the second message is dropped without waiting
    runtime.block_on(rx.receive());
  }
  {
    auto [tx, rx] = platform::make_stop_channel(runtime.executor());
    // The copy and tx share one channel, so resetting tx alone must leave receive waiting.
    auto copy = tx;
    tx = platform::StopSender();
    // receive waits on another thread so this thread can drop the last sender.
    auto waiting = std::async(std::launch::async, [&] { runtime.block_on(rx.receive()); });
    // Replacing the last copy with an empty sender closes the channel and ends the wait.
    copy = platform::StopSender();
    // get returns only once receive has ended, and it rethrows anything thrown in the waiting
    // thread.
    waiting.get();
  }
}
