#pragma once
// A tool's arguments: how each is declared, read from a call's arguments value and handed to the
// tool's body. The same declaration gives the argument's place in the catalog's input schema.
#include "platform/json.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tools {

constexpr std::uint64_t default_timeout_secs = 30;

enum class ArgumentKind {
  Text,          // a JSON string; required
  PermissionKey, // a JSON string; required; the catalog offers the permission keys
  OptionalText,  // a JSON string, else the argument's fallback
  Flag,          // true for the JSON value true, false for anything else
  Coordinate,    // any JSON number, as read_coordinate reads it; required
  Seconds,       // as read_timeout_secs reads it; default_timeout_secs when absent
  Unread,        // an integer the catalog offers but the tool does not read
};

struct Argument {
  std::string_view name;
  ArgumentKind kind;
  std::string_view description = {};              // in the catalog, unless empty
  std::span<const std::string_view> choices = {}; // the catalog's enum, unless empty
  std::string_view fallback = {};                 // OptionalText: the value when absent
};

// The values of one call's arguments, read as the tool declares them. A body asks for each by its
// declared name and kind.
class ArgumentValues {
public:
  std::string text(std::string_view name);
  bool flag(std::string_view name) const;
  std::int32_t coordinate(std::string_view name) const;
  std::uint64_t seconds(std::string_view name) const;

private:
  using Value = std::variant<std::string, bool, std::int32_t, std::uint64_t>;
  friend platform::Result<ArgumentValues> read_arguments(const platform::json::Value& args,
                                                         std::span<const Argument> declared);
  std::size_t index_of(std::string_view name) const;

  std::vector<std::pair<std::string_view, Value>> values_;
};

// Reads the declared arguments in their order; the first required one that is absent or of
// another JSON type ends the reading with the error "missing '{name}'".
platform::Result<ArgumentValues> read_arguments(const platform::json::Value& args,
                                                std::span<const Argument> declared);

// The argument `key`: present only when the arguments value is an object that holds it.
const platform::json::Value* find_argument(const platform::json::Value& args, std::string_view key);
// A text argument: a JSON string, else nullopt.
std::optional<std::string> text_argument(const platform::json::Value& args, std::string_view key);
// A coordinate argument as read_coordinate reads it; nullopt when absent.
std::optional<std::int32_t> coordinate_argument(const platform::json::Value& args,
                                                std::string_view key);
// A coordinate argument: any JSON number, cut toward zero and held within the int32 range;
// nullopt for every other JSON type.
std::optional<std::int32_t> read_coordinate(const platform::json::Value& value);
// A time limit argument: a non-negative integer that fits 64 bits; 30 for every other value.
std::uint64_t read_timeout_secs(const platform::json::Value& value);

} // namespace tools
