#pragma once
// The stop signal as the connection task's two waits see it: the read of the relay's next
// message and the backoff between attempts.
#include "platform/runtime.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace connection {

// A watcher on the task's strand takes the message out of the channel (or sees it closed)
// whenever it comes and remembers it. If the task is in one of its waits then, the watcher ends
// that wait: under the read it starts the closing handshake, which completes the read without
// cutting a frame in half; in the backoff it cancels the timer. A signal that comes while the
// task is busy takes effect at the next wait.
//
// `Socket` is the connection being read: `Task<Socket::Message> next()` and
// `void start_close(std::chrono::milliseconds)`.
template <class Socket> class StopSignal {
public:
  // `executor` is the task's own (its strand), where the watcher runs too. `close_limit` bounds
  // the closing handshake that a stop starts.
  StopSignal(const platform::asio::any_io_executor& executor, platform::StopReceiver receiver,
             std::chrono::milliseconds close_limit)
      : state_(std::make_shared<State>()) {
    state_->close_limit = close_limit;
    platform::asio::co_spawn(executor, watch(std::move(receiver), state_),
                             platform::asio::detached);
  }

  // The next message, or nullopt when the stop signal came first (or had come already); the
  // closing handshake has begun then. When both are ready, either may be taken.
  platform::Task<std::optional<typename Socket::Message>> select_message_or_stop(Socket& socket) {
    if (state_->seen) {
      socket.start_close(state_->close_limit);
      co_return std::nullopt;
    }
    std::optional<typename Socket::Message> message;
    {
      // However the read ends, thrown failures included, the watcher must not reach the socket
      // afterwards: it may be gone by the time the signal comes.
      Reading reading(*state_, socket);
      message = co_await socket.next();
    }
    if (state_->seen)
      co_return std::nullopt;
    co_return message;
  }

  // Sleeps `delay`; false when the stop signal ended the sleep or had come already.
  platform::Task<bool> select_backoff_or_stop(std::chrono::nanoseconds delay) {
    if (state_->seen)
      co_return false;
    platform::asio::steady_timer timer(co_await platform::asio::this_coro::executor, delay);
    state_->sleeping = &timer;
    co_await timer.async_wait(platform::asio::as_tuple(platform::asio::use_awaitable));
    state_->sleeping = nullptr;
    co_return !state_->seen;
  }

private:
  // Touched only on the task's strand; the pointers are set only while the task waits.
  struct State {
    bool seen = false;
    std::chrono::milliseconds close_limit{};
    Socket* reading = nullptr;
    platform::asio::steady_timer* sleeping = nullptr;
  };

  class Reading {
  public:
    Reading(State& state, Socket& socket) : state_(state) { state_.reading = &socket; }
    ~Reading() { state_.reading = nullptr; }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

  private:
    State& state_;
  };

  static platform::Task<void> watch(platform::StopReceiver receiver, std::shared_ptr<State> state) {
    co_await receiver.receive();
    state->seen = true;
    if (state->reading)
      state->reading->start_close(state->close_limit);
    if (state->sleeping)
      state->sleeping->cancel();
  }

  std::shared_ptr<State> state_;
};

} // namespace connection
