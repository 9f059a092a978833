/*
 * Registers this machine with the relay and turns the reply into a new settings record. It first
 * makes a random version-4 UUID as the device id and posts it as compact JSON under "deviceId" to
 * the relay's /auth/register. A 4xx or 5xx status ends the call with a readable message. Any other
 * status moves on to reading and decoding the body. The record joins the local id with the
 * username, token and plan from the reply, and every failure comes back as an Err text.
 */
#include "config/register.hpp"

#include "config/relay.hpp"
#include "platform/json.hpp"
#include "platform/net/https_client.hpp"
#include "platform/uuid.hpp"

#include <string>
#include <utility>

namespace config {

namespace {

// Builds, for example, "HTTP status client error (404 <phrase>) for url (<url>)", where the phrase
// is whatever platform::net::reason_phrase gives for the code.
std::string status_failure(std::string_view kind, unsigned status, const std::string& url) {
  return "HTTP status " + std::string(kind) + " error (" + std::to_string(status) + " " +
         std::string(platform::net::reason_phrase(status)) + ") for url (" + url + ")";
}

} // namespace

platform::Task<Result<AppConfig>> register_device() {
  // The id is made before any network traffic, so a failure here returns before a request is sent.
  std::string device_id = CO_TRY(platform::random_uuid_v4());

  const std::string url = std::string(relay_https_base) + "/auth/register";
  std::string body = platform::json::write_compact({{"deviceId", device_id}});

  // No time limit: a relay that accepts the connection and never answers keeps this waiting.
  auto sent = co_await platform::net::post(url, "application/json", std::move(body));
  if (!sent)
    co_return Err{"error sending request for url (" + url + ")"};
  platform::net::HttpsResponse& response = sent.value();

  const unsigned status = response.status();
  // Only 400–599 is refused here; any other code, 3xx included, goes on to body decoding.
  if (status >= 400 && status <= 499)
    co_return Err{status_failure("client", status, url)};
  if (status >= 500 && status <= 599)
    co_return Err{status_failure("server", status, url)};

  const auto reply_body = co_await response.read_body();
  if (!reply_body)
    co_return Err{"error decoding response body"};
  // A failed body read and an unparsable body both give the same message.
  auto reply = RegisterResponse::from_json(*reply_body);
  if (!reply)
    co_return Err{"error decoding response body"};

  AppConfig record;
  // The device id is the locally generated one; the reply is not read for it.
  record.device_id = std::move(device_id);
  record.username = std::move(reply.value().username);
  record.token = std::move(reply.value().token);
  record.plan = std::move(reply.value().plan);
  co_return record;
}

} // namespace config
