#pragma once
// One HTTPS request per call over the verified TLS setup of tls.hpp (trusted certificates, host
// name check, SNI). No time limits: each step waits as long as the server takes, but no longer
// than the path to it lives (the keepalive of tcp_keepalive.hpp). Callers are coroutines on the
// runtime.
#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// A reply whose head has arrived; the body is still on the connection.
class HttpsResponse {
public:
  struct Connection;

  explicit HttpsResponse(std::unique_ptr<Connection> connection);
  HttpsResponse(HttpsResponse&&) noexcept;
  HttpsResponse& operator=(HttpsResponse&&) noexcept;
  ~HttpsResponse();

  unsigned status() const;

  // The whole body, framed by Content-Length, chunked encoding or the end of the connection;
  // nullopt when it cannot be read to its end. Call at most once.
  Task<std::optional<std::string>> read_body();

private:
  std::unique_ptr<Connection> connection_;
};

// Sends a POST of `body` to an https:// address with exactly the headers Host, Content-Type and
// Content-Length, and waits for the reply head. The error says why no reply head arrived.
Task<Result<HttpsResponse>> post(std::string url, std::string content_type, std::string body);

// The registered reason phrase of a status code ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(unsigned status);

} // namespace platform::net
