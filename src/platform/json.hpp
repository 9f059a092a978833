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
// no NUL byte, valid UTF-8, and a nesting limit on what it builds. Objects keep every member in
// source order, duplicates included, so that each record reader can apply its own rule for
// repeated keys.
#include "platform/result.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::json {

using Value = nlohmann::json;
// A value as read: objects keep their members in source order, duplicates included.
using Raw = nlohmann::ordered_json;

std::string quote(std::string_view text);
std::string format_double(double value);

enum class Layout {
  Compact,  // no whitespace between tokens
  Indented, // two spaces per level, one member or element per line, no line feed at the end
};

// Writes JSON text in the order it is given: object members as they are put in, with the one
// escape rule and number form above. An empty object or array is written `{}` or `[]`.
class Writer {
public:
  explicit Writer(Layout layout) : indent_(layout == Layout::Indented ? 2 : 0) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }
  // The name of the object member whose value comes next.
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  // Any value; its objects are written in key order.
  Writer& value(const Value& value);

  std::string take() && { return std::move(out_); }

private:
  Writer& open(char bracket);
  Writer& close(char bracket);
  void begin_entry();
  void new_line(std::size_t level);

  std::string out_;
  std::size_t indent_;
  std::vector<bool> has_entries_; // one per open array or object
  bool after_key_ = false;
};

std::string write_compact(const Value& value);
// Two spaces per level, one member or element per line, no line feed at the end.
std::string write_indented(const Value& value);

// Counting the outermost value as the first level, at most `max_depth` arrays and objects may be
// open at once.
inline constexpr std::size_t default_max_depth = 127;
Result<Raw> read(std::string_view text, std::size_t max_depth = default_max_depth);
// Like `read`, for a record: when the outermost value is an object, only the members named in
// `kept` are built. Every other member is checked for form and passed over whatever its depth,
// and a number or an escaped surrogate in it need not fit a Value.
Result<Raw> read_keeping(std::string_view text, std::span<const std::string_view> kept,
                         std::size_t max_depth = default_max_depth);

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
