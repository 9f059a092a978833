#pragma once
// Records with declared members (settings, the registration reply, requests), read from and
// written to JSON through one table of members per record type. Adding a member to a record is
// one field and one row of its table.
//
// Reading follows one set of rules for every record. The text holds an object or an array:
// - object: members in any order; a member the table names may occur once (a second occurrence is
//   an error, also after null); a required member must be present; every other member is skipped
//   whatever its value, which must still be well-formed JSON;
// - array: the members' values in table order, at least `min_elements` and at most one per member;
// - anything else is an error.
// A member's reader receives null like any other value, except where null counts as absent.
#include "platform/json.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::json {

enum class Presence {
  Required,
  Optional,        // may be left out
  NullMeansAbsent, // may be left out, and null is taken as left out
};

template <class Record> struct Member {
  std::string_view name;
  Presence presence;
  Result<void> (*read)(Record&, const Raw&);
  // Records that are only read leave it empty.
  void (*write)(const Record&, Writer&) = nullptr;
};

template <class Record> struct RecordForm {
  std::string_view name; // "struct {name}" in error texts
  std::span<const Member<Record>> members;
  std::size_t min_elements; // of the array form
};

// "invalid type: null, expected a string"
std::string invalid_type(const Raw& value, std::string_view expected);
std::string invalid_type(const Value& value, std::string_view expected);
// What a record's form is called in error texts: "struct AppConfig", "struct AppConfig with 6
// elements".
std::string expecting(std::string_view record, std::size_t elements = 0);
Result<std::string> read_text(const Raw& value);

template <class Record>
Result<Record> read_record(std::string_view text, const RecordForm<Record>& form) {
  std::vector<std::string_view> names;
  for (const auto& member : form.members)
    names.push_back(member.name);
  const Raw value = TRY(read_keeping(text, names));
  Record record{};
  const auto read_member = [&](const Member<Record>& member, const Raw& member_value) {
    if (member.presence == Presence::NullMeansAbsent && member_value.is_null())
      return Result<void>();
    return member.read(record, member_value);
  };
  if (value.is_array()) {
    if (value.size() < form.min_elements)
      return Err{"invalid length " + std::to_string(value.size()) + ", expected " +
                 expecting(form.name, form.members.size())};
    if (value.size() > form.members.size())
      return Err{"invalid length " + std::to_string(value.size()) +
                 ", expected fewer elements in array"};
    for (std::size_t i = 0; i < value.size(); ++i)
      TRY(read_member(form.members[i], value[i]));
    return record;
  }
  if (!value.is_object())
    return Err{invalid_type(value, expecting(form.name))};
  std::vector<bool> seen(form.members.size());
  for (const auto& [name, member_value] : members(value)) {
    // Only named members are kept by the reader.
    std::size_t index = 0;
    while (form.members[index].name != name)
      ++index;
    if (seen[index])
      return Err{"duplicate field `" + name + "`"};
    seen[index] = true;
    TRY(read_member(form.members[index], member_value));
  }
  for (std::size_t i = 0; i < form.members.size(); ++i)
    if (!seen[i] && form.members[i].presence == Presence::Required)
      return Err{"missing field `" + std::string(form.members[i].name) + "`"};
  return record;
}

template <class Record>
std::string write_record(const Record& record, const RecordForm<Record>& form, Layout layout) {
  Writer writer(layout);
  writer.begin_object();
  for (const auto& member : form.members) {
    writer.key(member.name);
    member.write(record, writer);
  }
  writer.end_object();
  return std::move(writer).take();
}

namespace detail {
template <class T> struct member_of;
template <class Record, class Field> struct member_of<Field Record::*> { using record = Record; };
} // namespace detail

// A member holding a JSON string.
template <auto field>
constexpr Member<typename detail::member_of<decltype(field)>::record>
text(std::string_view name, Presence presence = Presence::Required) {
  using Record = typename detail::member_of<decltype(field)>::record;
  return {name, presence,
          [](Record& record, const Raw& value) -> Result<void> {
            record.*field = TRY(read_text(value));
            return {};
          },
          [](const Record& record, Writer& writer) {
            writer.string(record.*field);
          }};
}

// A member holding a JSON array of strings.
template <auto field>
constexpr Member<typename detail::member_of<decltype(field)>::record>
text_list(std::string_view name, Presence presence = Presence::Optional) {
  using Record = typename detail::member_of<decltype(field)>::record;
  return {name, presence,
          [](Record& record, const Raw& value) -> Result<void> {
            if (!value.is_array())
              return Err{invalid_type(value, "a sequence")};
            for (const auto& element : value) {
              (record.*field).push_back(TRY(read_text(element)));
            }
            return {};
          },
          [](const Record& record, Writer& writer) {
            writer.begin_array();
            for (const auto& element : record.*field)
              writer.string(element);
            writer.end_array();
          }};
}

} // namespace platform::json
