/*
 * Tests the text rules of AppConfig, RegisterResponse and ToolAuthMode. AppConfig::parse must
 * accept either an object with named members or an array of four to six values in member order. It
 * must reject duplicate members, wrong types and trailing text with messages that contain fixed
 * phrases, and it must fail rather than crash on deep or huge input. serialize and pretty must
 * produce exact texts that parse back to an equal record. RegisterResponse::from_json follows the
 * same object-or-array rules with three members, and ToolAuthMode reads a mode either as a name or
 * as an object with one key.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>
#include <string>

using config::AppConfig;
using config::RegisterResponse;
using config::ToolAuthMode;

namespace {

// The four required members, to be followed by more members and the closing brace.
const std::string base = R"({"device_id":"d","username":"u","token":"t","plan":"p")";

// Arrays and objects in turn, `depth` levels in all.
std::string nested(int depth) {
  // Opens the levels from the outside in, with "[" on even levels and {"a": on odd ones, then
  // closes them in reverse so each closer matches its opener. For example, depth 3 gives
  // [{"a":[0]}], and depth 0 gives just 0.
  std::string text;
  for (int level = 0; level < depth; ++level)
    text += level % 2 == 0 ? "[" : R"({"a":)";
  text += "0";
  for (int level = depth - 1; level >= 0; --level)
    text += level % 2 == 0 ? "]" : "}";
  return text;
}

struct ReadCase {
  const char* what;
  std::string text;
  std::string error; // empty when the text must read
};

} // namespace

// Each case must either read, or fail with an error that contains the expected text as a
// substring, so the messages may carry extra detail such as positions.
TEST(AppConfigText, ReadingRules) {
  // The limits differ between kept and skipped values. A skipped member may nest 100000 levels or
  // hold lone surrogates and numbers beyond double range and still read. A kept map or the array
  // form nested 130 levels must fail with recursion limit exceeded, and a lone surrogate in a kept
  // list is a syntax error. The array form accepts four to six elements: three is too few, and
  // seven is one too many.
  const ReadCase cases[] = {
      {"only the four texts", base + "}", ""},
      {"whitespace around", " \t\r\n" + base + "}\r\n\t ", ""},
      {"members in any order", R"({"plan":"p","token":"t","username":"u","device_id":"d"})", ""},
      {"extra members of every type",
       base + R"(,"x":null,"y":[1,{"z":true}],"w":-1.5e3,"v":"s","u":{}})", ""},
      {"empty text", "", "syntax error"},
      {"whitespace only", " \n\t ", "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF" + base + "}", "expected value at line 1 column 1"},
      {"trailing text", base + "} x", "syntax error"},
      {"a second value", base + "}{}", "syntax error"},
      {"plan twice", base + R"(,"plan":"q"})", "duplicate field `plan`"},
      {"enabled_tools twice", base + R"(,"enabled_tools":[],"enabled_tools":[]})",
       "duplicate field `enabled_tools`"},
      {"missing plan", R"({"device_id":"d","username":"u","token":"t"})", "missing field `plan`"},
      {"name differs in case", R"({"device_id":"d","username":"u","token":"t","Plan":"p"})",
       "missing field `plan`"},
      {"null text member", R"({"device_id":null,"username":"u","token":"t","plan":"p"})",
       "invalid type: null, expected a string"},
      {"number text member", R"({"device_id":"d","username":5,"token":"t","plan":"p"})",
       "invalid type: integer `5`, expected a string"},
      {"null map", base + R"(,"tool_auth_modes":null})", "invalid type: null, expected a map"},
      {"list as map", base + R"(,"tool_auth_modes":[]})", "invalid type: sequence, expected a map"},
      {"null list", base + R"(,"enabled_tools":null})", "invalid type: null, expected a sequence"},
      {"list of numbers", base + R"(,"enabled_tools":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"mode in capitals", base + R"(,"tool_auth_modes":{"k":"Disabled"}})",
       "unknown variant `Disabled`, expected one of `disabled`, `require_enable`, "
       "`pre_authorized`"},
      {"mode with a hyphen", base + R"(,"tool_auth_modes":{"k":"require-enable"}})",
       "unknown variant `require-enable`"},
      {"mode as a number", base + R"(,"tool_auth_modes":{"k":2}})",
       "invalid type: integer `2`, expected variant identifier"},
      {"mode object holding a value", base + R"(,"tool_auth_modes":{"k":{"disabled":1}}})",
       "invalid type: integer `1`, expected unit"},
      {"empty mode object", base + R"(,"tool_auth_modes":{"k":{}}})",
       "invalid value: map, expected map with a single key"},
      {"mode object with two members",
       base + R"(,"tool_auth_modes":{"k":{"disabled":null,"pre_authorized":null}}})",
       "invalid value: map, expected map with a single key"},
      {"mode object with an unknown name", base + R"(,"tool_auth_modes":{"k":{"off":null}}})",
       "unknown variant `off`"},
      {"array of four", R"(["d","u","t","p"])", ""},
      {"array of six", R"(["d","u","t","p",{"k":"disabled"},["x"]])", ""},
      {"array of three", R"(["d","u","t"])",
       "invalid length 3, expected struct AppConfig with 6 elements"},
      {"empty array", "[]", "invalid length 0, expected struct AppConfig with 6 elements"},
      {"array of seven", R"(["d","u","t","p",{},[],1])",
       "invalid length 7, expected fewer elements in array"},
      {"array with a null map", R"(["d","u","t","p",null])", "invalid type: null, expected a map"},
      {"a string", R"("text")", R"(invalid type: string "text", expected struct AppConfig)"},
      {"a number", "12", "invalid type: integer `12`, expected struct AppConfig"},
      {"true", "true", "invalid type: boolean `true`, expected struct AppConfig"},
      {"null", "null", "invalid type: null, expected struct AppConfig"},
      {"ill-formed JSON in a skipped member", base + R"(,"x":[1,}})", "syntax error"},
      {"a NUL byte and garbage after the record", base + "}" + std::string(1, '\0') + "garbage",
       "syntax error"},
      {"a NUL byte after the record", base + "}" + std::string(1, '\0'), "syntax error"},
      {"a NUL byte in a skipped string", base + R"(,"x":"a)" + std::string(1, '\0') + "\"}",
       "syntax error"},
      {"a skipped member nested 130 levels", base + R"(,"x":)" + nested(130) + "}", ""},
      {"a skipped member nested 100000 levels", base + R"(,"x":)" + nested(100000) + "}", ""},
      {"numbers beyond double range in a skipped member", base + R"(,"x":[1e400,{"y":-2E+999}]})",
       ""},
      {"lone surrogates in a skipped member", base + R"(,"x":{"\udc00":"\ud800"}})", ""},
      {"a lone surrogate in a kept member", base + R"(,"enabled_tools":["\ud800"]})",
       "syntax error"},
      {"a map nested 130 levels", base + R"(,"tool_auth_modes":)" + nested(130) + "}",
       "recursion limit exceeded"},
      {"array form nested 130 levels", "[" + nested(130) + "]", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto config = AppConfig::parse(c.text);
    if (c.error.empty()) {
      // On an unexpected failure the message names the case and shows the parser's error.
      EXPECT_TRUE(config.ok()) << c.what << ": " << config.error();
    } else {
      // Stops at a case that unexpectedly reads, so error() is never read from a result that
      // succeeded.
      ASSERT_FALSE(config.ok()) << c.what;
      EXPECT_NE(config.error().find(c.error), std::string::npos)
          << c.what << ": got \"" << config.error() << "\"";
    }
  }
}

TEST(AppConfigText, ReadsModesAndListInEveryForm) {
  // write_file appears twice inside tool_auth_modes, and the later entry, given in the one-key
  // object form, must win. So repeated keys inside the map are accepted even though repeated
  // record members are not. The extra member x is skipped, and enabled_tools keeps both its order
  // and the repeated "b".
  auto object = AppConfig::parse(
      base + R"(,"x":1,"tool_auth_modes":{"write_file":"pre_authorized","shell_exec":"disabled",)"
             R"("write_file":{"require_enable":null}},"enabled_tools":["b","a","b"]})");
  ASSERT_TRUE(object.ok()) << object.error();
  // The six values are, in order, device_id, username, token, plan, tool_auth_modes and
  // enabled_tools, the same order pretty writes them in.
  const AppConfig expected{
      "d",
      "u",
      "t",
      "p",
      {{"write_file", ToolAuthMode::RequireEnable}, {"shell_exec", ToolAuthMode::Disabled}},
      {"b", "a", "b"}};
  EXPECT_EQ(object.value(), expected);

  // The array form gives the same six values by position, with the modes written as plain names,
  // and must equal the object form.
  auto array = AppConfig::parse(
      R"(["d","u","t","p",{"write_file":"require_enable","shell_exec":"disabled"},["b","a","b"]])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array.value(), expected);

  // With only the four texts, the map and the list default to empty.
  auto four = AppConfig::parse(R"(["d","u","t","p"])");
  ASSERT_TRUE(four.ok());
  EXPECT_TRUE(four.value().tool_auth_modes.empty());
  EXPECT_TRUE(four.value().enabled_tools.empty());
}

TEST(AppConfigText, PrettyFormIsExact) {
  // pretty indents two spaces per level and writes ": " after each name. Empty containers come out
  // as {} and [] on the name's line, and no newline follows the closing brace.
  AppConfig config{"3f0c", "ana", "tok", "free", {}, {}};
  EXPECT_EQ(config.pretty(), "{\n"
                             "  \"device_id\": \"3f0c\",\n"
                             "  \"username\": \"ana\",\n"
                             "  \"token\": \"tok\",\n"
                             "  \"plan\": \"free\",\n"
                             "  \"tool_auth_modes\": {},\n"
                             "  \"enabled_tools\": []\n"
                             "}");

  // Map entries come out sorted by key, so desktop_control comes before write_file whatever order
  // they were set in, while list entries keep their own order.
  config.tool_auth_modes = {{"write_file", ToolAuthMode::PreAuthorized},
                            {"desktop_control", ToolAuthMode::Disabled}};
  config.enabled_tools = {"mouse_move", "shell_exec"};
  EXPECT_EQ(config.pretty(), "{\n"
                             "  \"device_id\": \"3f0c\",\n"
                             "  \"username\": \"ana\",\n"
                             "  \"token\": \"tok\",\n"
                             "  \"plan\": \"free\",\n"
                             "  \"tool_auth_modes\": {\n"
                             "    \"desktop_control\": \"disabled\",\n"
                             "    \"write_file\": \"pre_authorized\"\n"
                             "  },\n"
                             "  \"enabled_tools\": [\n"
                             "    \"mouse_move\",\n"
                             "    \"shell_exec\"\n"
                             "  ]\n"
                             "}");
  // The pretty text must read back to an equal record.
  auto back = AppConfig::parse(config.pretty());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), config);
}

TEST(AppConfigText, CompactFormIsExact) {
  // serialize puts no whitespace between tokens, while a space inside a string, as in "tok en", is
  // kept.
  AppConfig config{"id", "ana", "tok en", "pro", {{"shell_exec", ToolAuthMode::RequireEnable}},
                   {"a"}};
  EXPECT_EQ(config.serialize(),
            R"({"device_id":"id","username":"ana","token":"tok en","plan":"pro",)"
            R"("tool_auth_modes":{"shell_exec":"require_enable"},"enabled_tools":["a"]})");
  // Even a default record writes all six members, with empty strings and containers.
  EXPECT_EQ(AppConfig{}.serialize(), R"({"device_id":"","username":"","token":"","plan":"",)"
                                     R"("tool_auth_modes":{},"enabled_tools":[]})");
}

TEST(AppConfigText, StringsUseOneEscapeRule) {
  // The device_id mixes a quote, a backslash, a slash, the five control characters with short
  // escapes, two other control bytes, the DEL byte and multi-byte UTF-8 text.
  AppConfig config{"q\"b\\s/\b\t\n\f\r\x01\x1f\x7f é😀", "u",     "t", "p",
                   {{"k\n", ToolAuthMode::Disabled}},   {"\x02"}};
  const std::string escaped = R"("q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                              "\x7f"
                              R"( é😀")";
  EXPECT_NE(config.serialize().find(R"({"device_id":)" + escaped + ","), std::string::npos);
  // Map keys and list items follow the same rule as member values.
  EXPECT_NE(config.serialize().find(R"({"k\n":"disabled"})"), std::string::npos);
  EXPECT_NE(config.serialize().find(R"(["\u0002"])"), std::string::npos);
  EXPECT_NE(config.pretty().find("  \"device_id\": " + escaped + ",\n"), std::string::npos);
  auto back = AppConfig::parse(config.pretty());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), config);
}

TEST(AppConfigText, HostileTextsFailCleanly) {
  // 100000 open brackets must fail, at the top level with exactly recursion limit exceeded, and
  // just as well inside a skipped member or for RegisterResponse.
  const std::string deep(100000, '[');
  auto nested = AppConfig::parse(deep);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "recursion limit exceeded");
  EXPECT_FALSE(AppConfig::parse(base + R"(,"x":)" + deep + "}").ok());
  EXPECT_FALSE(RegisterResponse::from_json(deep).ok());

  // The string is 50 * 1024 * 1024 = 52428800 bytes long.
  const std::string huge(50 * 1024 * 1024, 'a');
  EXPECT_FALSE(AppConfig::parse("\"" + huge).ok()); // unterminated
  // Given as a member value, the huge string still reads, and the only error is the missing plan,
  // so a string is not refused for its length alone.
  auto as_member =
      AppConfig::parse(R"({"device_id":")" + huge + R"(","username":"u","token":"t"})");
  ASSERT_FALSE(as_member.ok());
  EXPECT_EQ(as_member.error(), "missing field `plan`");

  // Each bad byte string must make both parsers fail, whether it sits in a kept AppConfig member
  // or in a RegisterResponse array.
  for (const std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82"}) {
    EXPECT_FALSE(AppConfig::parse(R"({"device_id":")" + bad +
                                  R"(","username":"u","token":"t",)"
                                  R"("plan":"p"})")
                     .ok());
    EXPECT_FALSE(RegisterResponse::from_json(R"(["t","u",")" + bad + R"("])").ok());
  }
}

// RegisterResponse reads an object with token, username and plan in any order, or an array of
// exactly three values in the order token, username, plan. Extra object members are skipped
// however deep they go, while a lone surrogate in a kept member fails.
TEST(RegisterResponse, ReadsObjectOrArrayOfThree) {
  const struct {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"object", R"({"username":"ana","plan":"free","token":"tk"})", ""},
      {"extra members", R"({"id":7,"token":"tk","username":"ana","plan":"free","x":{"y":[]}})", ""},
      {"array of three", R"(["tk","ana","free"])", ""},
      {"whitespace around",
       "\n "
       R"(["tk","ana","free"])"
       " \t",
       ""},
      {"missing plan", R"({"token":"tk","username":"ana"})", "missing field `plan`"},
      {"token twice", R"({"token":"a","username":"ana","plan":"free","token":"b"})",
       "duplicate field `token`"},
      {"plan null", R"({"token":"tk","username":"ana","plan":null})",
       "invalid type: null, expected a string"},
      {"array of two", R"(["tk","ana"])",
       "invalid length 2, expected struct RegisterResponse with 3 elements"},
      {"array of four", R"(["tk","ana","free","x"])",
       "invalid length 4, expected fewer elements in array"},
      {"a number", "204", "invalid type: integer `204`, expected struct RegisterResponse"},
      {"empty body", "", "syntax error"},
      {"trailing text", R"(["tk","ana","free"]x)", "syntax error"},
      {"a NUL byte after the reply",
       R"({"token":"tk","username":"ana","plan":"free"})" + std::string(1, '\0') + "x",
       "syntax error"},
      {"a deep extra member",
       R"({"token":"tk","x":)" + nested(100000) + R"(,"username":"ana","plan":"free"})", ""},
      {"unholdable values in an extra member",
       R"({"token":"tk","username":"ana","plan":"free","x":["\udbff",1e400]})", ""},
      {"a lone surrogate in the token", R"({"token":"\ud800","username":"ana","plan":"free"})",
       "syntax error"},
  };
  // Every case that must read carries the same three values, so one set of checks covers all of
  // them.
  for (const auto& c : cases) {
    auto reply = RegisterResponse::from_json(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error();
      EXPECT_EQ(reply.value().token, "tk") << c.what;
      EXPECT_EQ(reply.value().username, "ana") << c.what;
      EXPECT_EQ(reply.value().plan, "free") << c.what;
    } else {
      ASSERT_FALSE(reply.ok()) << c.what;
      EXPECT_NE(reply.error().find(c.error), std::string::npos)
          << c.what << ": got \"" << reply.error() << "\"";
    }
  }
}

TEST(RegisterResponse, CompactFormReadsBack) {
  // The quote in the token and the newline in the plan show the compact form's escaping, and the
  // texts must survive the round trip.
  const RegisterResponse reply{"t\"k", "ana", "fr\nee"};
  // Members are written in the order token, username, plan.
  EXPECT_EQ(reply.serialize(), R"({"token":"t\"k","username":"ana","plan":"fr\nee"})");
  auto back = RegisterResponse::from_json(reply.serialize());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), reply);
}

// from_command_arg reads the mode key of a command's JSON arguments and ignores other keys such as
// tool. A mode is either a variant name or an object holding exactly one variant name mapped to
// null, and names are case-sensitive. Unlike the substring checks above, these errors must match
// exactly.
TEST(ToolAuthMode, ReadsTheCommandArgument) {
  const std::string unknown = "unknown variant `Disabled`, expected one of `disabled`, "
                              "`require_enable`, `pre_authorized`";
  const struct {
    const char* args;
    std::optional<ToolAuthMode> mode;
    std::string error;
  } cases[] = {
      {R"({"tool":"x","mode":"disabled"})", ToolAuthMode::Disabled, ""},
      {R"({"mode":"require_enable"})", ToolAuthMode::RequireEnable, ""},
      {R"({"mode":{"pre_authorized":null}})", ToolAuthMode::PreAuthorized, ""},
      {R"({"tool":"x"})", std::nullopt, "command set_tool_auth_mode missing required key mode"},
      {R"({"mode":"Disabled"})", std::nullopt, unknown},
      {R"({"mode":{"Disabled":null}})", std::nullopt, unknown},
      {R"({"mode":{}})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"mode":{"disabled":null,"require_enable":null}})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({"mode":{"disabled":true}})", std::nullopt,
       "invalid type: boolean `true`, expected unit"},
      {R"({"mode":null})", std::nullopt, "invalid type: null, expected string or map"},
      {R"({"mode":3})", std::nullopt, "invalid type: integer `3`, expected string or map"},
      {R"({"mode":["disabled"]})", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto mode = ToolAuthMode::from_command_arg(platform::json::Value::parse(c.args));
    if (c.mode) {
      ASSERT_TRUE(mode.ok()) << c.args << ": " << mode.error();
      EXPECT_EQ(mode.value(), *c.mode) << c.args;
    } else {
      ASSERT_FALSE(mode.ok()) << c.args;
      EXPECT_EQ(mode.error(), c.error) << c.args;
    }
  }
}

TEST(ToolAuthMode, NamesReadBack) {
  for (auto value :
       {ToolAuthMode::Disabled, ToolAuthMode::RequireEnable, ToolAuthMode::PreAuthorized}) {
    // Writing each mode's name and reading it back with parse_variant must give the same mode for
    // all three.
    auto mode = ToolAuthMode::parse_variant(ToolAuthMode(value).name());
    ASSERT_TRUE(mode.ok());
    EXPECT_EQ(mode.value(), value);
  }
  EXPECT_EQ(ToolAuthMode(ToolAuthMode::RequireEnable).name(), "require_enable");
}
