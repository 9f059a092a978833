#pragma once
#include <string>
#include <utility>

namespace tools {

// How one tool call ended: a success text or an error text.
class ToolOutcome {
public:
  static ToolOutcome success(std::string text) { return ToolOutcome(true, std::move(text)); }
  static ToolOutcome error(std::string text) { return ToolOutcome(false, std::move(text)); }

  bool ok() const { return ok_; }
  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

  bool operator==(const ToolOutcome&) const = default;

private:
  ToolOutcome(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}
  bool ok_;
  std::string text_;
};

} // namespace tools
