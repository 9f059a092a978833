#pragma once
// A TCP listener on 127.0.0.1 with a thread of its own, for the test servers (relay stand-in,
// drill peers). Each accepted connection runs the owner's session coroutine on that thread.
#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <thread>

namespace test_support {

class LoopbackServer {
public:
  using Socket = boost::asio::ip::tcp::socket;
  using Session = std::function<boost::asio::awaitable<void>(Socket)>;

  // Listens on `port`, or on a free port when it is 0.
  explicit LoopbackServer(std::uint16_t port = 0);
  // Stops the thread; the owner calls it before the state that its sessions use goes away.
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void start(Session session);
  void stop();

  boost::asio::io_context& io() { return io_; }
  std::uint16_t port() const { return port_; }

private:
  boost::asio::awaitable<void> accept_loop(Session session);

  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

} // namespace test_support
