#pragma once
// The JSON reader and writer every module uses.
//
// Values are nlohmann::json, whose objects are std::map: keys come out in ascending byte order.
// The writers are our own so that every text the program sends or stores has one escape rule and
// one number form: only the quotation mark, the reverse solidus and control characters are
// escaped (\b \t \n \f \r, the rest as \u00xx), everything else stays as UTF-8; integers are
// written as they are and doubles in the shortest form that reads back (1.5, 100.0, 1e20).
//
// The reader is strict: exactly one value with optional whitespace around it, no byte-order mark,
// valid UTF-8, and a nesting limit. Objects keep every member in source order, duplicates
// included, so that each record reader can apply its own rule for repeated keys.
#include "platform/result.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace platform::json {

using Value = nlohmann::json;
// A value as read: objects keep their members in source order, duplicates included.
using Raw = nlohmann::ordered_json;

std::string quote(std::string_view text);
std::string format_double(double value);
std::string write_compact(const Value& value);
// Two spaces per level, one member or element per line, no line feed at the end.
std::string write_indented(const Value& value);

// Counting the outermost value as the first level, at most `max_depth` arrays and objects may be
// open at once.
inline constexpr std::size_t default_max_depth = 127;
Result<Raw> read(std::string_view text, std::size_t max_depth = default_max_depth);

// The ordinary form of a read value: objects become maps, a repeated key keeping its last value.
Value to_value(const Raw& raw);

// Describes a value for "invalid type" messages: `null`, `boolean \`true\``, `integer \`5\``,
// `floating point \`1.5\``, `string "abc"`, `sequence`, `map`.
std::string describe(const Raw& raw);
std::string describe(const Value& value);

// The members of a read object in source order (duplicates included).
inline const Raw::object_t::Container& members(const Raw& object) {
  return object.get_ref<const Raw::object_t&>();
}

} // namespace platform::json
