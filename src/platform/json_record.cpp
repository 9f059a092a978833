#include "platform/json_record.hpp"

namespace platform::json {

std::string invalid_type(const Raw& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string expecting(std::string_view record, std::size_t elements) {
  std::string text = "struct " + std::string(record);
  if (elements > 0)
    text += " with " + std::to_string(elements) + " elements";
  return text;
}

Result<std::string> read_text(const Raw& value) {
  if (!value.is_string())
    return Err{invalid_type(value, "a string")};
  return value.get<std::string>();
}

} // namespace platform::json
