/*
 * Tracks one connection's registry and the outputs on it. Outputs are bound as soon as they are
 * announced, and every other global is only recorded by interface name until bind() asks for it.
 * refresh() runs the round trips that deliver these events and adds xdg-outputs for outputs bound
 * meanwhile. The wl_output and xdg-output listeners then fill each Output entry in place, and
 * layout() and Output's methods turn the collected values into desktop geometry. Listeners hold
 * pointers to list entries and to this object, so neither may move while the connection
 * dispatches.
 */
#include "platform/wayland/globals.hpp"

#include "platform/wayland/output_scale.hpp"
#include "xdg-output-unstable-v1-client.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <wayland-client.h>

namespace platform::wayland {
namespace {

// The transform is kept from every geometry event, since upright_width, upright_height and
// scale_factor depend on it.
void on_output_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t,
                        std::int32_t, std::int32_t, const char*, const char*,
                        std::int32_t transform) {
  auto& output = *static_cast<Output*>(data);
  output.transform = transform;
  // Every output says 0,0 here on some compositors; xdg-output's position wins when offered.
  if (!output.xdg) {
    output.x = x;
    output.y = y;
  }
}

// Non-current modes are ignored, so the pixel size stays 0 until the current mode arrives, and
// display lists skip such outputs.
void on_output_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                    std::int32_t height, std::int32_t) {
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    auto& output = *static_cast<Output*>(data);
    output.pixel_width = width;
    output.pixel_height = height;
  }
}

void on_output_done(void*, wl_output*) {}

// A factor below 1 is raised to 1, so layout() never divides by zero or by a negative scale.
void on_output_scale(void* data, wl_output*, std::int32_t factor) {
  static_cast<Output*>(data)->scale = std::max(factor, 1);
}

void on_output_text(void*, wl_output*, const char*) {}

const wl_output_listener output_listener{
    .geometry = on_output_geometry,
    .mode = on_output_mode,
    .done = on_output_done,
    .scale = on_output_scale,
    .name = on_output_text,
    .description = on_output_text,
};

void on_logical_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto& output = *static_cast<Output*>(data);
  output.x = x;
  output.y = y;
}

void on_logical_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  auto& output = *static_cast<Output*>(data);
  output.logical_width = width;
  output.logical_height = height;
}

void on_xdg_done(void*, zxdg_output_v1*) {}
void on_xdg_text(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener xdg_output_listener{
    .logical_position = on_logical_position,
    .logical_size = on_logical_size,
    .done = on_xdg_done,
    .name = on_xdg_text,
    .description = on_xdg_text,
};

// wl_output_release tells the compositor, but it exists only from WL_OUTPUT_RELEASE_SINCE_VERSION.
// Older bound versions only destroy the local proxy.
void forget_output(Output& output) {
  if (output.xdg)
    zxdg_output_v1_destroy(output.xdg);
  if (wl_output_get_version(output.proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
    wl_output_release(output.proxy);
  else
    wl_output_destroy(output.proxy);
}

} // namespace

// Normal, 180 and their flipped forms keep the mode's orientation.
bool Output::quarter_turned() const {
  return transform == WL_OUTPUT_TRANSFORM_90 || transform == WL_OUTPUT_TRANSFORM_270 ||
         transform == WL_OUTPUT_TRANSFORM_FLIPPED_90 ||
         transform == WL_OUTPUT_TRANSFORM_FLIPPED_270;
}

std::int32_t Output::upright_width() const {
  return quarter_turned() ? pixel_height : pixel_width;
}

std::int32_t Output::upright_height() const {
  return quarter_turned() ? pixel_width : pixel_height;
}

// Example: 2560x1440 pixels over 1707x960 logical gives 1.5, where the plain width ratio would be
// 1.4997.
double Output::scale_factor() const {
  if (logical_width > 0 && logical_height > 0)
    return output_scale(upright_width(), upright_height(), logical_width, logical_height);
  return scale;
}

// The registry events reach on_global only when the display dispatches, that is during refresh().
Globals::Globals(Display& display)
    : display_(display), registry_(wl_display_get_registry(display.get())) {
  static const wl_registry_listener listener{.global = on_global,
                                             .global_remove = on_global_remove};
  wl_registry_add_listener(registry_, &listener, this);
}

Globals::~Globals() {
  for (Output& output : outputs_)
    forget_output(output);
  if (xdg_manager_)
    zxdg_output_manager_v1_destroy(xdg_manager_);
  // The connection ends with this object: dropping our side of the bound objects is enough.
  for (auto& [interface, global] : singles_)
    if (global.bound)
      wl_proxy_destroy(static_cast<wl_proxy*>(global.bound));
  wl_registry_destroy(registry_);
}

// Outputs are capped at version 4 and at what libwayland knows, and their listener points at the
// new list entry. changed_ tells refresh() that their first events are still to come. Only the
// first xdg-output manager is bound. For other interfaces, try_emplace keeps the first
// announcement.
void Globals::on_global(void* data, wl_registry* registry, std::uint32_t name,
                        const char* interface, std::uint32_t version) {
  auto& self = *static_cast<Globals*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    Output& output = self.outputs_.emplace_back();
    output.global_name = name;
    output.proxy = static_cast<wl_output*>(wl_registry_bind(
        registry, name, &wl_output_interface,
        std::min({version, 4u, static_cast<std::uint32_t>(wl_output_interface.version)})));
    wl_output_add_listener(output.proxy, &output_listener, &output);
    self.changed_ = true;
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    if (!self.xdg_manager_)
      self.xdg_manager_ = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
          registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
  } else {
    self.singles_.try_emplace(interface, Announced{.name = name, .version = version});
  }
}

// Erasing from a list leaves the other entries, and so the other listeners' pointers, valid.
void Globals::on_global_remove(void* data, wl_registry*, std::uint32_t name) {
  auto& self = *static_cast<Globals*>(data);
  auto output = std::find_if(self.outputs_.begin(), self.outputs_.end(),
                             [name](const Output& o) { return o.global_name == name; });
  if (output != self.outputs_.end()) {
    forget_output(*output);
    self.outputs_.erase(output);
    return;
  }
  // A single global that goes away (a manager, say) is rare; an object bound to it stays valid
  // until the compositor reports otherwise.
  for (auto entry = self.singles_.begin(); entry != self.singles_.end(); ++entry)
    if (entry->second.name == name && !entry->second.bound) {
      self.singles_.erase(entry);
      return;
    }
}

// Without a manager, outputs keep wl_output's own position. Each new xdg-output sets changed_, so
// refresh() makes another trip for its logical position and size.
void Globals::add_xdg_outputs() {
  if (!xdg_manager_)
    return;
  for (Output& output : outputs_)
    if (!output.xdg) {
      output.xdg = zxdg_output_manager_v1_get_xdg_output(xdg_manager_, output.proxy);
      zxdg_output_v1_add_listener(output.xdg, &xdg_output_listener, &output);
      changed_ = true;
    }
}

// The loop stops at a pass that created no object, or after three passes. A failed round trip
// returns at once. Example: pass one binds outputs and adds xdg-outputs; pass two brings their
// details and creates nothing, so it returns.
Result<void> Globals::refresh() {
  // The first trip brings the globals announced since the last call; a second one the first
  // details of any output bound meanwhile.
  for (int trip = 0; trip < 3; ++trip) {
    changed_ = false;
    TRY(display_.round_trip("asking the compositor for its outputs"));
    add_xdg_outputs();
    if (!changed_)
      return {};
  }
  return {};
}

// Outputs with no usable size are left out. Example: 3840x2160 at integer scale 2 counts as
// 1920x1080 at its x,y.
LogicalArea Globals::layout() const {
  std::vector<LogicalArea> areas;
  for (const Output& output : outputs_) {
    // Without xdg-output the logical size is the pixel size over the scale.
    const std::int32_t width =
        output.logical_width > 0 ? output.logical_width : output.upright_width() / output.scale;
    const std::int32_t height =
        output.logical_height > 0 ? output.logical_height : output.upright_height() / output.scale;
    if (width > 0 && height > 0)
      areas.push_back(LogicalArea{output.x, output.y, width, height});
  }
  return bounding_area(areas);
}

// The first call fixes the object and version. Example: announced at 5, asked for 3, libwayland
// knows 4, so the global is bound at 3.
void* Globals::bind(const wl_interface& interface, std::uint32_t max_version) {
  auto found = singles_.find(interface.name);
  if (found == singles_.end())
    return nullptr;
  Announced& global = found->second;
  if (!global.bound) {
    global.bound_version =
        std::min({global.version, max_version, static_cast<std::uint32_t>(interface.version)});
    global.bound = wl_registry_bind(registry_, global.name, &interface, global.bound_version);
  }
  return global.bound;
}

std::uint32_t Globals::bound_version(const wl_interface& interface) const {
  auto found = singles_.find(interface.name);
  return found == singles_.end() ? 0 : found->second.bound_version;
}

} // namespace platform::wayland
