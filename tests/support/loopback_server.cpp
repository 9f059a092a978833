/*
 * Binds a listener on the loopback address and, on start, runs an accept loop on a single
 * io_context thread that spawns the owner's session coroutine for each connection.
 */
#include "support/loopback_server.hpp"

namespace test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LoopbackServer::LoopbackServer(std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // With port 0 the system picks the port, so the bound one is read back.
  port_ = acceptor_.local_endpoint().port();
}

void LoopbackServer::start(Session session) {
  asio::co_spawn(io_, accept_loop(std::move(session)), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

void LoopbackServer::stop() {
  io_.stop();
  if (thread_.joinable())
    thread_.join();
}

asio::awaitable<void> LoopbackServer::accept_loop(Session session) {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // Ends the loop when the accept is cancelled; any other error is skipped and the loop accepts
    // again.
    if (error == asio::error::operation_aborted)
      co_return;
    if (!error)
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

} // namespace test_support
