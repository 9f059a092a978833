// The tray icon in a real panel on a Wayland session: waybar's tray under headless sway shows the
// item, a click on it opens the window on GTK's Wayland backend with the page loaded, a second
// click hides it again, and "Quit" in the menu waybar draws ends the program. Pictures come from
// grim, clicks from a virtual pointer.
#include "support/desktop/app_process.hpp"
#include "support/scratch_dir.hpp"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace test_support;
using Json = nlohmann::json;

constexpr int screen_width = 1920;
constexpr int screen_height = 1080;
constexpr int bar_height = 32;

// The two colours of the mark: blue rings on a dark square.
constexpr std::uint32_t mark_blue = 0x58a6ff;
constexpr std::uint32_t mark_dark = 0x0d1117;
// The background of GTK's default menus, as waybar draws them.
constexpr std::uint32_t menu_background = 0xffffff;
constexpr int left_button = 272; // Linux button codes
constexpr int right_button = 273;

// Runs the main context until `condition` holds or the time is up; the timer wakes it for
// conditions no event announces (what a screenshot shows).
bool until(const std::function<bool()>& condition,
           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = condition();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = condition();
  }
  g_source_remove(tick);
  return met;
}

std::optional<std::string> run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  char* out = nullptr;
  int status = 0;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    nullptr, &status, nullptr))
    return std::nullopt;
  std::string text = out ? out : "";
  g_free(out);
  if (!g_spawn_check_wait_status(status, nullptr))
    return std::nullopt;
  return text;
}

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A screenshot of `area` as pixels, 0xRRGGBB each.
struct Shot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

std::optional<Shot> screenshot(const Rect& area, const std::filesystem::path& file) {
  const std::string geometry = std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                               std::to_string(area.width) + "x" + std::to_string(area.height);
  if (!run({"grim", "-g", geometry, file.string()}))
    return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!pixbuf)
    return std::nullopt;
  Shot shot{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guint8* data = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const guint8* p = data + y * stride + x * channels;
      shot.pixels.push_back(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  g_object_unref(pixbuf);
  return shot;
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance = 16) {
  for (int shift : {16, 8, 0})
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance)
      return false;
  return true;
}

int count(const Shot& shot, std::uint32_t colour) {
  int n = 0;
  for (const auto pixel : shot.pixels)
    n += near(pixel, colour);
  return n;
}

// The app's window as sway knows it, when it is mapped.
std::optional<Json> app_window() {
  const auto tree = run({"swaymsg", "-r", "-t", "get_tree"});
  if (!tree)
    return std::nullopt;
  std::optional<Json> found;
  std::function<void(const Json&)> walk = [&](const Json& node) {
    if (node.value("app_id", Json()).is_string() && node["app_id"] == "com.dembra.corvane")
      found = node;
    for (const char* children : {"nodes", "floating_nodes"})
      if (node.contains(children))
        for (const auto& child : node[children])
          walk(child);
  };
  walk(Json::parse(*tree));
  return found;
}

std::string wl_click() {
  return std::string(std::getenv("CORVANE_BUILD_DIR")) + "/tests/wl-click";
}

// A pointer on the seat for as long as the object lives, so that waybar binds one at its start.
class KeptPointer {
public:
  KeptPointer() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const std::string tool = wl_click();
      execl(tool.c_str(), tool.c_str(), "--keep-pointer", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    char line[16] = {};
    ready_ = pid_ > 0 && ::read(out[0], line, sizeof line - 1) > 0 &&
             std::string_view(line).starts_with("ready");
    ::close(out[0]);
  }
  ~KeptPointer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// waybar with a tray and nothing else, as a child process.
class Waybar {
public:
  explicit Waybar(const std::filesystem::path& folder) {
    const auto config = folder / "waybar.json";
    const auto style = folder / "waybar.css";
    std::ofstream(config) << R"({"layer": "top", "position": "top", "height": )" << bar_height
                          << R"(, "modules-right": ["tray"], "tray": {"icon-size": 24}})";
    // A light bar, far from both colours of the mark.
    std::ofstream(style) << "* { font-family: \"DejaVu Sans\"; font-size: 13px; }\n"
                            "window#waybar { background: #c0c0c0; }\n";
    log_ = folder / "waybar.log";
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      closefrom(STDERR_FILENO + 1);
      execlp("waybar", "waybar", "-c", config.c_str(), "-s", style.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Waybar() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

class WaybarTray : public ::testing::Test {
protected:
  void SetUp() override {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    watch_ = g_bus_watch_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer self) {
          static_cast<WaybarTray*>(self)->watcher_ = true;
        },
        nullptr, this, nullptr);
    ASSERT_TRUE(pointer_.ready());
    waybar_.emplace(home_.path());
    // Only a safety net: on a busy machine waybar has taken over 20 s to start its tray.
    ASSERT_TRUE(until([&] { return watcher_; }, std::chrono::seconds(60)))
        << "waybar's tray took no watcher name\n"
        << waybar_->log();
  }

  void TearDown() override {
    waybar_.reset();
    // waybar has the desktop portal started on the private bus, and its document store mounts a
    // folder in the session's runtime folder, which the session could not remove then.
    // Unmounting fails harmlessly when there is no such mount.
    run({"fusermount3", "-u", "-z", std::string(std::getenv("XDG_RUNTIME_DIR")) + "/doc"});
    g_bus_unwatch_name(watch_);
    g_object_unref(bus_);
  }

  // The items waybar's watcher holds.
  std::vector<std::string> registered_items() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    std::vector<std::string> items;
    if (!reply)
      return items;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    gsize n = 0;
    const char** names = g_variant_get_strv(value, &n);
    items.assign(names, names + n);
    g_free(names);
    g_variant_unref(value);
    g_variant_unref(reply);
    return items;
  }

  void click(int x, int y, int button = left_button) {
    ASSERT_TRUE(run({wl_click(), std::to_string(x), std::to_string(y), std::to_string(screen_width),
                     std::to_string(screen_height), std::to_string(button)}));
  }

  ScratchDir home_{"corvane-shell"};
  KeptPointer pointer_;
  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  bool watcher_ = false;
  std::optional<Waybar> waybar_;
};

TEST_F(WaybarTray, TheIconShowsClicksToggleTheWindowWithItsPageAndTheMenuQuits) {
  AppProcess app(home_.path());
  ASSERT_TRUE(until([&] { return !registered_items().empty(); })) << "no item registered";

  // The bar's right end shows the mark once waybar has read the item.
  const Rect bar{screen_width - 160, 0, 160, bar_height};
  const auto shot_file = home_.path() / "bar.png";
  std::optional<Shot> shot;
  ASSERT_TRUE(until([&] {
    shot = screenshot(bar, shot_file);
    return shot && count(*shot, mark_blue) >= 25 && count(*shot, mark_dark) >= 200;
  })) << "the bar does not show the tray picture: "
      << (shot ? count(*shot, mark_blue) : -1) << " blue and "
      << (shot ? count(*shot, mark_dark) : -1) << " dark pixels\n"
      << waybar_->log();
  // Where the mark is, to click its middle.
  int left = shot->width, right = -1, top = shot->height, bottom = -1;
  for (int y = 0; y < shot->height; ++y)
    for (int x = 0; x < shot->width; ++x)
      if (near(shot->at(x, y), mark_dark) || near(shot->at(x, y), mark_blue)) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  EXPECT_LE(right - left + 1, 26);
  EXPECT_LE(bottom - top + 1, 26);
  const int icon_x = bar.x + (left + right) / 2;
  const int icon_y = bar.y + (top + bottom) / 2;
  EXPECT_FALSE(app_window());

  click(icon_x, icon_y);
  std::optional<Json> window;
  ASSERT_TRUE(until([&] { return (window = app_window()) && (*window)["visible"] == true; }))
      << "the click did not open the window";
  // A native Wayland window: GTK did not fall back to X11 (there is no X server here at all).
  EXPECT_EQ((*window)["shell"], "xdg_shell");
  EXPECT_EQ((*window)["name"], "Corvane");

  // The page's dark background and its blue button: the page loaded in the window.
  // sway draws its own title bar above the window's content.
  const Json& r = (*window)["rect"];
  const Json& content = (*window)["window_rect"];
  EXPECT_EQ(content["width"], 380) << window->dump();
  EXPECT_EQ(content["height"], 560) << window->dump();
  const Rect area{int(r["x"]) + int(content["x"]), int(r["y"]) + int(content["y"]),
                  content["width"], content["height"]};
  EXPECT_TRUE(until([&] {
    const auto page = screenshot(area, home_.path() / "window.png");
    return page && count(*page, mark_dark) > area.width * area.height / 2 &&
           count(*page, mark_blue) > 500;
  })) << "the page did not show";

  click(icon_x, icon_y);
  EXPECT_TRUE(until([&] { return !app_window(); })) << "a second click did not hide the window";

  // A right click opens the menu that waybar draws from the item's dbusmenu: a light pop-up
  // beside the icon, over the bar's edge; its second entry is "Quit". Only what lies left of the
  // icon is looked at, away from the pointer's own picture.
  click(icon_x, icon_y, right_button);
  const Rect beside{icon_x - 400, 0, 400 - 12, 200};
  std::optional<Rect> menu;
  ASSERT_TRUE(until([&] {
    const auto shot = screenshot(beside, home_.path() / "menu.png");
    if (!shot)
      return false;
    int left = shot->width, right = -1, top = shot->height, bottom = -1;
    for (int y = 0; y < shot->height; ++y)
      for (int x = 0; x < shot->width; ++x)
        if (near(shot->at(x, y), menu_background)) {
          left = std::min(left, x);
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
    if (right - left < 40 || bottom - top < 30)
      return false;
    menu = Rect{beside.x + left, beside.y + top, right - left + 1, bottom - top + 1};
    return true;
  })) << "no menu beside the icon";
  EXPECT_FALSE(app_window());
  click(menu->x + menu->width / 2, menu->y + menu->height * 3 / 4);
  EXPECT_EQ(app.wait_for_exit(), 0);
}

} // namespace
