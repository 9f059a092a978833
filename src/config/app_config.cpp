#include "config/app_config.hpp"

#include "platform/file.hpp"
#include "platform/json_record.hpp"
#include "platform/paths.hpp"
#include "platform/protect.hpp"
#include "platform/utf8.hpp"

#include <array>
#include <sys/stat.h>

namespace config {
namespace {

namespace json = platform::json;
using json::Raw;

constexpr std::array<std::string_view, 3> mode_names = {"disabled", "require_enable",
                                                        "pre_authorized"};

// A mode is its name as a string or an object whose single member is named after it and holds
// null. `other_types` names what was expected when the value is neither.
template <class J> Result<ToolAuthMode> read_mode(const J& value, std::string_view other_types) {
  if (value.is_string())
    return ToolAuthMode::parse_variant(value.template get_ref<const std::string&>());
  if (!value.is_object())
    return Err{json::invalid_type(value, other_types)};
  // A repeated name counts as a second member.
  if (value.size() != 1)
    return Err{"invalid value: map, expected map with a single key"};
  const auto member = value.items().begin();
  auto mode = ToolAuthMode::parse_variant(member.key());
  if (mode && !member.value().is_null())
    return Err{json::invalid_type(member.value(), "unit")};
  return mode;
}

Result<void> read_modes(AppConfig& config, const Raw& value) {
  if (!value.is_object())
    return Err{json::invalid_type(value, "a map")};
  for (const auto& [key, entry] : json::members(value)) {
    const auto mode = TRY(read_mode(entry, "variant identifier"));
    // A repeated key takes its later mode.
    config.tool_auth_modes.insert_or_assign(key, mode);
  }
  return {};
}

void write_modes(const AppConfig& config, json::Writer& writer) {
  writer.begin_object();
  for (const auto& [key, mode] : config.tool_auth_modes)
    writer.key(key).string(mode.name());
  writer.end_object();
}

// The settings record's members in the order of both written forms and of the array form.
constexpr json::Member<AppConfig> config_members[] = {
    json::text<&AppConfig::device_id>("device_id"),
    json::text<&AppConfig::username>("username"),
    json::text<&AppConfig::token>("token"),
    json::text<&AppConfig::plan>("plan"),
    {"tool_auth_modes", json::Presence::Optional, read_modes, write_modes},
    json::text_list<&AppConfig::enabled_tools>("enabled_tools"),
};
constexpr json::RecordForm<AppConfig> config_form{"AppConfig", config_members, 4};

constexpr json::Member<RegisterResponse> reply_members[] = {
    json::text<&RegisterResponse::token>("token"),
    json::text<&RegisterResponse::username>("username"),
    json::text<&RegisterResponse::plan>("plan"),
};
constexpr json::RecordForm<RegisterResponse> reply_form{"RegisterResponse", reply_members, 3};

Result<std::string> read_file(const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path);
  if (text && !platform::is_valid_utf8(text.value()))
    return Err{"stream did not contain valid UTF-8"};
  return text;
}

} // namespace

std::string_view ToolAuthMode::name() const {
  return mode_names[value_];
}

Result<ToolAuthMode> ToolAuthMode::parse_variant(std::string_view text) {
  for (std::size_t i = 0; i < mode_names.size(); ++i)
    if (mode_names[i] == text)
      return ToolAuthMode(static_cast<Value>(i));
  return Err{"unknown variant `" + std::string(text) +
             "`, expected one of `disabled`, `require_enable`, `pre_authorized`"};
}

Result<ToolAuthMode> ToolAuthMode::from_json(const platform::json::Value& value) {
  return read_mode(value, "string or map");
}

Result<ToolAuthMode> ToolAuthMode::from_command_arg(const platform::json::Value& args) {
  const auto mode = args.is_object() ? args.find("mode") : args.end();
  if (mode == args.end())
    return Err{"command set_tool_auth_mode missing required key mode"};
  return from_json(*mode);
}

Result<AppConfig> AppConfig::parse(std::string_view text) {
  return json::read_record(text, config_form);
}

Result<std::optional<AppConfig>> AppConfig::load() {
  const auto path = config_path();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::optional<AppConfig>();
  const std::string text = TRY(read_file(path));
  AppConfig config = TRY(parse(text));
  // A token in the clear is an earlier file's; it is kept as is and protected by the next save.
  if (platform::is_protected(config.token))
    config.token = TRY(platform::unprotect(config.token));
  return std::optional<AppConfig>(std::move(config));
}

Result<void> AppConfig::save() const {
  const auto path = config_path();
  TRY(platform::create_private_folders(path.parent_path()));
  std::string sealed = TRY(platform::protect(token));
  AppConfig stored = clone();
  stored.token = std::move(sealed);
  return platform::replace_file(path, stored.pretty());
}

std::string AppConfig::pretty() const {
  return json::write_record(*this, config_form, json::Layout::Indented);
}

std::string AppConfig::serialize() const {
  return json::write_record(*this, config_form, json::Layout::Compact);
}

ToolAuthMode AppConfig::tool_auth_mode(std::string_view name) const {
  if (auto entry = tool_auth_modes.find(std::string(name)); entry != tool_auth_modes.end())
    return entry->second;
  for (const auto& enabled : enabled_tools)
    if (enabled == name)
      return ToolAuthMode::PreAuthorized;
  return ToolAuthMode::RequireEnable;
}

Result<RegisterResponse> RegisterResponse::from_json(std::string_view body) {
  return json::read_record(body, reply_form);
}

std::string RegisterResponse::serialize() const {
  return json::write_record(*this, reply_form, json::Layout::Compact);
}

std::filesystem::path config_path() {
  return platform::profile_folder().value_or(".") / ".corvane" / "app-config.json";
}

} // namespace config
