#include "config/app_config.hpp"

#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/protect.hpp"
#include "platform/utf8.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace config {
namespace {

namespace json = platform::json;
using json::Raw;

constexpr std::array<std::string_view, 3> mode_names = {"disabled", "require_enable",
                                                        "pre_authorized"};

template <class J> std::string invalid_type(const J& value, std::string_view expected) {
  return "invalid type: " + json::describe(value) + ", expected " + std::string(expected);
}

// A mode is its name as a string or an object whose single member is named after it and holds
// null. `other_types` names what was expected when the value is neither.
template <class J> Result<ToolAuthMode> read_mode(const J& value, std::string_view other_types) {
  if (value.is_string())
    return ToolAuthMode::parse_variant(value.template get_ref<const std::string&>());
  if (!value.is_object())
    return Err{invalid_type(value, other_types)};
  // A repeated name counts as a second member.
  if (value.size() != 1)
    return Err{"invalid value: map, expected map with a single key"};
  const auto member = value.items().begin();
  auto mode = ToolAuthMode::parse_variant(member.key());
  if (mode && !member.value().is_null())
    return Err{invalid_type(member.value(), "unit")};
  return mode;
}

Result<std::string> read_string(const Raw& value) {
  if (!value.is_string())
    return Err{invalid_type(value, "a string")};
  return value.get<std::string>();
}

// Reads a record with declared fields from either of its forms, as a derived reader does: an
// object (members in any order, unknown ones skipped, known ones at most once, the first
// `required` present) or an array of the fields in order, at least `required` and at most all.
// `read_field` receives each field's index and value; null is handed on like any other value.
Result<void> read_record(const Raw& value, std::string_view type_name,
                         std::span<const std::string_view> fields, std::size_t required,
                         const std::function<Result<void>(std::size_t, const Raw&)>& read_field) {
  if (value.is_array()) {
    if (value.size() < required)
      return Err{"invalid length " + std::to_string(value.size()) + ", expected struct " +
                 std::string(type_name) + " with " + std::to_string(fields.size()) + " elements"};
    if (value.size() > fields.size())
      return Err{"invalid length " + std::to_string(value.size()) +
                 ", expected fewer elements in array"};
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto field = read_field(i, value[i]); !field)
        return field;
    return {};
  }
  if (!value.is_object())
    return Err{invalid_type(value, "struct " + std::string(type_name))};
  std::vector<bool> seen(fields.size());
  for (const auto& [name, member] : json::members(value)) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index] != name)
      ++index;
    if (index == fields.size())
      continue;
    if (seen[index])
      return Err{"duplicate field `" + name + "`"};
    seen[index] = true;
    if (auto field = read_field(index, member); !field)
      return field;
  }
  for (std::size_t i = 0; i < required; ++i)
    if (!seen[i])
      return Err{"missing field `" + std::string(fields[i]) + "`"};
  return {};
}

constexpr std::array<std::string_view, 6> config_fields = {
    "device_id", "username", "token", "plan", "tool_auth_modes", "enabled_tools"};

Result<void> read_config_field(AppConfig& config, std::size_t index, const Raw& value) {
  std::string* text_fields[] = {&config.device_id, &config.username, &config.token, &config.plan};
  if (index < 4) {
    auto text = read_string(value);
    if (!text)
      return Err{text.error()};
    *text_fields[index] = std::move(text).value();
    return {};
  }
  if (index == 4) {
    if (!value.is_object())
      return Err{invalid_type(value, "a map")};
    for (const auto& [key, entry] : json::members(value)) {
      auto mode = read_mode(entry, "variant identifier");
      if (!mode)
        return Err{mode.error()};
      // A repeated key takes its later mode.
      config.tool_auth_modes.insert_or_assign(key, mode.value());
    }
    return {};
  }
  if (!value.is_array())
    return Err{invalid_type(value, "a sequence")};
  for (const auto& element : value) {
    auto text = read_string(element);
    if (!text)
      return Err{text.error()};
    config.enabled_tools.push_back(std::move(text).value());
  }
  return {};
}

Err os_error(int error_number) {
  return Err{platform::os_error_text(error_number)};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path);
  if (text && !platform::is_valid_utf8(text.value()))
    return Err{"stream did not contain valid UTF-8"};
  return text;
}

// A save that was killed between creating its temporary file and renaming it leaves the file
// behind; the next save clears such leftovers (mkostemp's six-character names).
void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder.empty() ? "." : folder, error), end;
       !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      std::error_code ignored;
      std::filesystem::remove(entry->path(), ignored);
    }
  }
}

// Replaces the file whole: the text goes to a temporary file in the same folder, which is synced
// and renamed over the old one, so an interrupted save leaves either the old or the new file.
Result<void> replace_file(const std::filesystem::path& path, std::string_view text) {
  const auto folder = path.parent_path();
  const std::string temp_prefix = "." + path.filename().string() + ".";
  remove_stale_temporaries(folder, temp_prefix);
  std::string temp_name = (folder / (temp_prefix + "XXXXXX")).string();
  // mkostemp creates the file with mode 0600.
  platform::UniqueFd fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!fd)
    return os_error(errno);
  const auto fail = [&](int error_number) {
    ::unlink(temp_name.c_str());
    return os_error(error_number);
  };
  if (auto written = platform::write_all(fd.get(), text); !written) {
    ::unlink(temp_name.c_str());
    return written;
  }
  if (::fsync(fd.get()) != 0)
    return fail(errno);
  if (::rename(temp_name.c_str(), path.c_str()) != 0)
    return fail(errno);
  return platform::sync_folder(folder);
}

void append_modes(std::string& out, const std::map<std::string, ToolAuthMode>& modes,
                  std::string_view open, std::string_view separator, std::string_view close) {
  if (modes.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, mode] : modes) {
    out += first ? open : separator;
    first = false;
    out += json::quote(key);
    out += open.empty() ? ":" : ": ";
    out += json::quote(mode.name());
  }
  out += close;
  out += '}';
}

void append_list(std::string& out, const std::vector<std::string>& list, std::string_view open,
                 std::string_view separator, std::string_view close) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& element : list) {
    out += first ? open : separator;
    first = false;
    out += json::quote(element);
  }
  out += close;
  out += ']';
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
  auto value = json::read(text);
  if (!value)
    return Err{value.error()};
  AppConfig config;
  auto read = read_record(
      value.value(), "AppConfig", config_fields, 4,
      [&](std::size_t index, const Raw& field) { return read_config_field(config, index, field); });
  if (!read)
    return Err{read.error()};
  return config;
}

Result<std::optional<AppConfig>> AppConfig::load() {
  const auto path = config_path();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::optional<AppConfig>();
  auto text = read_file(path);
  if (!text)
    return Err{text.error()};
  auto config = parse(text.value());
  if (!config)
    return Err{config.error()};
  // A token in the clear is an earlier file's; it is kept as is and protected by the next save.
  if (platform::is_protected(config.value().token)) {
    auto token = platform::unprotect(config.value().token);
    if (!token)
      return Err{token.error()};
    config.value().token = std::move(token).value();
  }
  return std::optional<AppConfig>(std::move(config).value());
}

Result<void> AppConfig::save() const {
  const auto path = config_path();
  if (auto made = platform::create_private_folders(path.parent_path()); !made)
    return made;
  auto sealed = platform::protect(token);
  if (!sealed)
    return Err{sealed.error()};
  AppConfig stored = clone();
  stored.token = std::move(sealed).value();
  return replace_file(path, stored.pretty());
}

std::string AppConfig::pretty() const {
  std::string out = "{\n";
  const std::string* texts[] = {&device_id, &username, &token, &plan};
  for (std::size_t i = 0; i < 4; ++i)
    out += "  " + json::quote(config_fields[i]) + ": " + json::quote(*texts[i]) + ",\n";
  out += "  \"tool_auth_modes\": ";
  append_modes(out, tool_auth_modes, "\n    ", ",\n    ", "\n  ");
  out += ",\n  \"enabled_tools\": ";
  append_list(out, enabled_tools, "\n    ", ",\n    ", "\n  ");
  out += "\n}";
  return out;
}

std::string AppConfig::serialize() const {
  std::string out = "{";
  const std::string* texts[] = {&device_id, &username, &token, &plan};
  for (std::size_t i = 0; i < 4; ++i)
    out += json::quote(config_fields[i]) + ":" + json::quote(*texts[i]) + ",";
  out += "\"tool_auth_modes\":";
  append_modes(out, tool_auth_modes, "", ",", "");
  out += ",\"enabled_tools\":";
  append_list(out, enabled_tools, "", ",", "");
  out += "}";
  return out;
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
  static constexpr std::array<std::string_view, 3> fields = {"token", "username", "plan"};
  auto value = json::read(body);
  if (!value)
    return Err{value.error()};
  RegisterResponse response;
  std::string* slots[] = {&response.token, &response.username, &response.plan};
  auto read = read_record(value.value(), "RegisterResponse", fields, fields.size(),
                          [&](std::size_t index, const Raw& field) -> Result<void> {
                            auto text = read_string(field);
                            if (!text)
                              return Err{text.error()};
                            *slots[index] = std::move(text).value();
                            return {};
                          });
  if (!read)
    return Err{read.error()};
  return response;
}

std::filesystem::path config_path() {
  return platform::profile_folder().value_or(".") / ".corvane" / "app-config.json";
}

} // namespace config
