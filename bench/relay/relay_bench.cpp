// Round trips on one relay connection, measured at the relay stand-in: initialize and a 1 KiB
// read_file against the WebSocket ping/pong on the same connection, which is the floor.
#include "config/app_config.hpp"
#include "connection/relay_session.hpp"
#include "platform/runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/relay_standin.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int rounds = 2000;
constexpr int warm_up = 100;

struct Figures {
  double p50_us;
  double p99_us;
  double mean_us;
};

Figures measure(const std::function<void()>& round_trip) {
  for (int i = 0; i < warm_up; ++i)
    round_trip();
  std::vector<double> samples;
  samples.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    round_trip();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  double total = 0;
  for (double sample : samples)
    total += sample;
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], total / rounds};
}

void print(const char* name, const Figures& figures, const Figures& floor) {
  std::printf("%-22s p50 %8.1f us  p99 %8.1f us  %7.0f req/s  p50 = %.2f x ping\n", name,
              figures.p50_us, figures.p99_us, 1e6 / figures.mean_us, figures.p50_us / floor.p50_us);
}

} // namespace

int main() {
  test_support::install_test_ca();
  test_support::RelayStandIn relay;
  platform::Runtime runtime;

  config::AppConfig config;
  config.device_id = "bench";
  config.username = "bench";
  config.token = "bench-token";
  config.plan = "free";
  auto [stop, receiver] = platform::make_stop_channel(runtime.executor());
  runtime.spawn(connection::run_relay_connection(
      relay.wss_base(), std::make_shared<test_support::RecordingAppHandle>(), config,
      std::move(receiver)));
  if (!relay.wait_for_connection(0))
    throw std::runtime_error("the app did not connect");

  const auto file = std::filesystem::temp_directory_path() /
                    ("corvane-relay-bench-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << std::string(1024, 'x');

  auto expect_answer = [&relay](const std::string& request) {
    if (!relay.request(request))
      throw std::runtime_error("no answer");
  };
  const Figures ping = measure([&relay] {
    relay.send_ping("bench");
    auto pong = relay.next_item();
    if (!pong || pong->kind != test_support::WsItem::Kind::Pong)
      throw std::runtime_error("no pong");
  });
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  const Figures init = measure([&] { expect_answer(initialize); });
  const std::string read_file =
      nlohmann::json{{"jsonrpc", "2.0"},
                     {"id", 2},
                     {"method", "tools/call"},
                     {"params", {{"name", "read_file"}, {"arguments", {{"path", file.string()}}}}}}
          .dump();
  const Figures read = measure([&] { expect_answer(read_file); });
  std::filesystem::remove(file);
  stop.try_send();

  std::printf("relay round trips over one TLS WebSocket connection on loopback, %d rounds each\n",
              rounds);
  print("ping/pong (floor)", ping, ping);
  print("initialize", init, ping);
  print("tools/call read_file", read, ping);
  std::printf("targets: initialize p50 <= 1.5 x ping: %s; read_file p50 <= 2.5 x ping: %s\n",
              init.p50_us <= 1.5 * ping.p50_us ? "met" : "MISSED",
              read.p50_us <= 2.5 * ping.p50_us ? "met" : "MISSED");
}
