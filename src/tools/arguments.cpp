#include "tools/arguments.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tools {
namespace json = platform::json;

std::string ArgumentValues::text(std::string_view name) {
  return std::get<std::string>(std::move(values_[index_of(name)].second));
}

bool ArgumentValues::flag(std::string_view name) const {
  return std::get<bool>(values_[index_of(name)].second);
}

std::int32_t ArgumentValues::coordinate(std::string_view name) const {
  return std::get<std::int32_t>(values_[index_of(name)].second);
}

std::uint64_t ArgumentValues::seconds(std::string_view name) const {
  return std::get<std::uint64_t>(values_[index_of(name)].second);
}

// Asking for an argument the tool does not declare, or as another kind, is a fault of the tool's
// body, which its first test shows.
std::size_t ArgumentValues::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < values_.size(); ++i)
    if (values_[i].first == name)
      return i;
  throw std::logic_error("the tool declares no argument '" + std::string(name) + "'");
}

platform::Result<ArgumentValues> read_arguments(const json::Value& args,
                                                std::span<const Argument> declared) {
  ArgumentValues read;
  for (const Argument& argument : declared) {
    const std::string_view name = argument.name;
    const json::Value* value = find_argument(args, name);
    const auto missing = [&] {
      return platform::Err{"missing '" + std::string(name) + "'"};
    };
    switch (argument.kind) {
    case ArgumentKind::Text:
    case ArgumentKind::PermissionKey: {
      auto text = text_argument(args, name);
      if (!text)
        return missing();
      read.values_.emplace_back(name, std::move(*text));
      break;
    }
    case ArgumentKind::OptionalText:
      read.values_.emplace_back(name,
                                text_argument(args, name).value_or(std::string(argument.fallback)));
      break;
    case ArgumentKind::Flag:
      read.values_.emplace_back(name,
                                value != nullptr && value->is_boolean() && value->get<bool>());
      break;
    case ArgumentKind::Coordinate: {
      const auto coordinate = coordinate_argument(args, name);
      if (!coordinate)
        return missing();
      read.values_.emplace_back(name, *coordinate);
      break;
    }
    case ArgumentKind::Seconds:
      read.values_.emplace_back(name, value == nullptr ? default_timeout_secs
                                                       : read_timeout_secs(*value));
      break;
    case ArgumentKind::Unread:
      break;
    }
  }
  return read;
}

const json::Value* find_argument(const json::Value& args, std::string_view key) {
  if (!args.is_object())
    return nullptr;
  auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

std::optional<std::string> text_argument(const json::Value& args, std::string_view key) {
  const json::Value* value = find_argument(args, key);
  if (value == nullptr || !value->is_string())
    return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int32_t> coordinate_argument(const json::Value& args, std::string_view key) {
  const json::Value* value = find_argument(args, key);
  return value == nullptr ? std::nullopt : read_coordinate(*value);
}

std::optional<std::int32_t> read_coordinate(const json::Value& value) {
  if (!value.is_number())
    return std::nullopt;
  const double number = std::trunc(value.get<double>());
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(number, low, high));
}

// Only a non-negative integer counts; a number written with a fraction or an exponent does not.
std::uint64_t read_timeout_secs(const json::Value& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return default_timeout_secs;
}

} // namespace tools
