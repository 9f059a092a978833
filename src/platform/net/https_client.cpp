#include "platform/net/https_client.hpp"

#include "platform/net/address.hpp"
#include "platform/net/tcp_keepalive.hpp"
#include "platform/net/tls.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <utility>

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation once both are
// inlined and warns; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_value = asio::as_tuple(asio::use_awaitable);

} // namespace

struct HttpsResponse::Connection {
  explicit Connection(const asio::any_io_executor& executor)
      : context(make_client_context()), stream(executor, context) {}

  ssl::context context; // outlives the stream that uses it
  ssl::stream<tcp::socket> stream;
  beast::flat_buffer buffer;
  // One per reply head read: interim replies come before the final one.
  std::optional<http::response_parser<http::string_body>> parser;
};

HttpsResponse::HttpsResponse(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
HttpsResponse::HttpsResponse(HttpsResponse&&) noexcept = default;
HttpsResponse& HttpsResponse::operator=(HttpsResponse&&) noexcept = default;
HttpsResponse::~HttpsResponse() = default;

unsigned HttpsResponse::status() const {
  return connection_->parser->get().result_int();
}

Task<std::optional<std::string>> HttpsResponse::read_body() {
  Connection& connection = *connection_;
  if (!connection.parser->is_done()) {
    // A close without TLS close_notify reads as stream_truncated and counts as a cut-off body.
    auto [error, read] = co_await http::async_read(connection.stream, connection.buffer,
                                                   *connection.parser, as_value);
    if (error)
      co_return std::nullopt;
  }
  co_return std::move(connection.parser->get().body());
}

Task<Result<HttpsResponse>> post(std::string url, std::string content_type, std::string body) {
  const auto address = parse_address(url, "https://");
  if (!address)
    co_return Err{"not an https address: " + url};

  const auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_unique<HttpsResponse::Connection>(executor);
  auto& stream = connection->stream;

  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(address->host, address->port, as_value);
  if (resolve_error)
    co_return Err{resolve_error.message()};

  auto [connect_error, endpoint] =
      co_await asio::async_connect(stream.next_layer(), endpoints, as_value);
  if (connect_error)
    co_return Err{connect_error.message()};
  guard_against_dead_path(stream.next_layer().native_handle());

  if (!prepare_client_stream(stream, address->host))
    co_return Err{"the TLS host name cannot be set"};
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, as_value);
  if (handshake_error)
    co_return Err{handshake_error.message()};

  http::request<http::string_body> request{http::verb::post, address->target, 11};
  request.set(http::field::host, address->authority);
  request.set(http::field::content_type, content_type);
  request.body() = std::move(body);
  request.prepare_payload();
  auto [write_error, written] = co_await http::async_write(stream, request, as_value);
  if (write_error)
    co_return Err{write_error.message()};

  // Interim replies (100 Continue, 103 Early Hints, ...) have no body and are skipped; the reply
  // is the first final one. 101 is final: it ends HTTP on the connection.
  for (;;) {
    auto& parser = connection->parser.emplace();
    auto [head_error, head_size] =
        co_await http::async_read_header(stream, connection->buffer, parser, as_value);
    if (head_error)
      co_return Err{head_error.message()};
    const unsigned status = parser.get().result_int();
    if (status < 100 || status > 199 || status == 101)
      break;
  }

  co_return HttpsResponse(std::move(connection));
}

std::string_view reason_phrase(unsigned status) {
  constexpr std::string_view unknown = "<unknown status code>";
  // Beast lacks a few registered codes and names some that are not registered.
  switch (status) {
  case 103:
    return "Early Hints";
  case 418:
    return "I'm a teapot";
  case 425:
    return "Too Early";
  case 444: // nginx
  case 499: // nginx
  case 599: // a proxy's own
    return unknown;
  default:
    break;
  }
  const http::status known = http::int_to_status(status);
  if (known == http::status::unknown)
    return unknown;
  const auto phrase = http::obsolete_reason(known);
  return {phrase.data(), phrase.size()};
}

} // namespace platform::net
