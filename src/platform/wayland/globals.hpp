#pragma once
// The globals one backend uses on its own connection: the outputs with their layout, and the
// single globals (managers, the seat, shared memory) it binds by interface. Owned by the thread
// that owns the connection.
#include "platform/result.hpp"
#include "platform/wayland/display.hpp"
#include "platform/wayland/logical_area.hpp"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

struct wl_interface;
struct wl_output;
struct wl_registry;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace platform::wayland {

struct Output {
  std::uint32_t global_name = 0; // the registry's name: the output's identifier
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::int32_t x = 0; // logical position, from xdg-output when offered
  std::int32_t y = 0;
  std::int32_t logical_width = 0;
  std::int32_t logical_height = 0;
  std::int32_t pixel_width = 0; // of the current mode, in the output's own orientation
  std::int32_t pixel_height = 0;
  std::int32_t scale = 1;     // wl_output's integer scale
  std::int32_t transform = 0; // wl_output's: how the desktop is turned and flipped on the output

  // Whether the transform turns the output a quarter, flipped or not.
  bool quarter_turned() const;
  // The size in pixels as the output stands on the desktop: a quarter turn swaps the mode's sides.
  std::int32_t upright_width() const;
  std::int32_t upright_height() const;
  // Its scale factor: the pixels over the logical size where xdg-output gives one (see
  // output_scale.hpp), else the integer scale.
  double scale_factor() const;
};

class Globals {
public:
  explicit Globals(Display& display);
  ~Globals();
  Globals(const Globals&) = delete;
  Globals& operator=(const Globals&) = delete;

  // Takes in the globals and output details the compositor has sent by now, binding new outputs.
  Result<void> refresh();

  // The outputs in the order the compositor announced them.
  const std::list<Output>& outputs() const { return outputs_; }
  // The smallest area holding every output described so far.
  LogicalArea layout() const;

  // Binds the global of `interface` at the highest version both sides know, up to `max_version`,
  // or answers nullptr when the compositor offers none. Later calls answer the same object.
  void* bind(const wl_interface& interface, std::uint32_t max_version);
  std::uint32_t bound_version(const wl_interface& interface) const;

private:
  struct Announced {
    std::uint32_t name;
    std::uint32_t version;
    void* bound = nullptr;
    std::uint32_t bound_version = 0;
  };

  static void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                        std::uint32_t version);
  static void on_global_remove(void* data, wl_registry*, std::uint32_t name);
  void add_xdg_outputs();

  Display& display_;
  wl_registry* registry_;
  std::map<std::string, Announced> singles_;
  std::list<Output> outputs_; // a list: listeners keep the address of their entry
  zxdg_output_manager_v1* xdg_manager_ = nullptr;
  bool changed_ = false; // objects were bound whose first events are still to come
};

// A kept connection and its globals; never moved, since the globals hold on to the display.
struct Connection {
  explicit Connection(Display connected) : display(std::move(connected)), globals(display) {}

  Display display;
  Globals globals;
};

// Answers a connection to the display the environment names, with its globals up to date: the
// kept one while it works and the environment names its display, else a new one. `drop` releases
// what the caller made on the kept connection before that goes.
template <class Drop> Result<Connection*> renew(std::unique_ptr<Connection>& kept, Drop drop) {
  if (kept && kept->display.name() != Display::environment_name()) {
    drop();
    kept.reset();
  }
  for (bool fresh = !kept;; fresh = true) {
    if (!kept) {
      kept = std::make_unique<Connection>(TRY(Display::connect()));
    }
    auto refreshed = kept->globals.refresh();
    if (refreshed)
      return kept.get();
    drop();
    kept.reset();
    if (fresh)
      return Err{refreshed.error()};
  }
}

} // namespace platform::wayland
