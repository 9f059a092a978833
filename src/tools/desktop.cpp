#include "tools/desktop.hpp"

#include "platform/base64.hpp"
#include "platform/image/png.hpp"
#include "platform/session/facilities.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tools {
namespace {

std::size_t count_code_points(const std::string& text) {
  std::size_t count = 0;
  for (const char byte : text)
    count += (static_cast<unsigned char>(byte) & 0xc0) != 0x80;
  return count;
}

platform::MouseButton button_named(const std::string& name) {
  if (name == "middle")
    return platform::MouseButton::middle;
  if (name == "right")
    return platform::MouseButton::right;
  return platform::MouseButton::left;
}

ToolOutcome job_outcome(platform::Result<ToolOutcome> job) {
  return job ? std::move(job).value() : ToolOutcome::error(job.error());
}

// One pixel buffer serves every screenshot: writing to a screen's worth of memory fresh from the
// kernel costs more than capturing into memory already in use.
struct ScreenshotPixels {
  std::mutex mutex;
  platform::RgbaImage image;
};

ToolOutcome take_screenshot() {
  auto screens = platform::list_screens();
  if (!screens)
    return ToolOutcome::error(screens.error());
  const auto& displays = screens.value().displays();
  if (displays.empty())
    return ToolOutcome::error("No screens found");

  static ScreenshotPixels pixels;
  std::lock_guard lock(pixels.mutex);
  auto& rgba = pixels.image;
  if (auto captured = screens.value().capture_into(displays.front(), rgba); !captured)
    return ToolOutcome::error(captured.error());
  // The blocking pool lends threads to the compression, which the calling thread shares in.
  auto png = platform::image::encode_png_rgba(rgba.pixels, rgba.width, rgba.height,
                                              platform::Runtime::current().blocking_pool());
  if (!png)
    return ToolOutcome::error(png.error());
  std::string text = "data:image/png;base64,";
  platform::append_base64(text, png.value());
  return ToolOutcome::success(std::move(text));
}

} // namespace

platform::Task<ToolOutcome> screenshot() {
  co_return take_screenshot();
}

platform::Task<ToolOutcome> get_screen_info() {
  auto displays = platform::list_displays();
  if (!displays)
    co_return ToolOutcome::error(displays.error());
  auto entries = platform::json::Value::array();
  std::uint32_t index = 0;
  for (const auto& display : displays.value())
    entries.push_back(screen_info_entry(index++, display));
  co_return ToolOutcome::success(platform::json::write_indented(entries));
}

platform::json::Value screen_info_entry(std::uint32_t index, const platform::Display& display) {
  const double scale = display.scale_factor;
  platform::json::Value entry = platform::json::Value::object();
  entry["height"] = display.height;
  entry["id"] = display.id;
  entry["index"] = index;
  entry["is_primary"] = display.is_primary;
  entry["scale_factor"] = std::isfinite(scale) ? platform::json::Value(scale) : nullptr;
  entry["width"] = display.width;
  entry["x"] = display.x;
  entry["y"] = display.y;
  return entry;
}

// The job and its result are named locals: g++ 12 mishandles temporaries with destructors that
// share a full expression with co_await.
platform::Task<ToolOutcome> mouse_move(std::int32_t x, std::int32_t y) {
  auto job = [x, y] {
    return mouse_move_blocking(x, y);
  };
  auto finished = co_await platform::run_blocking(std::move(job));
  co_return job_outcome(std::move(finished));
}

platform::Task<ToolOutcome> mouse_click(std::string button, bool double_click) {
  auto job = [button = std::move(button), double_click] {
    return mouse_click_blocking(button, double_click);
  };
  auto finished = co_await platform::run_blocking(std::move(job));
  co_return job_outcome(std::move(finished));
}

platform::Task<ToolOutcome> keyboard_type(std::string text) {
  auto job = [text = std::move(text)] {
    return keyboard_type_blocking(text);
  };
  auto finished = co_await platform::run_blocking(std::move(job));
  co_return job_outcome(std::move(finished));
}

ToolOutcome mouse_move_blocking(std::int32_t x, std::int32_t y) {
  auto session = platform::open_input();
  if (!session)
    return ToolOutcome::error(session.error());
  if (auto moved = session.value()->move_pointer(x, y); !moved)
    return ToolOutcome::error(moved.error());
  return ToolOutcome::success("Moved mouse to (" + std::to_string(x) + ", " + std::to_string(y) +
                              ")");
}

ToolOutcome mouse_click_blocking(const std::string& button, bool double_click) {
  auto session = platform::open_input();
  if (!session)
    return ToolOutcome::error(session.error());
  const auto chosen = button_named(button);
  if (auto clicked = session.value()->click(chosen); !clicked)
    return ToolOutcome::error(clicked.error());
  if (double_click) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto clicked = session.value()->click(chosen); !clicked)
      return ToolOutcome::error(clicked.error());
  }
  return ToolOutcome::success("Clicked " + button);
}

ToolOutcome keyboard_type_blocking(const std::string& text) {
  auto session = platform::open_input();
  if (!session)
    return ToolOutcome::error(session.error());
  if (auto typed = session.value()->type_text(text); !typed)
    return ToolOutcome::error(typed.error());
  return ToolOutcome::success("Typed " + std::to_string(count_code_points(text)) + " chars");
}

} // namespace tools
