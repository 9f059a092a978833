#pragma once
// Checking a page's call against its grant. Any thread.
#include "platform/desktop/context.hpp"
#include "platform/json.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace platform::desktop {

// The application's own command: goes to the page-command handler unchecked.
struct AppCommand {};
struct Listen {
  std::string event;
};
struct Unlisten {
  std::string event;
  platform::json::Value event_id;
};
// Refused before anything runs; `message` is the rejection the page receives.
struct Refused {
  std::string message;
};

using CallDecision = std::variant<AppCommand, Listen, Unlisten, Refused>;

// Framework commands carry the prefix "plugin:"; of them only subscribing to, and ending a
// subscription to, one of the granted events is allowed.
CallDecision check_call(const Grant& grant, std::string_view command,
                        const platform::json::Value& args);

} // namespace platform::desktop
