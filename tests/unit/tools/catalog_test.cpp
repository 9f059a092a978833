/*
 * Checks the list of tool definitions announced for a given AppConfig. Five entries always come
 * first. After them come the sensitive tools, each one left out, listed plainly, or listed with a
 * note to call enable_tool first, depending on the mode of its group. The groups are write_file,
 * shell_exec, and desktop_control, which covers the three input tools. Entries are compared as
 * compact JSON text, so key order and every word count.
 */
#include "tools/catalog.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using config::AppConfig;
using config::ToolAuthMode;
using platform::json::Value;
using platform::json::write_compact;

namespace {

// These are the five entries every configuration announces, in order, written as write_compact
// gives them, with keys sorted. The j delimiter is needed because texts such as (~ supported)"
// contain the closing sequence of a plain raw string.
constexpr const char* fixed_entries[] = {
    R"j({"description":"Capture a screenshot of the screen","inputSchema":{"properties":)j"
    R"j({"screen":{"description":"Screen index (0 = primary)","type":"integer"}},)j"
    R"j("type":"object"},"name":"screenshot"})j",
    R"j({"description":"Get information about connected displays","inputSchema":)j"
    R"j({"properties":{},"type":"object"},"name":"get_screen_info"})j",
    R"j({"description":"Read the contents of a file on the user's computer","inputSchema":)j"
    R"j({"properties":{"path":{"description":"Absolute or home-relative path (~ supported)",)j"
    R"j("type":"string"}},"required":["path"],"type":"object"},"name":"read_file"})j",
    R"j({"description":"Enable a sensitive tool for this session. IMPORTANT: You MUST ask the )j"
    R"j(user for explicit confirmation before calling this. Say exactly what the tool does and )j"
    R"j(what risks it carries. Only call enable_tool after the user has confirmed they want to )j"
    R"j(proceed.","inputSchema":{"properties":{"tool":{"description":"The tool to enable",)j"
    R"j("enum":["write_file","shell_exec","desktop_control"],"type":"string"}},)j"
    R"j("required":["tool"],"type":"object"},"name":"enable_tool"})j",
    R"j({"description":"Disable a previously enabled sensitive tool for this session",)j"
    R"j("inputSchema":{"properties":{"tool":{"enum":["write_file","shell_exec",)j"
    R"j("desktop_control"],"type":"string"}},"required":["tool"],"type":"object"},)j"
    R"j("name":"disable_tool"})j",
};

// The sensitive entries as a default AppConfig announces them, each description ending in the
// enable note; the three input tools appear under their own names, not under desktop_control.
constexpr const char* sensitive_entries_requiring_enable[] = {
    R"j({"description":"Write content to a file on the user's computer. Requires enable_tool )j"
    R"j(first.","inputSchema":{"properties":{"content":{"description":"File content to write",)j"
    R"j("type":"string"},"path":{"description":"File path (~ supported)","type":"string"}},)j"
    R"j("required":["path","content"],"type":"object"},"name":"write_file"})j",
    R"j({"description":"Run a shell command on the user's computer. Requires enable_tool )j"
    R"j(first.","inputSchema":{"properties":{"command":{"type":"string"},"timeout_secs":)j"
    R"j({"default":30,"type":"integer"}},"required":["command"],"type":"object"},)j"
    R"j("name":"shell_exec"})j",
    R"j({"description":"Move the mouse to (x, y). Requires enable_tool first.","inputSchema":)j"
    R"j({"properties":{"x":{"type":"integer"},"y":{"type":"integer"}},"required":["x","y"],)j"
    R"j("type":"object"},"name":"mouse_move"})j",
    R"j({"description":"Click the mouse. Requires enable_tool first.","inputSchema":)j"
    R"j({"properties":{"button":{"default":"left","enum":["left","right","middle"],)j"
    R"j("type":"string"},"double":{"default":false,"type":"boolean"}},"type":"object"},)j"
    R"j("name":"mouse_click"})j",
    R"j({"description":"Type text using the keyboard. Requires enable_tool first.",)j"
    R"j("inputSchema":{"properties":{"text":{"type":"string"}},"required":["text"],)j"
    R"j("type":"object"},"name":"keyboard_type"})j",
};

// Writes each entry compactly so whole entries can be compared as strings.
std::vector<std::string> written(const std::vector<Value>& catalog) {
  std::vector<std::string> texts;
  for (const auto& entry : catalog)
    texts.push_back(write_compact(entry));
  return texts;
}

// Reduces each entry to "name: description", which is enough to show which tools appear and with
// which wording.
std::vector<std::string> descriptions(const std::vector<Value>& catalog) {
  std::vector<std::string> texts;
  for (const auto& entry : catalog)
    texts.push_back(entry.at("name").get<std::string>() + ": " +
                    entry.at("description").get<std::string>());
  return texts;
}

// Sets a mode for each of the three groups, keyed by the names that enable_tool accepts.
AppConfig with_modes(ToolAuthMode write, ToolAuthMode shell, ToolAuthMode desktop) {
  AppConfig config;
  config.tool_auth_modes = {
      {"write_file", write}, {"shell_exec", shell}, {"desktop_control", desktop}};
  return config;
}

// Names and descriptions of the fixed entries. enable_tool's long text is read from its entry
// above so it is not written out twice.
const std::string fixed_descriptions[] = {
    "screenshot: Capture a screenshot of the screen",
    "get_screen_info: Get information about connected displays",
    "read_file: Read the contents of a file on the user's computer",
    std::string("enable_tool: ") +
        Value::parse(fixed_entries[3]).at("description").get<std::string>(),
    "disable_tool: Disable a previously enabled sensitive tool for this session",
};

} // namespace

// A default AppConfig announces all ten tools, with every sensitive one carrying the enable note.
TEST(ToolCatalog, EmptySettingsAnnounceAllTenToolsRequiringEnable) {
  std::vector<std::string> expected(std::begin(fixed_entries), std::end(fixed_entries));
  expected.insert(expected.end(), std::begin(sensitive_entries_requiring_enable),
                  std::end(sensitive_entries_requiring_enable));
  EXPECT_EQ(written(tools::tool_definitions(AppConfig{})), expected);
}

TEST(ToolCatalog, ModesDecideWhichEntriesAppearAndTheirWording) {
  using enum ToolAuthMode::Value;
  struct Case {
    AppConfig config;
    std::vector<std::string> sensitive; // after the five fixed entries
  };
  // Here no modes are set, only enabled_tools. shell_exec is listed and so is announced without
  // the note. Write_file differs from write_file in case, so it does not match, and write_file
  // keeps the note.
  AppConfig listed_only;
  listed_only.enabled_tools = {"shell_exec", "Write_file"};
  // Disabled removes a group's entries, PreAuthorized drops the note from the description, and
  // RequireEnable keeps it. The desktop_control mode governs all three input tools together.
  const Case cases[] = {
      {with_modes(Disabled, Disabled, Disabled), {}},
      {with_modes(PreAuthorized, PreAuthorized, PreAuthorized),
       {"write_file: Write content to a file on the user's computer.",
        "shell_exec: Run a shell command on the user's computer.",
        "mouse_move: Move the mouse to (x, y).", "mouse_click: Click the mouse.",
        "keyboard_type: Type text using the keyboard."}},
      {with_modes(Disabled, PreAuthorized, RequireEnable),
       {"shell_exec: Run a shell command on the user's computer.",
        "mouse_move: Move the mouse to (x, y). Requires enable_tool first.",
        "mouse_click: Click the mouse. Requires enable_tool first.",
        "keyboard_type: Type text using the keyboard. Requires enable_tool first."}},
      {with_modes(RequireEnable, Disabled, PreAuthorized),
       {"write_file: Write content to a file on the user's computer. Requires enable_tool first.",
        "mouse_move: Move the mouse to (x, y).", "mouse_click: Click the mouse.",
        "keyboard_type: Type text using the keyboard."}},
      {listed_only,
       {"write_file: Write content to a file on the user's computer. Requires enable_tool first.",
        "shell_exec: Run a shell command on the user's computer.",
        "mouse_move: Move the mouse to (x, y). Requires enable_tool first.",
        "mouse_click: Click the mouse. Requires enable_tool first.",
        "keyboard_type: Type text using the keyboard. Requires enable_tool first."}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // The fixed entries come first in every case, then the sensitive ones in the same order as the
    // default list.
    std::vector<std::string> expected(std::begin(fixed_descriptions), std::end(fixed_descriptions));
    expected.insert(expected.end(), cases[i].sensitive.begin(), cases[i].sensitive.end());
    EXPECT_EQ(descriptions(tools::tool_definitions(cases[i].config)), expected);
  }
}

TEST(ToolCatalog, PreAuthorizedEntriesKeepTheirSchemas) {
  // Two groups pre-authorized and desktop disabled give 5 fixed entries plus write_file and
  // shell_exec, 7 in all, so write_file sits at index 5.
  auto catalog = written(tools::tool_definitions(with_modes(
      ToolAuthMode::PreAuthorized, ToolAuthMode::PreAuthorized, ToolAuthMode::Disabled)));
  ASSERT_EQ(catalog.size(), 7u);
  // The pre-authorized entry keeps its full input schema; only its description loses the enable
  // note.
  EXPECT_EQ(catalog[5],
            R"j({"description":"Write content to a file on the user's computer.","inputSchema":)j"
            R"j({"properties":{"content":{"description":"File content to write",)j"
            R"j("type":"string"},"path":{"description":"File path (~ supported)",)j"
            R"j("type":"string"}},"required":["path","content"],"type":"object"},)j"
            R"j("name":"write_file"})j");
}
