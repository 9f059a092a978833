// The grant of the main window: which calls from the page reach the app, which subscribe to
// events, and which are refused.
#include "platform/desktop/grant.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace platform::desktop;
using Json = platform::json::Value;

// The main window may subscribe only to these three events. The default Grant in the last test is
// built without them.
const Grant grant{.window = "main", .events = {"connection-status", "tool-called", "tool-enabled"}};

TEST(Grant, DecidesEveryKindOfCall) {
  struct Case {
    std::string command;
    Json args;
    std::string expected; // "app", "listen", "unlisten" or the refusal
  };
  // Any command without the plugin: prefix goes to the app whatever its name. Event listen and
  // unlisten pass only for a listed event, so a missing or unlisted event is refused. Every other
  // plugin command, emit included, gets "Command <name> not allowed by ACL".
  const std::vector<Case> cases = {
      {"get_config", Json::object(), "app"},
      {"anything_else", Json::object(), "app"},
      {"plugin:event|listen", {{"event", "tool-called"}}, "listen"},
      {"plugin:event|unlisten", {{"event", "tool-enabled"}, {"eventId", 3}}, "unlisten"},
      {"plugin:event|listen",
       {{"event", "tray-clicked"}},
       "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", Json::object(), "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|emit",
       {{"event", "tool-called"}},
       "Command plugin:event|emit not allowed by ACL"},
      {"plugin:window|close", Json::object(), "Command plugin:window|close not allowed by ACL"},
      {"plugin:autostart|enable", Json::object(),
       "Command plugin:autostart|enable not allowed by ACL"},
  };
  for (const auto& c : cases) {
    const auto decision = check_call(grant, c.command, c.args);
    // Each alternative of the decision variant becomes a short word and a refusal becomes its
    // message, so one comparison checks both the kind and the text.
    std::string got;
    if (std::holds_alternative<AppCommand>(decision))
      got = "app";
    else if (std::holds_alternative<Listen>(decision))
      got = "listen";
    else if (std::holds_alternative<Unlisten>(decision))
      got = "unlisten";
    else
      got = std::get<Refused>(decision).message;
    EXPECT_EQ(got, c.expected) << c.command << " " << c.args.dump();
  }
}

TEST(Grant, OtherWindowsMayNotSubscribe) {
  // An event the main window may hear is still refused under a grant that lacks the event list.
  const auto decision = check_call(Grant{}, "plugin:event|listen", {{"event", "tool-called"}});
  ASSERT_TRUE(std::holds_alternative<Refused>(decision));
}

} // namespace
