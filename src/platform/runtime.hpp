#pragma once
// The asynchronous runtime: worker threads that run coroutines, timers and sockets, a separate
// pool for blocking jobs, and the stop channel that ends a connection task.
//
// One Runtime exists per process (the app's, or a test's); Runtime::current() reaches it. Every
// task runs on a strand of its own, so a task's steps never run in parallel with each other even
// though it may move between worker threads at each co_await.
#include "platform/result.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace platform {

namespace asio = boost::asio;
template <class T = void> using Task = asio::awaitable<T>;

class Runtime {
public:
  // Any thread may call every member. The destructor stops the workers and the blocking pool;
  // jobs still queued then are abandoned.
  explicit Runtime(unsigned worker_threads = 2, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static Runtime& current();

  asio::any_io_executor executor() { return ioc_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a detached task on a strand of its own. An exception that escapes it is dropped.
  void spawn(Task<void> task);

  // Runs a task to its end from a thread that is not one of the workers (tests, start-up).
  template <class T> T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      wait_for(std::move(task));
    } else {
      // co_spawn wants default-constructible results; carry the value out through an optional.
      std::optional<T> value;
      wait_for([](Task<T> inner, std::optional<T>& out) -> Task<void> {
        out.emplace(co_await std::move(inner));
      }(std::move(task), value));
      return std::move(*value);
    }
  }

  std::uint64_t next_job_id() { return ++job_counter_; }

private:
  void wait_for(Task<void> task);

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_;
  std::atomic<std::uint64_t> job_counter_{0};
};

namespace detail {

std::string panic_text(std::uint64_t id, std::exception_ptr error);
std::string cancelled_text(std::uint64_t id);

// What run_blocking of a job that returns R gives: a job's own Result passes through, so that
// the caller sees one Result holding the job's error or the job's failure.
template <class R> struct BlockingOutcome { using type = Result<R>; };
template <class T> struct BlockingOutcome<Result<T>> { using type = Result<T>; };

// Completes the awaiting coroutine exactly once: with the job's result, or, when the job is
// dropped without running (the pool stopped), with the cancellation text.
template <class R, class Handler> class BlockingJob {
public:
  using Outcome = typename BlockingOutcome<R>::type;

  BlockingJob(Handler handler, std::uint64_t id)
      : handler_(std::move(handler)), executor_(asio::get_associated_executor(*handler_)), id_(id) {
  }
  ~BlockingJob() {
    if (handler_)
      complete(Err{cancelled_text(id_)});
  }

  template <class F> void run(F& job) {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        complete(Outcome());
      } else {
        complete(Outcome(job()));
      }
    } catch (...) {
      complete(Err{panic_text(id_, std::current_exception())});
    }
  }

private:
  void complete(Outcome result) {
    asio::post(executor_, [handler = std::move(*handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
    handler_.reset();
  }

  std::optional<Handler> handler_;
  asio::associated_executor_t<Handler> executor_;
  std::uint64_t id_;
};

} // namespace detail

// Runs `job` on the blocking pool and resumes the caller on its own executor with the job's
// value, or with "task N panicked with message \"...\"", "task N panicked" (the job threw) or
// "task N was cancelled" (the job was abandoned). A job that returns a Result gives that Result
// itself, its error beside the job's failures.
template <class F>
auto run_blocking(F job) -> Task<typename detail::BlockingOutcome<std::invoke_result_t<F&>>::type> {
  using R = std::invoke_result_t<F&>;
  using Outcome = typename detail::BlockingOutcome<R>::type;
  auto& runtime = Runtime::current();
  const std::uint64_t id = runtime.next_job_id();
  // Named rather than a temporary of the co_await expression: g++ 12 destroys such temporaries
  // twice, which frees whatever the job captured twice.
  auto initiation = [&runtime, id, job = std::move(job)](auto handler) mutable {
    using Job = detail::BlockingJob<R, decltype(handler)>;
    auto state = std::make_shared<Job>(std::move(handler), id);
    asio::post(runtime.blocking_pool(),
               [state = std::move(state), job = std::move(job)]() mutable { state->run(job); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      std::move(initiation), asio::use_awaitable);
}

// The stop channel of a connection task: capacity 1, empty messages. Copies of a sender share
// the channel, which closes when the last sender is gone; a closed channel reads like a message.
class StopSender {
public:
  // Offers one message without waiting; it is dropped when the channel is full or closed.
  void try_send() const;

private:
  friend std::pair<StopSender, class StopReceiver> make_stop_channel(asio::any_io_executor);
  struct Owner;
  std::shared_ptr<Owner> owner_;
};

class StopReceiver {
public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Completes when a message arrives (taking it out) or the channel is closed.
  Task<void> receive();

private:
  friend std::pair<StopSender, StopReceiver> make_stop_channel(asio::any_io_executor);
  std::shared_ptr<Channel> channel_;
};

std::pair<StopSender, StopReceiver> make_stop_channel(asio::any_io_executor executor);

} // namespace platform
