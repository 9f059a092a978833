/*
 * Exercises the desktop command handlers through a harness whose state holds the app config under
 * a mutex, with a settings file under a scratch home folder. Each test either leaves the config
 * empty or installs a fixed registered record, then sends commands by name with JSON arguments and
 * checks the answer's resolved flag and value against the held config and the saved file. Argument
 * errors, the unregistered state, a failed save and many overlapping invocations are covered. The
 * last test drives spawn_command directly to check that every way a command body can end still
 * produces an answer for the page.
 */
#include "config/app_config.hpp"
#include "lib/command_task.hpp"
#include "support/command_harness.hpp"
#include "support/result_assertions.hpp"

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using config::AppConfig;
using config::ToolAuthMode;
using platform::json::Value;

namespace {

// The fixed record used throughout: one enabled tool and no tool auth modes, so every mode seen in
// later tests was put there by a command.
AppConfig registered_record() {
  AppConfig record;
  record.device_id = "0b8f7a52-61f3-4c1e-9d7a-2a9f0c3e5b14";
  record.username = "ada";
  record.token = "tok-secret-123";
  record.plan = "free";
  record.enabled_tools = {"read_file"};
  return record;
}

class Commands : public CommandHarness {
protected:
  // Installs the record directly under the config mutex. No registration command runs and no file
  // is written, so the settings file exists only once a command saves it.
  void register_in_memory() {
    std::lock_guard lock(state_.config_mutex);
    state_.config = registered_record();
  }
};

// Names are matched exactly and case-sensitively. Upper case, a trailing space, camel case and the
// empty string are all refused: invoke_handler returns false and never calls the answer callback.
// The exact get_config is answered.
TEST_F(Commands, OnlyTheFiveExactNamesAreHandled) {
  for (const char* name : {"GET_CONFIG", "Get_config", "get_config ", "getConfig", "", "unknown"}) {
    int answers = 0;
    platform::desktop::CommandCall call(name, Value::object(),
                                        [&answers](bool, Value) { ++answers; });
    EXPECT_FALSE(lib::invoke_handler(std::move(call), app_, state_)) << name;
    EXPECT_EQ(answers, 0) << name;
  }
  EXPECT_TRUE(call("get_config").resolved);
}

// Each case lacks a key or gives it the wrong type, and the text names the first bad argument in
// the order the command reads them. For example, set_tool_auth_mode given only a bogus mode
// reports the missing tool, not the mode.
TEST_F(Commands, UnreadableArgumentsAnswerTheInvalidArgumentText) {
  struct Case {
    const char* command;
    Value args;
    std::string text;
  };
  // Only these snake-case spellings are accepted as plain strings, so "Disabled" and
  // "pre-authorized" are unknown variants. A later test shows an object keyed by a mode name is
  // also accepted.
  const std::string modes = "one of `disabled`, `require_enable`, `pre_authorized`";
  const std::vector<Case> cases = {
      {"open_url", Value::object(),
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"open_url",
       {{"url", 5}},
       "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {"set_tool_enabled",
       {{"enabled", "yes"}},
       "invalid args `tool` for command `set_tool_enabled`: command set_tool_enabled missing "
       "required key tool"},
      {"set_tool_enabled",
       {{"tool", nullptr}, {"enabled", true}},
       "invalid args `tool` for command `set_tool_enabled`: invalid type: null, expected a string"},
      {"set_tool_enabled",
       {{"tool", "write_file"}},
       "invalid args `enabled` for command `set_tool_enabled`: command set_tool_enabled missing "
       "required key enabled"},
      {"set_tool_enabled",
       {{"tool", "write_file"}, {"enabled", "yes"}},
       "invalid args `enabled` for command `set_tool_enabled`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"set_tool_enabled",
       {{"tool", "write_file"}, {"enabled", 1}},
       "invalid args `enabled` for command `set_tool_enabled`: invalid type: integer `1`, "
       "expected a boolean"},
      {"set_tool_auth_mode",
       {{"mode", "Bogus"}},
       "invalid args `tool` for command `set_tool_auth_mode`: command set_tool_auth_mode missing "
       "required key tool"},
      {"set_tool_auth_mode",
       {{"tool", Value::array({"a"})}, {"mode", "disabled"}},
       "invalid args `tool` for command `set_tool_auth_mode`: invalid type: sequence, expected a "
       "string"},
      {"set_tool_auth_mode",
       {{"tool", "write_file"}},
       "invalid args `mode` for command `set_tool_auth_mode`: command set_tool_auth_mode missing "
       "required key mode"},
      {"set_tool_auth_mode",
       {{"tool", "write_file"}, {"mode", "Disabled"}},
       "invalid args `mode` for command `set_tool_auth_mode`: unknown variant `Disabled`, "
       "expected " +
           modes},
      {"set_tool_auth_mode",
       {{"tool", "write_file"}, {"mode", "pre-authorized"}},
       "invalid args `mode` for command `set_tool_auth_mode`: unknown variant `pre-authorized`, "
       "expected " +
           modes},
  };

  // With a record present, a rejected argument must leave it unchanged and create no settings
  // file, which the two checks after the loop confirm.
  register_in_memory();
  for (const auto& c : cases) {
    const CommandAnswer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.resolved) << c.args.dump();
    EXPECT_EQ(answer.value, Value(c.text)) << c.args.dump();
  }
  EXPECT_EQ(held_config(), registered_record());
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

TEST_F(Commands, GetConfigAnswersNullBeforeRegistrationThenTheRecordWithItsToken) {
  const CommandAnswer before = call("get_config");
  EXPECT_TRUE(before.resolved);
  EXPECT_TRUE(before.value.is_null());

  register_in_memory();
  const CommandAnswer after = call("get_config");
  EXPECT_TRUE(after.resolved);
  // The token is part of the expected value because get_config hands the whole record to the page.
  // tool_auth_modes is an empty object because the record sets no modes.
  const Value expected = {{"device_id", "0b8f7a52-61f3-4c1e-9d7a-2a9f0c3e5b14"},
                          {"username", "ada"},
                          {"token", "tok-secret-123"},
                          {"plan", "free"},
                          {"tool_auth_modes", Value::object()},
                          {"enabled_tools", {"read_file"}}};
  EXPECT_EQ(after.value, expected);
  // The page receives the record's compact form, members in their declared order.
  EXPECT_EQ(after.json, R"({"device_id":"0b8f7a52-61f3-4c1e-9d7a-2a9f0c3e5b14","username":"ada",)"
                        R"("token":"tok-secret-123","plan":"free","tool_auth_modes":{},)"
                        R"("enabled_tools":["read_file"]})");
}

// Without a registered record both permission commands still resolve with null, store nothing in
// memory and do not even create the settings folder.
TEST_F(Commands, PermissionCommandsBeforeRegistrationAnswerNullAndWriteNothing) {
  const CommandAnswer enabled =
      call("set_tool_enabled", {{"tool", "shell_exec"}, {"enabled", true}});
  const CommandAnswer mode =
      call("set_tool_auth_mode", {{"tool", "write_file"}, {"mode", "pre_authorized"}});
  EXPECT_TRUE(enabled.resolved);
  EXPECT_TRUE(enabled.value.is_null());
  EXPECT_TRUE(mode.resolved);
  EXPECT_TRUE(mode.value.is_null());
  EXPECT_FALSE(held_config().has_value());
  EXPECT_FALSE(std::filesystem::exists(home_ / ".corvane"));
}

TEST_F(Commands, PermissionCommandsStoreTheModeAndSaveTheWholeRecord) {
  register_in_memory();
  struct Step {
    const char* command;
    Value args;
    const char* key;
    ToolAuthMode stored;
  };
  // set_tool_enabled maps false to Disabled and true to PreAuthorized. A tool name is stored
  // exactly as given, spaces included, and a later step for the same tool overwrites the earlier
  // entry.
  const std::vector<Step> steps = {
      {"set_tool_enabled",
       {{"tool", "shell_exec"}, {"enabled", false}},
       "shell_exec",
       ToolAuthMode::Disabled},
      {"set_tool_enabled",
       {{"tool", "shell_exec"}, {"enabled", true}},
       "shell_exec",
       ToolAuthMode::PreAuthorized},
      {"set_tool_auth_mode",
       {{"tool", "write_file"}, {"mode", "pre_authorized"}},
       "write_file",
       ToolAuthMode::PreAuthorized},
      {"set_tool_auth_mode",
       {{"tool", "write_file"}, {"mode", "disabled"}},
       "write_file",
       ToolAuthMode::Disabled},
      {"set_tool_auth_mode",
       {{"tool", "desktop_control"}, {"mode", {{"require_enable", nullptr}}}},
       "desktop_control",
       ToolAuthMode::RequireEnable},
      {"set_tool_auth_mode",
       {{"tool", "Not A Key"}, {"mode", "require_enable"}},
       "Not A Key",
       ToolAuthMode::RequireEnable},
  };
  for (const auto& step : steps) {
    const CommandAnswer answer = call(step.command, step.args);
    EXPECT_TRUE(answer.resolved) << step.args.dump();
    EXPECT_TRUE(answer.value.is_null()) << answer.value.dump();
    const auto held = held_config();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->tool_auth_modes.at(step.key), step.stored) << step.args.dump();

    // Reloading from disk after every step must reproduce the whole held record, not only the
    // changed mode.
    auto loaded = AppConfig::load();
    ASSERT_OK(loaded);
    EXPECT_EQ(loaded.value(), held) << step.args.dump();
  }
  // shell_exec and write_file were each set twice, so four distinct tools leave four entries, each
  // holding its last value.
  EXPECT_EQ(call("get_config").value["tool_auth_modes"],
            Value({{"shell_exec", "pre_authorized"},
                   {"write_file", "disabled"},
                   {"desktop_control", "require_enable"},
                   {"Not A Key", "require_enable"}}));
}

TEST_F(Commands, AFailedSaveAnswersItsTextAndKeepsTheChangeInMemory) {
  register_in_memory();
  // A regular file placed where the settings folder belongs makes the save fail while the
  // in-memory update still succeeds.
  std::ofstream(home_ / ".corvane") << "a file where the folder belongs";

  const CommandAnswer answer =
      call("set_tool_auth_mode", {{"tool", "write_file"}, {"mode", "pre_authorized"}});
  const auto held = held_config();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->tool_auth_modes.at("write_file"), ToolAuthMode::PreAuthorized);

  // Saving the held record again yields the same failure, so the answer must be exactly that error
  // text, and the record's token must not appear in it.
  const auto direct = held->save();
  ASSERT_FALSE(direct.ok());
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, Value(direct.error()));
  EXPECT_EQ(answer.value.get<std::string>().find("tok-secret-123"), std::string::npos);
}

TEST_F(Commands, OverlappingPermissionCommandsLeaveTheFileWithTheLastUpdate) {
  register_in_memory();
  std::vector<Invocation> invocations;
  // Forty commands over ten tools, alternating between the two permission commands, are all
  // started before any is awaited. Afterwards the map must have one entry per tool, and the file
  // must equal what is held in memory.
  for (int i = 0; i < 40; ++i) {
    const std::string tool = "tool_" + std::to_string(i % 10);
    if (i % 2 == 0)
      invocations.push_back(invoke("set_tool_enabled", {{"tool", tool}, {"enabled", i % 4 == 0}}));
    else
      invocations.push_back(
          invoke("set_tool_auth_mode", {{"tool", tool}, {"mode", "require_enable"}}));
  }
  for (auto& invocation : invocations)
    EXPECT_TRUE(await(invocation).resolved);

  const auto held = held_config();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->tool_auth_modes.size(), 10u);
  auto loaded = AppConfig::load();
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded.value(), held);
}

} // namespace

// Three bodies: one resolves the call itself; one throws a std::exception, whose message becomes
// the rejection text; one throws a non-exception value, answered with a generic text. The promise
// is shared so the answer callback can hand the answer back. The ten-second wait turns a missing
// answer into a failure rather than a hang.
TEST_F(Commands, ACommandTaskAnswersThePageHoweverItsBodyEnds) {
  using Body = std::function<platform::Task<void>(platform::desktop::CommandCall)>;
  struct Case {
    const char* name;
    Body body;
    bool resolved;
    Value value;
  };
  const std::vector<Case> cases = {
      {"answers itself",
       [](platform::desktop::CommandCall call) -> platform::Task<void> {
         call.resolve(nullptr);
         co_return;
       },
       true, nullptr},
      {"throws a standard exception",
       [](platform::desktop::CommandCall) -> platform::Task<void> {
         throw std::runtime_error("the disk is gone");
         co_return;
       },
       false, "the disk is gone"},
      {"throws something else",
       [](platform::desktop::CommandCall) -> platform::Task<void> {
         throw 7;
         co_return;
       },
       false, "unknown failure"},
  };
  for (const auto& c : cases) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answered = promise->get_future();
    platform::desktop::CommandCall call("set_tool_enabled", Value::object(),
                                        [promise](bool resolved, std::string json) {
                                          promise->set_value({resolved, Value::parse(json), json});
                                        });
    lib::spawn_command(call, c.body(call));
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    const CommandAnswer answer = answered.get();
    EXPECT_EQ(answer.resolved, c.resolved) << c.name;
    EXPECT_EQ(answer.value, c.value) << c.name;
  }
}
