#include "platform/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace platform::json {
namespace {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        out += "\\u00";
        out.push_back(hex[(c >> 4) & 0xf]);
        out.push_back(hex[c & 0xf]);
      } else {
        out.push_back(c);
      }
    }
  }
  out.push_back('"');
}

template <class Int> void append_integer(std::string& out, Int value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void append_number(std::string& out, const Value& value) {
  switch (value.type()) {
  case Value::value_t::number_integer:
    append_integer(out, value.get<std::int64_t>());
    break;
  case Value::value_t::number_unsigned:
    append_integer(out, value.get<std::uint64_t>());
    break;
  default:
    out += format_double(value.get<double>());
    break;
  }
}

void append_value(std::string& out, const Value& value, int indent, int depth) {
  const auto newline = [&](int level) {
    if (indent > 0) {
      out.push_back('\n');
      out.append(static_cast<std::size_t>(level * indent), ' ');
    }
  };
  switch (value.type()) {
  case Value::value_t::null:
  case Value::value_t::discarded:
    out += "null";
    break;
  case Value::value_t::boolean:
    out += value.get<bool>() ? "true" : "false";
    break;
  case Value::value_t::string:
    append_quoted(out, value.get_ref<const std::string&>());
    break;
  case Value::value_t::number_integer:
  case Value::value_t::number_unsigned:
  case Value::value_t::number_float:
    append_number(out, value);
    break;
  case Value::value_t::array: {
    if (value.empty()) {
      out += "[]";
      break;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first)
        out.push_back(',');
      first = false;
      newline(depth + 1);
      append_value(out, element, indent, depth + 1);
    }
    newline(depth);
    out.push_back(']');
    break;
  }
  case Value::value_t::object: {
    if (value.empty()) {
      out += "{}";
      break;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first)
        out.push_back(',');
      first = false;
      newline(depth + 1);
      append_quoted(out, key);
      out += indent > 0 ? ": " : ":";
      append_value(out, member, indent, depth + 1);
    }
    newline(depth);
    out.push_back('}');
    break;
  }
  case Value::value_t::binary:
    out += "null";
    break;
  }
}

// Builds a Raw value from the parser's events. Objects are filled through their underlying
// vector so that repeated keys are all kept.
class RawBuilder : public nlohmann::json_sax<Raw> {
public:
  explicit RawBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Raw(nullptr)); }
  bool boolean(bool v) override { return put(Raw(v)); }
  bool number_integer(number_integer_t v) override { return put(Raw(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Raw(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Raw(v)); }
  bool string(string_t& v) override { return put(Raw(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Raw::object()); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Raw::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest is the description.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos)
      what.erase(0, close + 2);
    error_ = std::move(what);
    return false;
  }

  Raw& root() { return root_; }
  const std::string& error() const { return error_; }

private:
  bool open(Raw container) {
    if (stack_.size() >= max_depth_) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Raw* slot = place(std::move(container));
    stack_.push_back(slot);
    return true;
  }
  bool put(Raw value) {
    place(std::move(value));
    return true;
  }
  Raw* place(Raw value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Raw& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& members = static_cast<Raw::object_t::Container&>(parent.get_ref<Raw::object_t&>());
    members.emplace_back(std::move(pending_key_), std::move(value));
    return &members.back().second;
  }

  std::size_t max_depth_;
  Raw root_;
  std::vector<Raw*> stack_;
  std::string pending_key_;
  std::string error_;
};

} // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string format_double(double value) {
  if (!std::isfinite(value))
    return "null";
  // Shortest digits that read back, then laid out as ryu's pretty form: plain notation while the
  // decimal point lies within 16 digits of the first digit (or up to 5 zeros after it), else an
  // exponent without '+'.
  char buffer[40];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos))
    if (c != '.')
      digits.push_back(c);
  int exponent = 0;
  std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);
  const int kk = length + k;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string write_compact(const Value& value) {
  std::string out;
  append_value(out, value, 0, 0);
  return out;
}

std::string write_indented(const Value& value) {
  std::string out;
  append_value(out, value, 2, 0);
  return out;
}

Result<Raw> read(std::string_view text, std::size_t max_depth) {
  // The library would skip a byte-order mark; we refuse one like any other stray character.
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF)
    return Err{"expected value at line 1 column 1"};
  RawBuilder builder(max_depth);
  const bool ok = Raw::sax_parse(text.begin(), text.end(), &builder,
                                 nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!ok)
    return Err{builder.error().empty() ? std::string("invalid JSON") : builder.error()};
  return std::move(builder.root());
}

Value to_value(const Raw& raw) {
  switch (raw.type()) {
  case Raw::value_t::object: {
    Value object = Value::object();
    for (const auto& [key, member] : members(raw))
      object[key] = to_value(member);
    return object;
  }
  case Raw::value_t::array: {
    Value array = Value::array();
    for (const auto& element : raw)
      array.push_back(to_value(element));
    return array;
  }
  case Raw::value_t::string:
    return raw.get_ref<const std::string&>();
  case Raw::value_t::boolean:
    return raw.get<bool>();
  case Raw::value_t::number_integer:
    return raw.get<std::int64_t>();
  case Raw::value_t::number_unsigned:
    return raw.get<std::uint64_t>();
  case Raw::value_t::number_float:
    return raw.get<double>();
  default:
    return nullptr;
  }
}

namespace {
template <class J> std::string describe_any(const J& value) {
  switch (value.type()) {
  case J::value_t::boolean:
    return std::string("boolean `") + (value.template get<bool>() ? "true" : "false") + "`";
  case J::value_t::number_integer:
    return "integer `" + std::to_string(value.template get<std::int64_t>()) + "`";
  case J::value_t::number_unsigned:
    return "integer `" + std::to_string(value.template get<std::uint64_t>()) + "`";
  case J::value_t::number_float:
    return "floating point `" + format_double(value.template get<double>()) + "`";
  case J::value_t::string:
    return "string " + quote(value.template get_ref<const std::string&>());
  case J::value_t::array:
    return "sequence";
  case J::value_t::object:
    return "map";
  default:
    return "null";
  }
}
} // namespace

std::string describe(const Raw& raw) {
  return describe_any(raw);
}
std::string describe(const Value& value) {
  return describe_any(value);
}

} // namespace platform::json
