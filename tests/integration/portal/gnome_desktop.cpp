#include "gnome_desktop.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace portal_test {
namespace {

constexpr const char* mutter_name = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* session_interface = "org.gnome.Mutter.RemoteDesktop.Session";

GVariant* call_sync(GDBusConnection* connection, const char* name, const char* path,
                    const char* interface, const char* method, GVariant* arguments) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, name, path, interface, method, arguments, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::string text = std::string(method) + ": " + error->message;
    g_error_free(error);
    throw std::runtime_error(text);
  }
  return reply;
}

} // namespace

Rgb pattern_at(int x, int y) {
  return {static_cast<std::uint8_t>(x * 3 + y), static_cast<std::uint8_t>(y * 5 + x / 7),
          static_cast<std::uint8_t>(x ^ y)};
}

TestWindow::TestWindow() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string program = std::string(std::getenv("CORVANE_BUILD_DIR")) +
                              "/tests/integration/portal/portal_test_window";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("the test window cannot be started: " + program);
  }
  reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
}

TestWindow::~TestWindow() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  reader_.join();
}

void TestWindow::read_lines(int fd) {
  std::string pending;
  char buffer[512];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, end));
      }
      changed_.notify_all();
      pending.erase(0, end + 1);
    }
  }
  close(fd);
}

int TestWindow::wait_for(const std::function<bool(const std::string&)>& match, std::size_t from,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  int found = -1;
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (match(lines_[i])) {
        found = static_cast<int>(i);
        return true;
      }
    return false;
  });
  return found;
}

std::string TestWindow::wait_for_text(std::size_t from, std::size_t count) {
  std::unique_lock lock(mutex_);
  std::string text;
  changed_.wait_for(lock, std::chrono::seconds(5), [&] {
    text.clear();
    std::size_t keys = 0;
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].rfind("key ", 0) == 0) {
        char utf8[8] = {};
        g_unichar_to_utf8(static_cast<gunichar>(std::stoul(lines_[i].substr(4), nullptr, 16)),
                          utf8);
        text += utf8;
        ++keys;
      }
    return keys >= count;
  });
  return text;
}

std::vector<std::string> TestWindow::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

DesktopUser::DesktopUser() : connection_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
  if (!connection_)
    throw std::runtime_error("no session bus");
  GVariant* reply = call_sync(connection_, mutter_name, "/org/gnome/Mutter/RemoteDesktop",
                              "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr);
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  session_ = path;
  g_variant_unref(reply);
  call("Start", nullptr);
}

DesktopUser::~DesktopUser() {
  GVariant* reply = g_dbus_connection_call_sync(connection_, mutter_name, session_.c_str(),
                                                session_interface, "Stop", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply)
    g_variant_unref(reply);
  g_object_unref(connection_);
}

void DesktopUser::call(const char* method, GVariant* arguments) {
  g_variant_unref(
      call_sync(connection_, mutter_name, session_.c_str(), session_interface, method, arguments));
}

void DesktopUser::move_by(double dx, double dy) {
  call("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
}

void DesktopUser::click_left() {
  call("NotifyPointerButton", g_variant_new("(ib)", 0x110, TRUE));
  call("NotifyPointerButton", g_variant_new("(ib)", 0x110, FALSE));
}

void DesktopUser::key(std::uint32_t keysym) {
  call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, TRUE));
  call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, FALSE));
}

void allow_screenshots() {
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const char* yes[] = {"yes", nullptr};
  g_variant_unref(call_sync(connection, "org.freedesktop.impl.portal.PermissionStore",
                            "/org/freedesktop/impl/portal/PermissionStore",
                            "org.freedesktop.impl.portal.PermissionStore", "SetPermission",
                            g_variant_new("(sbss^as)", "screenshot", TRUE, "screenshot", "", yes)));
  g_object_unref(connection);
}

void set_monitor_layout(const std::vector<MonitorPlace>& layout) {
  constexpr const char* name = "org.gnome.Mutter.DisplayConfig";
  constexpr const char* path = "/org/gnome/Mutter/DisplayConfig";
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* state = call_sync(connection, name, path, name, "GetCurrentState", nullptr);
  guint32 serial = 0;
  GVariantIter* monitors = nullptr;
  g_variant_get(state, "(ua((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", &serial,
                &monitors, nullptr, nullptr);
  // Each monitor keeps its current mode; one switched off has none and takes its preferred.
  std::vector<std::pair<std::string, std::string>> current_modes, preferred_modes;
  const gchar* connector = nullptr;
  GVariantIter* monitor_modes = nullptr;
  while (g_variant_iter_loop(monitors, "((&s&s&s&s)a(siiddada{sv})@a{sv})", &connector, nullptr,
                             nullptr, nullptr, &monitor_modes, nullptr)) {
    const gchar* mode = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_loop(monitor_modes, "(&siidd@ad@a{sv})", &mode, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &properties)) {
      gboolean current = FALSE, preferred = FALSE;
      g_variant_lookup(properties, "is-current", "b", &current);
      g_variant_lookup(properties, "is-preferred", "b", &preferred);
      if (current)
        current_modes.emplace_back(connector, mode);
      if (preferred)
        preferred_modes.emplace_back(connector, mode);
    }
  }
  g_variant_iter_free(monitors);
  g_variant_unref(state);

  GVariantBuilder logical;
  g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
  const auto mode_of = [&](const std::string& connector) -> const std::string* {
    for (const auto* modes : {&current_modes, &preferred_modes})
      for (const auto& [known, mode] : *modes)
        if (known == connector)
          return &mode;
    return nullptr;
  };
  for (const auto& place : layout) {
    const std::string* mode = mode_of(place.connector);
    if (!mode)
      throw std::runtime_error("no monitor " + place.connector);
    g_variant_builder_add_parsed(&logical, "(%i, %i, %d, %u, %b, [(%s, %s, @a{sv} {})])", place.x,
                                 place.y, place.scale, 0u, &place == &layout.front(),
                                 place.connector.c_str(), mode->c_str());
  }
  g_variant_unref(call_sync(
      connection, name, path, name, "ApplyMonitorsConfig",
      g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, 1u, g_variant_builder_end(&logical),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0))));
  g_object_unref(connection);
}

} // namespace portal_test
