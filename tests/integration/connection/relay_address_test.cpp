// The relay address, its percent-encoding, the reconnection delays and the status texts.
#include "connection/relay_session.hpp"
#include "connection/task.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(RelayAddress, PercentEncodesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string token;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"AZaz09-._~", "wss://relay.example/ws?token=AZaz09-._~"},
      {"a b", "wss://relay.example/ws?token=a%20b"},
      {"\xC3\xA9", "wss://relay.example/ws?token=%C3%A9"},
      {"", "wss://relay.example/ws?token="},
      {"/?#&=+%", "wss://relay.example/ws?token=%2F%3F%23%26%3D%2B%25"},
      {std::string("\x00\x7F\xFF", 3), "wss://relay.example/ws?token=%00%7F%FF"},
      {"\xF0\x9F\x98\x80!", "wss://relay.example/ws?token=%F0%9F%98%80%21"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connection::relay_address("wss://relay.example", c.token), c.address) << c.token;
}

TEST(Backoff, DoublesFromOneSecondUpToThirty) {
  std::vector<std::uint64_t> delays{connection::initial_backoff_ms};
  while (delays.size() < 9)
    delays.push_back(connection::next_backoff_ms(delays.back()));
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000,
                                                30000}));
}

TEST(SetStatus, EmitsTheWordAndSetsTheMatchingTooltip) {
  struct Case {
    std::string word;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {"connected", "Corvane \u2014 Connected"},
      {"connecting", "Corvane \u2014 Connecting\u2026"},
      {"disconnected", "Corvane \u2014 Disconnected"},
      {"Connected", "Corvane \u2014 Disconnected"},
      {"connected ", "Corvane \u2014 Disconnected"},
      {"", "Corvane \u2014 Disconnected"},
  };
  for (const auto& c : cases) {
    test_support::RecordingAppHandle app;
    connection::set_status(app, c.word);
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].name, "connection-status");
    EXPECT_EQ(app.events()[0].payload, platform::json::Value(c.word));
    EXPECT_EQ(app.tooltips(), std::vector<std::string>{c.tooltip}) << c.word;
  }
}

} // namespace
