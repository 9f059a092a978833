#include "platform/json.hpp"

#include "platform/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <utility>
#include <vector>

namespace platform::json {
namespace {

// Copies the runs of bytes that need no escape in one go: a screenshot's Base64 text is one
// megabyte-long run.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\')
      continue;
    out.append(text, run, i - run);
    run = i + 1;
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
      out += "\\u00";
      out.push_back(hex[(c >> 4) & 0xf]);
      out.push_back(hex[c & 0xf]);
    }
  }
  out.append(text, run);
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

// Reads one JSON text without recursion: arrays and objects open and close on an explicit stack,
// so no depth of input can exhaust the call stack. Values are built only where they are kept; a
// member that a record reader does not know is checked for form but not converted, so its depth,
// its numbers and its escapes need not fit a Value.
class Parser {
public:
  Parser(std::string_view text, std::size_t max_depth, std::span<const std::string_view> kept,
         bool keep_all)
      : text_(text), max_depth_(max_depth), kept_(kept), keep_all_(keep_all) {}

  Result<Raw> run() {
    for (;;) {
      // A value starts here.
      skip_whitespace();
      const bool build =
          !std::exchange(skip_next_, false) && (stack_.empty() || stack_.back().slot);
      const char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        Raw* slot = nullptr;
        if (build) {
          if (built_ >= max_depth_)
            return Err{"recursion limit exceeded"};
          slot = place(c == '{' ? Raw::object() : Raw::array());
          ++built_;
        }
        stack_.push_back({slot, c == '{'});
        skip_whitespace();
        if (!at(c == '{' ? '}' : ']')) {
          if (c == '{' && !read_key())
            return failure();
          continue;
        }
        ++pos_;
        close();
      } else if (!read_scalar(build)) {
        return failure();
      }
      // After a value: close what ends here, then go on to the next member or element.
      for (;;) {
        skip_whitespace();
        if (stack_.empty()) {
          if (pos_ != text_.size()) {
            fail("trailing characters");
            return failure();
          }
          return std::move(root_);
        }
        const Frame& top = stack_.back();
        if (at(',')) {
          ++pos_;
          if (top.object && !read_key())
            return failure();
          break;
        }
        if (!at(top.object ? '}' : ']')) {
          fail(top.object ? "expected ',' or '}'" : "expected ',' or ']'");
          return failure();
        }
        ++pos_;
        close();
      }
    }
  }

private:
  struct Frame {
    Raw* slot; // null while passing over a member
    bool object;
  };

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  void skip_whitespace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  bool fail(std::string_view what, std::string_view kind = "syntax error: ") {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i)
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    error_ = std::string(kind) + std::string(what) + " at line " + std::to_string(line) +
             " column " + std::to_string(pos_ - line_start + 1);
    return false;
  }
  Err failure() { return Err{std::move(error_)}; }

  void close() {
    if (stack_.back().slot)
      --built_;
    stack_.pop_back();
  }

  Raw* place(Raw value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Raw& parent = *stack_.back().slot;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // Filled through the underlying vector so that repeated names are all kept.
    auto& members = static_cast<Raw::object_t::Container&>(parent.get_ref<Raw::object_t&>());
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  // A member's name and its colon. In the outermost object a name that is not kept makes the
  // member's value pass unbuilt.
  bool read_key() {
    skip_whitespace();
    const bool build = stack_.back().slot != nullptr;
    if (!at('"'))
      return fail("expected a member name");
    key_.clear();
    // The outermost object's names are compared with the kept ones, none of which holds a lone
    // surrogate; a name that does belongs to a member that is passed over.
    const bool outermost = stack_.size() == 1 && !keep_all_;
    if (!read_string(build ? &key_ : nullptr, outermost))
      return false;
    skip_whitespace();
    if (!at(':'))
      return fail("expected ':'");
    ++pos_;
    if (outermost)
      skip_next_ = std::find(kept_.begin(), kept_.end(), key_) == kept_.end();
    return true;
  }

  bool read_scalar(bool build) {
    const char c = peek();
    if (c == '"') {
      std::string text;
      if (!read_string(build ? &text : nullptr))
        return false;
      if (build)
        place(Raw(std::move(text)));
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9'))
      return read_number(build);
    for (const auto& [word, value] : {std::pair<std::string_view, Raw>{"true", Raw(true)},
                                      {"false", Raw(false)},
                                      {"null", Raw(nullptr)}}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        if (build)
          place(value);
        return true;
      }
    }
    return fail("expected value");
  }

  bool hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      const char c = peek();
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0)
        return fail("expected four hexadecimal digits after \\u");
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A string from its opening quotation mark. Without `out` it is only checked: escapes of lone
  // surrogates are well-formed JSON, and only a string that is kept must hold whole characters.
  // With `lone_surrogates` such an escape is written to `out` as a three-byte sequence that no
  // valid UTF-8 text contains.
  bool read_string(std::string* out, bool lone_surrogates = false) {
    ++pos_;
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
          break;
        ++pos_;
      }
      if (out)
        out->append(text_.substr(run, pos_ - run));
      if (pos_ == text_.size())
        return fail("unterminated string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20)
        return fail("control character in string");
      if (c >= 0x80) {
        const Utf8Step step = utf8_step(text_, pos_);
        if (!step.valid)
          return fail("invalid UTF-8 in string");
        if (out)
          out->append(text_.substr(pos_, step.length));
        pos_ += step.length;
        continue;
      }
      ++pos_; // the reverse solidus
      const char escape = peek();
      const char* const plain = "\"\\/bfnrt";
      const char* const meant = "\"\\/\b\f\n\r\t";
      if (const char* found = escape ? std::strchr(plain, escape) : nullptr) {
        ++pos_;
        if (out)
          out->push_back(meant[found - plain]);
        continue;
      }
      if (escape != 'u')
        return fail("invalid escape in string");
      const std::size_t escape_start = pos_ - 1;
      ++pos_;
      std::uint32_t unit = 0;
      if (!hex4(unit))
        return false;
      if (!out)
        continue;
      if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
        const std::size_t low_start = pos_;
        pos_ += 2;
        std::uint32_t low = 0;
        if (!hex4(low))
          return false;
        if (low >= 0xDC00 && low <= 0xDFFF)
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        else
          pos_ = low_start; // read again as an escape of its own
      }
      if (unit >= 0xD800 && unit <= 0xDFFF && !lone_surrogates) {
        pos_ = escape_start;
        return fail("lone surrogate in string");
      }
      append_utf8(*out, unit);
    }
  }

  bool digits() {
    const std::size_t first = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
      ++pos_;
    return pos_ > first;
  }

  // A whole number that fits 64 bits stays an integer (unsigned unless negative); every other
  // number is a double, which a kept value must be able to hold.
  bool read_number(bool build) {
    const std::size_t start = pos_;
    if (at('-'))
      ++pos_;
    if (at('0'))
      ++pos_;
    else if (!digits())
      return fail("invalid number");
    bool whole = true;
    if (at('.')) {
      ++pos_;
      whole = false;
      if (!digits())
        return fail("invalid number");
    }
    if (at('e') || at('E')) {
      ++pos_;
      whole = false;
      if (at('+') || at('-'))
        ++pos_;
      if (!digits())
        return fail("invalid number");
    }
    if (!build)
      return true;
    const std::string_view number = text_.substr(start, pos_ - start);
    if (whole) {
      if (number.front() == '-') {
        std::int64_t value = 0;
        if (std::from_chars(number.begin(), number.end(), value).ec == std::errc{}) {
          place(Raw(value));
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(number.begin(), number.end(), value).ec == std::errc{}) {
          place(Raw(value));
          return true;
        }
      }
    }
    // strtod_l with the C locale: the program's locale may use another decimal separator.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string terminated(number);
    const double value = ::strtod_l(terminated.c_str(), nullptr, c_locale);
    if (!std::isfinite(value)) {
      pos_ = start;
      return fail("number overflow parsing '" + terminated + "'", "");
    }
    place(Raw(value));
    return true;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::span<const std::string_view> kept_;
  bool keep_all_;
  std::size_t pos_ = 0;
  Raw root_;
  std::vector<Frame> stack_;
  std::size_t built_ = 0; // frames on the stack that are being built
  bool skip_next_ = false;
  std::string key_;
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

void Writer::new_line(std::size_t level) {
  if (indent_ > 0) {
    out_.push_back('\n');
    out_.append(level * indent_, ' ');
  }
}

// Everything but the first entry of an array or object follows a comma; in the indented layout
// every entry stands on a line of its own.
void Writer::begin_entry() {
  if (std::exchange(after_key_, false) || has_entries_.empty())
    return;
  if (has_entries_.back())
    out_.push_back(',');
  has_entries_.back() = true;
  new_line(has_entries_.size());
}

Writer& Writer::open(char bracket) {
  begin_entry();
  out_.push_back(bracket);
  has_entries_.push_back(false);
  return *this;
}

Writer& Writer::close(char bracket) {
  const bool had_entries = has_entries_.back();
  has_entries_.pop_back();
  if (had_entries)
    new_line(has_entries_.size());
  out_.push_back(bracket);
  return *this;
}

Writer& Writer::key(std::string_view name) {
  begin_entry();
  append_quoted(out_, name);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  begin_entry();
  append_quoted(out_, text);
  return *this;
}

Writer& Writer::value(const Value& value) {
  switch (value.type()) {
  case Value::value_t::object:
    begin_object();
    for (const auto& [name, member] : value.items())
      key(name).value(member);
    return end_object();
  case Value::value_t::array:
    begin_array();
    for (const auto& element : value)
      this->value(element);
    return end_array();
  case Value::value_t::string:
    return string(value.get_ref<const std::string&>());
  case Value::value_t::boolean:
    begin_entry();
    out_ += value.get<bool>() ? "true" : "false";
    return *this;
  case Value::value_t::number_integer:
  case Value::value_t::number_unsigned:
  case Value::value_t::number_float:
    begin_entry();
    append_number(out_, value);
    return *this;
  default:
    begin_entry();
    out_ += "null";
    return *this;
  }
}

std::string write_compact(const Value& value) {
  Writer writer(Layout::Compact);
  writer.value(value);
  return std::move(writer).take();
}

std::string write_indented(const Value& value) {
  Writer writer(Layout::Indented);
  writer.value(value);
  return std::move(writer).take();
}

Result<Raw> read(std::string_view text, std::size_t max_depth) {
  return Parser(text, max_depth, {}, true).run();
}

Result<Raw> read_keeping(std::string_view text, std::span<const std::string_view> kept,
                         std::size_t max_depth) {
  return Parser(text, max_depth, kept, false).run();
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
