// The stop signal's two waits, against a stand-in for the connection being read.
#include "connection/stop_signal.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;

// A connection whose read fails by throwing, and which counts the closing handshakes started on
// it.
struct ThrowingSocket {
  struct Message {
    std::string data;
  };

  platform::Task<Message> next() {
    throw std::runtime_error("no memory for the message");
    co_return Message{};
  }
  void start_close(std::chrono::milliseconds) { ++closes_started; }

  int closes_started = 0;
};

TEST(StopSignal, AReadThatThrowsLeavesNothingForTheWatcherToClose) {
  platform::Runtime runtime;
  runtime.block_on([]() -> platform::Task<void> {
    auto [sender, receiver] =
        platform::make_stop_channel(co_await platform::asio::this_coro::executor);
    connection::StopSignal<ThrowingSocket> stop(co_await platform::asio::this_coro::executor,
                                                std::move(receiver), 5s);
    ThrowingSocket socket;
    bool threw = false;
    try {
      co_await stop.select_message_or_stop(socket);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);

    // The task goes on to its backoff, and the stop signal comes there. The socket whose read
    // ended is no longer the watcher's business (in the task it has been destroyed by now).
    sender.try_send();
    EXPECT_FALSE(co_await stop.select_backoff_or_stop(30s));
    EXPECT_EQ(socket.closes_started, 0);
  }());
}

} // namespace
