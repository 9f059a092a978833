#include "platform/wayland/outputs.hpp"

#include "platform/wayland/globals.hpp"

#include <algorithm>
#include <mutex>

namespace platform::wayland {
namespace {

// The kept connection. Never destroyed, like the others: the process's end closes it.
class Outputs {
public:
  static Outputs& instance() {
    static auto* outputs = new Outputs;
    return *outputs;
  }

  Result<void> renew_connection() {
    std::lock_guard turn(mutex_);
    TRY(renew(connection_, [] {}));
    return {};
  }

  // From the connection as it was last renewed.
  Result<std::vector<platform::Display>> list_displays() {
    std::lock_guard turn(mutex_);
    const Connection* connection = connection_ ? connection_.get() : TRY(renew(connection_, [] {}));
    std::vector<platform::Display> displays;
    for (const Output& output : connection->globals.outputs()) {
      if (output.pixel_width <= 0 || output.pixel_height <= 0)
        continue; // not described yet, or switched off
      displays.push_back(platform::Display{
          .id = output.global_name,
          .x = output.x,
          .y = output.y,
          .width = static_cast<std::uint32_t>(output.upright_width()),
          .height = static_cast<std::uint32_t>(output.upright_height()),
          .scale_factor = static_cast<float>(output.scale_factor()),
          .is_primary = false,
      });
    }
    // Wayland has no primary output: the one at the layout's origin serves, else the first.
    if (!displays.empty()) {
      auto origin = std::find_if(displays.begin(), displays.end(),
                                 [](const platform::Display& d) { return d.x == 0 && d.y == 0; });
      (origin != displays.end() ? *origin : displays.front()).is_primary = true;
    }
    return displays;
  }

private:
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

class OutputList final : public ScreenList {
public:
  Result<std::vector<platform::Display>> list_displays() override {
    return Outputs::instance().list_displays();
  }
};

} // namespace

Result<std::unique_ptr<ScreenList>> offer_outputs() {
  TRY(Outputs::instance().renew_connection());
  return std::unique_ptr<ScreenList>(new OutputList);
}

} // namespace platform::wayland
