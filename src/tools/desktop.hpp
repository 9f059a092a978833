#pragma once
// Desktop tools: screen listing and capture on the caller's task, input as blocking jobs.
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/screens.hpp"
#include "tools/outcome.hpp"

#include <cstdint>
#include <string>

namespace tools {

platform::Task<ToolOutcome> screenshot();
platform::Task<ToolOutcome> get_screen_info();
platform::json::Value screen_info_entry(std::uint32_t index, const platform::Display& display);

platform::Task<ToolOutcome> mouse_move(std::int32_t x, std::int32_t y);
platform::Task<ToolOutcome> mouse_click(std::string button, bool double_click);
platform::Task<ToolOutcome> keyboard_type(std::string text);

ToolOutcome mouse_move_blocking(std::int32_t x, std::int32_t y);
ToolOutcome mouse_click_blocking(const std::string& button, bool double_click);
ToolOutcome keyboard_type_blocking(const std::string& text);

} // namespace tools
