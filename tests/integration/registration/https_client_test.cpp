// The HTTPS client's framing of reply bodies, against a one-shot TLS server on loopback that
// answers with raw bytes.
#include "platform/net/https_client.hpp"
#include "platform/runtime.hpp"
#include "support/test_certificates.hpp"

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

enum class Ending { CloseNotify, DropConnection };

// Accepts one connection, reads the request head and its Content-Length body, writes `reply`
// and ends the connection as told.
class OneShotServer {
public:
  OneShotServer(std::string reply, Ending ending)
      : context_(ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    test_support::use_server_identity(context_, test_support::ServerCertificate::Trusted);
    thread_ = std::thread([this, reply = std::move(reply), ending] { serve(reply, ending); });
  }
  ~OneShotServer() { thread_.join(); }

  std::string url() const {
    return "https://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + "/echo";
  }

private:
  void serve(const std::string& reply, Ending ending) try {
    ssl::stream<tcp::socket> stream(io_, context_);
    acceptor_.accept(stream.next_layer());
    stream.handshake(ssl::stream_base::server);
    std::string request;
    asio::read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n");
    asio::write(stream, asio::buffer(reply));
    if (ending == Ending::CloseNotify) {
      boost::system::error_code ignored;
      stream.shutdown(ignored);
    }
    stream.next_layer().close();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "one-shot server: " << error.what();
  }

  asio::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct BodyCase {
  const char* name;
  std::string reply;
  Ending ending;
  std::optional<std::string> body;
};

TEST(HttpsClient, ReadsTheWholeBodyByItsFramingOrReportsItCut) {
  test_support::install_test_ca();
  platform::Runtime runtime;
  const std::vector<BodyCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Ending::CloseNotify, "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       Ending::CloseNotify, "hello"},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", Ending::CloseNotify,
       "hello"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", Ending::DropConnection, ""},
      {"after interim replies",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; "
       "rel=preload\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       Ending::CloseNotify, "hello"},
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhello",
       Ending::CloseNotify, std::nullopt},
      {"until close without close_notify", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello",
       Ending::DropConnection, std::nullopt},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply, c.ending);
    const auto body =
        runtime.block_on([](std::string url) -> platform::Task<std::optional<std::string>> {
          auto response = co_await platform::net::post(url, "application/json", "{}");
          if (!response)
            co_return "no reply head: " + response.error();
          co_return co_await response.value().read_body();
        }(server.url()));
    EXPECT_EQ(body, c.body) << c.name;
  }
}

// The registry's phrases, also for codes the HTTP library does not know; codes outside the
// registry (also nginx's 444 and 499) have none.
TEST(HttpsClient, NamesStatusCodesByTheRegisteredPhrase) {
  const std::vector<std::pair<unsigned, std::string_view>> cases = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {425, "Too Early"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {511, "Network Authentication Required"},
      {0, "<unknown status code>"},
      {306, "<unknown status code>"},
      {444, "<unknown status code>"},
      {499, "<unknown status code>"},
      {599, "<unknown status code>"},
      {999, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases)
    EXPECT_EQ(platform::net::reason_phrase(status), phrase) << status;
}

} // namespace
