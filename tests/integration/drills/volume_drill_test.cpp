// Volume drills for the connection task: a 50 MiB answer, and ten thousand requests sent back to
// back, all answered in order with nothing lost.
#include "bulk_peer.hpp"
#include "connection/relay_session.hpp"
#include "platform/runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/test_certificates.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The answer's result.content[0].text carries the file's contents, as both drills check.
std::string read_file_request(int id, const std::filesystem::path& path) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", "read_file"}, {"arguments", {{"path", path}}}}}}
      .dump();
}

class VolumeDrill : public ::testing::Test {
protected:
  // The task is spawned here, before each test body runs, so every test first waits for peer_ to
  // see the connection. The CA is installed before the spawn so the task trusts peer_'s
  // certificate.
  VolumeDrill() {
    test_support::install_test_ca();
    auto [sender, receiver] = platform::make_stop_channel(runtime_.executor());
    stop_ = std::move(sender);
    config::AppConfig config;
    config.device_id = "drill-device";
    config.username = "drill";
    config.token = "drill-token";
    config.plan = "free";
    runtime_.spawn(connection::run_relay_connection(
        peer_.wss_base(), std::make_shared<test_support::RecordingAppHandle>(), config,
        std::move(receiver)));
  }

  // stop_ is reset first; the members are then destroyed in reverse declaration order, runtime_
  // before peer_.
  ~VolumeDrill() override {
    stop_.reset();
    std::filesystem::remove_all(folder_);
  }

  std::filesystem::path write_file(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(folder_);
    const auto path = folder_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The folder is named by process id so parallel runs don't share it, and it is removed whole in
  // the destructor.
  const std::filesystem::path folder_ = std::filesystem::temp_directory_path() /
                                        ("corvane-volume-drill-" + std::to_string(::getpid()));
  drills::BulkPeer peer_;
  platform::Runtime runtime_;
  std::optional<platform::StopSender> stop_;
};

TEST_F(VolumeDrill, AnswersWithA50MiBFileWhole) {
  ASSERT_TRUE(peer_.wait_for_connection());
  // Lines of printable text with their number in them, so that a lost or repeated piece shows.
  std::string content;
  // 50u << 20 is 52428800 bytes. Each line is 54 bytes: 9 digits, the 44-character phrase and a
  // newline. The loop therefore stops after 970904 lines at 52428816 bytes, an overshoot that
  // always stays under the extra 64 reserved.
  content.reserve((50u << 20) + 64);
  for (int line = 0; content.size() < (50u << 20); ++line) {
    char text[80];
    std::snprintf(text, sizeof text, "%09d the quick brown fox jumps over the lazy dog\n", line);
    content += text;
  }
  // Cuts the last line short to exactly 50 MiB; in the example above that drops 16 bytes.
  content.resize(50u << 20);
  const auto path = write_file("large.txt", content);

  const auto sent = Clock::now();
  peer_.send({read_file_request(1, path)});
  // A longer timeout than the default 10 s, for reading the file, encoding it into JSON and
  // sending it over TLS.
  auto text = peer_.next_text(60s);
  const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  ASSERT_TRUE(text);
  std::printf("[drill] 50 MiB read_file: answer of %zu bytes in %.2f s\n", text->size(), seconds);
  const auto reply = nlohmann::json::parse(*text);
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["result"]["isError"], false);
  // EXPECT_TRUE prints no operands, so a mismatch reports only the message and not two 50 MiB
  // strings.
  EXPECT_TRUE(reply["result"]["content"][0]["text"] == content) << "the file came back changed";

  // The connection goes on serving.
  peer_.send({R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})"});
  auto next = peer_.next_text();
  ASSERT_TRUE(next);
  EXPECT_EQ(nlohmann::json::parse(*next)["id"], 2);
}

TEST_F(VolumeDrill, AnswersABurstOfTenThousandRequestsInOrder) {
  // All requests are built before sending, so the burst goes out with no gaps between them.
  constexpr int burst = 10000;
  ASSERT_TRUE(peer_.wait_for_connection());
  const auto small = write_file("small.txt", "small file");
  std::vector<std::string> requests;
  requests.reserve(burst);
  for (int id = 0; id < burst; ++id) {
    // id % 3 rotates through initialize, tools/list and read_file, so answers of different kinds
    // and sizes interleave.
    switch (id % 3) {
    case 0:
      requests.push_back(nlohmann::json{{"jsonrpc", "2.0"},
                                        {"id", id},
                                        {"method", "initialize"},
                                        {"params", nlohmann::json::object()}}
                             .dump());
      break;
    case 1:
      requests.push_back(
          nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}}.dump());
      break;
    default:
      requests.push_back(read_file_request(id, small));
    }
  }
  const auto sent = Clock::now();
  // All ten thousand are handed over in one call and go out back to back while the answers are
  // read below.
  peer_.send(std::move(requests));
  // Answers are read strictly in send order. ASSERT stops at the first missing or out-of-order
  // answer instead of reporting thousands of follow-on failures.
  for (int id = 0; id < burst; ++id) {
    auto text = peer_.next_text();
    ASSERT_TRUE(text) << "answer " << id << " is missing";
    const auto reply = nlohmann::json::parse(*text);
    ASSERT_EQ(reply["id"], id) << *text;
    switch (id % 3) {
    case 0:
      ASSERT_TRUE(reply["result"].contains("protocolVersion")) << *text;
      break;
    case 1:
      ASSERT_TRUE(reply["result"]["tools"].is_array()) << *text;
      break;
    default:
      ASSERT_EQ(reply["result"]["content"][0]["text"], "small file") << *text;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  std::printf("[drill] burst of %d requests answered in order in %.2f s (%.0f requests/s)\n", burst,
              seconds, burst / seconds);
}

} // namespace
