#include "platform/runtime.hpp"

#include <cassert>
#include <stdexcept>

namespace platform {
namespace {
std::atomic<Runtime*> current_runtime{nullptr};
}

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : ioc_(static_cast<int>(worker_threads)), work_(asio::make_work_guard(ioc_)),
      blocking_(blocking_threads) {
  Runtime* expected = nullptr;
  if (!current_runtime.compare_exchange_strong(expected, this))
    throw std::logic_error("a runtime exists already");
  for (unsigned i = 0; i < worker_threads; ++i)
    workers_.emplace_back([this] { ioc_.run(); });
}

Runtime::~Runtime() {
  blocking_.stop();
  blocking_.join();
  work_.reset();
  ioc_.stop();
  for (auto& worker : workers_)
    worker.join();
  current_runtime = nullptr;
}

Runtime& Runtime::current() {
  Runtime* runtime = current_runtime.load();
  assert(runtime && "no runtime in this process");
  return *runtime;
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(asio::make_strand(ioc_), std::move(task), asio::detached);
}

void Runtime::wait_for(Task<void> task) {
  std::promise<void> done;
  auto future = done.get_future();
  asio::co_spawn(asio::make_strand(ioc_), std::move(task), [&done](std::exception_ptr error) {
    error ? done.set_exception(error) : done.set_value();
  });
  future.get();
}

namespace detail {

std::string panic_text(std::uint64_t id, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return "task " + std::to_string(id) + " panicked with message \"" + e.what() + "\"";
  } catch (...) {
    return "task " + std::to_string(id) + " panicked";
  }
}

std::string cancelled_text(std::uint64_t id) {
  return "task " + std::to_string(id) + " was cancelled";
}

} // namespace detail

struct StopSender::Owner {
  std::shared_ptr<StopReceiver::Channel> channel;
  ~Owner() {
    if (channel)
      channel->close();
  }
};

void StopSender::try_send() const {
  if (owner_)
    owner_->channel->try_send(boost::system::error_code{});
}

Task<void> StopReceiver::receive() {
  // A message and a closed channel both mean stop, so the outcome is not looked at.
  co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
}

std::pair<StopSender, StopReceiver> make_stop_channel(asio::any_io_executor executor) {
  auto channel = std::make_shared<StopReceiver::Channel>(executor, 1);
  StopSender sender;
  sender.owner_ = std::make_shared<StopSender::Owner>();
  sender.owner_->channel = channel;
  StopReceiver receiver;
  receiver.channel_ = std::move(channel);
  return {std::move(sender), std::move(receiver)};
}

} // namespace platform
