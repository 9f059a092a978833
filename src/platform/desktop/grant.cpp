/*
 * Sorts a page's call into the application's own command, a granted subscription change, or a
 * refusal, by the command's prefix and its "event" argument.
 */
#include "platform/desktop/grant.hpp"

#include <algorithm>

namespace platform::desktop {
namespace {

constexpr std::string_view framework_prefix = "plugin:";

// The granted event named by the call's `event` argument, if it names one.
const std::string* granted_event(const Grant& grant, const platform::json::Value& args) {
  if (!args.is_object())
    return nullptr;
  const auto found = args.find("event");
  if (found == args.end() || !found->is_string())
    return nullptr;
  const auto& name = found->get_ref<const std::string&>();
  // An exact, case-sensitive match against the grant's list.
  const auto event = std::find(grant.events.begin(), grant.events.end(), name);
  return event == grant.events.end() ? nullptr : &*event;
}

} // namespace

CallDecision check_call(const Grant& grant, std::string_view command,
                        const platform::json::Value& args) {
  // Any name without the prefix, e.g. "greet", passes unchecked.
  if (!command.starts_with(framework_prefix))
    return AppCommand{};
  if (command == "plugin:event|listen") {
    if (const auto* event = granted_event(grant, args))
      return Listen{*event};
  } else if (command == "plugin:event|unlisten") {
    if (const auto* event = granted_event(grant, args))
      return Unlisten{*event, args.value("eventId", platform::json::Value())};
  }
  // Also reached by listen or unlisten whose "event" is missing, not a string or not granted.
  return Refused{"Command " + std::string(command) + " not allowed by ACL"};
}

} // namespace platform::desktop
