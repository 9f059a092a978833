/*
 * Sets up the benchmark's screens on an X11 or sway session. open() first writes GTK settings and
 * points XDG_CONFIG_HOME at them, then picks the desktop from SWAYSOCK, so every program started
 * later inherits the quiet GTK settings. X11Desktop paints the root window itself and counts
 * mapped top-level windows with XQueryTree. SwayDesktop drives sway through swaymsg: it writes the
 * background photo to a PNG file and registers for_window rules before starting the programs, so
 * that each window floats where the X11 layout puts it. Both desktops start programs through
 * Children, which terminates them when the desktop is destroyed.
 */
#include "bench_desktop.hpp"

#include "platform/image/png.hpp"
#include "support/scratch_dir.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace bench {
namespace {

// The desktop's windows: a widget window from GTK's own demo and two terminals, one with a long
// text and one with a coloured file listing, sized in character cells.
constexpr const char* text_terminal = "corvane-bench-text";
// Used as each xterm's -name, which sets its X class-hint resource name on X11 and its instance in
// sway's criteria, so both desktops can find these windows.
constexpr const char* listing_terminal = "corvane-bench-listing";

std::vector<std::string> terminal_command(const char* name, const char* cells, int x, int y,
                                          const char* shell_command, bool dark) {
  // The geometry is cells plus a position, e.g. "74x42+1330+30" for the text terminal on X11.
  std::vector<std::string> command = {
      "xterm", "-name",     name,
      "-fa",   "Monospace", "-fs",
      "10",    "-geometry", std::string(cells) + "+" + std::to_string(x) + "+" + std::to_string(y)};
  if (dark)
    command.insert(command.end(), {"-bg", "#1e1e1e", "-fg", "#d0d0d0"});
  // The exec'd sleep keeps each terminal open after head or ls has finished, so its window and
  // text stay on screen.
  command.insert(command.end(),
                 {"-e", "sh", "-c", std::string(shell_command) + "; exec sleep infinity"});
  return command;
}

const char* text_shown = "head -n 41 /usr/share/common-licenses/GPL-3";
const char* listing_shown =
    "ls -l --color=always /usr/share/common-licenses /usr/share/fonts/truetype/dejavu";

// Polls every 20 ms for up to 30 seconds and returns false once the deadline has passed without
// the condition holding.
bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Children {
public:
  // All children get SIGTERM before any is waited for, so they end side by side rather than one
  // after another.
  ~Children() {
    for (pid_t pid : pids_)
      kill(pid, SIGTERM);
    for (pid_t pid : pids_)
      waitpid(pid, nullptr, 0);
  }

  // The argv pointers point into the command's strings, which outlive the posix_spawnp call.
  // posix_spawnp searches PATH, and the child inherits this process's environment, including
  // XDG_CONFIG_HOME. A pid is kept only when the spawn succeeded.
  void start(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& part : command)
      argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + command.front());
    pids_.push_back(pid);
  }

private:
  std::vector<pid_t> pids_;
};

// GTK draws no animation and no blinking cursor, so that the screen stays still between the
// screenshots that are compared.
void quiet_gtk(const std::filesystem::path& config_home) {
  std::filesystem::create_directories(config_home / "gtk-3.0");
  std::ofstream(config_home / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-enable-animations=false\ngtk-cursor-blink=false\n";
  // Set in this process's own environment, so it reaches only the programs started after this
  // call.
  setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
}

class X11Desktop final : public BenchDesktop {
public:
  // Every other member uses display_, so construction fails outright without a display.
  X11Desktop() : display_(XOpenDisplay(nullptr)) {
    if (!display_)
      throw std::runtime_error("no X display");
  }
  ~X11Desktop() override { XCloseDisplay(display_); }

  void show_background(const platform::RgbaImage& photo) override {
    const int screen = DefaultScreen(display_);
    const Window root = RootWindow(display_, screen);
    // XDestroyImage below frees this buffer together with the image.
    auto* data = static_cast<char*>(std::malloc(photo.pixels.size()));
    XImage* image =
        XCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen),
                     ZPixmap, 0, data, photo.width, photo.height, 32, 0);
    for (std::uint32_t y = 0; y < photo.height; ++y)
      for (std::uint32_t x = 0; x < photo.width; ++x) {
        const std::uint8_t* p = &photo.pixels[(std::size_t{y} * photo.width + x) * 4];
        // Packs the RGBA bytes into a 0xRRGGBB pixel value and drops alpha, e.g. (62, 112, 190)
        // becomes 0x3e70be.
        XPutPixel(image, static_cast<int>(x), static_cast<int>(y),
                  std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
      }
    const Pixmap pixmap = XCreatePixmap(display_, root, photo.width, photo.height,
                                        static_cast<unsigned>(DefaultDepth(display_, screen)));
    GC gc = XCreateGC(display_, pixmap, 0, nullptr);
    XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, photo.width, photo.height);
    XFreeGC(display_, gc);
    XDestroyImage(image);
    // The root window keeps the pixmap as its background, so it can be freed at once. XClearWindow
    // repaints with it, and XSync makes sure the server has done so before returning.
    XSetWindowBackgroundPixmap(display_, root, pixmap);
    XFreePixmap(display_, pixmap);
    XClearWindow(display_, root);
    XSync(display_, False);
  }

  void show_flat_background() override {
    const Window root = DefaultRootWindow(display_);
    // The same colour that SwayDesktop sets, so the flat screens match across sessions.
    XSetWindowBackground(display_, root, 0x3b4252);
    XClearWindow(display_, root);
    XSync(display_, False);
  }

  void open_windows() override {
    // The terminals come second, so that they are in front.
    children_.start({"gtk3-widget-factory"});
    // Without a window manager, a window mapped later is stacked on top. Waiting for the widget
    // window before starting the terminals keeps the terminals in front.
    if (!wait_until([this] { return shown_windows() == 1; }))
      throw std::runtime_error("the widget window does not show");
    children_.start(terminal_command(text_terminal, "74x42", 1330, 30, text_shown, false));
    children_.start(terminal_command(listing_terminal, "100x14", 40, 770, listing_shown, true));
    if (!wait_until([this] { return shown_windows() == 3; }))
      throw std::runtime_error("the terminals do not show");
  }

  std::string session_name() const override { return "X11 (Xvfb)"; }
  std::vector<std::string> reference_command(const std::string& file) const override {
    return {"scrot", "--overwrite", file};
  }

private:
  // Top-level windows of the three programs that are mapped and viewable.
  int shown_windows() {
    // Only the root's direct children are checked, which are the top-level windows when no window
    // manager reparents them.
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                    &count))
      return 0;
    int shown = 0;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      XClassHint hint{};
      if (!XGetWindowAttributes(display_, children[i], &attributes) ||
          attributes.map_state != IsViewable || !XGetClassHint(display_, children[i], &hint))
        continue;
      const std::string name = hint.res_name ? hint.res_name : "";
      // Matches the resource name only, so each of the three programs counts once for each
      // viewable window it has.
      shown += name == text_terminal || name == listing_terminal || name == "gtk3-widget-factory";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    XFree(children);
    return shown;
  }

  ::Display* display_;
  // Declared after display_, so it is destroyed first: the programs are terminated before the
  // display is closed.
  Children children_;
};

// Reads the command's whole standard output. A non-zero exit status throws, so a failed swaymsg
// command stops the benchmark.
std::string output_of(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  if (pclose(pipe) != 0)
    throw std::runtime_error(command + " failed");
  return output;
}

void count_visible_views(const nlohmann::json& node, int& count) {
  // Wayland views carry app_id and Xwayland views carry window_properties, so both kinds are
  // counted. Containers are only walked through.
  if ((node.contains("app_id") || node.contains("window_properties")) &&
      node.value("visible", false))
    ++count;
  // Tiled and floating children are walked alike, because the windows float once the for_window
  // rules apply.
  for (const char* list : {"nodes", "floating_nodes"})
    if (node.contains(list))
      for (const auto& child : node[list])
        count_visible_views(child, count);
}

class SwayDesktop final : public BenchDesktop {
public:
  SwayDesktop() {
    // Only the first output is used; at(0) throws when sway reports none.
    const auto outputs = nlohmann::json::parse(output_of("swaymsg -r -t get_outputs"));
    const auto& first = outputs.at(0);
    scale_ = first.at("scale").get<double>();
    logical_width_ = first.at("rect").at("width").get<int>();
    logical_height_ = first.at("rect").at("height").get<int>();
  }

  void show_background(const platform::RgbaImage& photo) override {
    const auto png = platform::image::encode_png_rgba(photo.pixels, photo.width, photo.height);
    std::ofstream(background_file_, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.value().data()),
               static_cast<std::streamsize>(png.value().size()));
    swaymsg("output * bg " + background_file_.string() + " fill");
  }

  void show_flat_background() override { swaymsg("output * bg #3b4252 solid_color"); }

  void open_windows() override {
    // Placed where the X11 screen has them, scaled to the output's logical size.
    const auto at = [this](int x, int y) {
      // Maps positions on the 1920x1080 X11 layout onto the output's logical size with integer
      // division. For example, on a 1280x720 output, (1330, 30) becomes (886, 20).
      return " \"floating enable, move position " + std::to_string(x * logical_width_ / 1920) +
             " " + std::to_string(y * logical_height_ / 1080) + "\"";
    };
    // The rules must exist before the programs start so that they apply when each window first
    // appears. The GTK window is matched by app_id and the xterms by instance.
    swaymsg("for_window [app_id=\"gtk3-widget-factory\"]" + at(0, 0));
    swaymsg(std::string("for_window [instance=\"") + text_terminal + "\"]" + at(1330, 30));
    swaymsg(std::string("for_window [instance=\"") + listing_terminal + "\"]" + at(40, 770));
    const auto shown = [](int wanted) {
      return wait_until([wanted] {
        int count = 0;
        count_visible_views(nlohmann::json::parse(output_of("swaymsg -r -t get_tree")), count);
        return count == wanted;
      });
    };
    children_.start({"gtk3-widget-factory"});
    if (!shown(1))
      throw std::runtime_error("the widget window does not show");
    // The position given here is a placeholder, because the for_window rule moves the window.
    children_.start(terminal_command(text_terminal, "74x42", 0, 0, text_shown, false));
    children_.start(terminal_command(listing_terminal, "100x14", 0, 0, listing_shown, true));
    if (!shown(3))
      throw std::runtime_error("the terminals do not show");
  }

  std::string session_name() const override {
    char scale[16];
    // %g prints a scale of 2 as "2" and a scale of 1.5 as "1.5".
    std::snprintf(scale, sizeof scale, "%g", scale_);
    return std::string("sway, scale ") + scale;
  }
  std::vector<std::string> reference_command(const std::string& file) const override {
    return {"grim", file};
  }

private:
  // The command is wrapped in single quotes so that the shell passes it to swaymsg as one
  // argument, double quotes included; -q drops swaymsg's reply.
  static void swaymsg(const std::string& command) { output_of("swaymsg -q '" + command + "'"); }

  double scale_ = 1;
  int logical_width_ = 1920;
  int logical_height_ = 1080;
  // Declared before background_file_, whose initializer reads scratch_.path().
  test_support::ScratchDir scratch_{"corvane-bench-background"};
  std::filesystem::path background_file_ = scratch_.path() / "photo.png";
  Children children_;
};

} // namespace

std::unique_ptr<BenchDesktop> BenchDesktop::open() {
  // Removed at exit, after the programs that read it have ended.
  static const test_support::ScratchDir config_home("corvane-bench-config");
  // Must run before a desktop is constructed, because both desktops start programs that read the
  // settings file.
  quiet_gtk(config_home.path());
  if (std::getenv("SWAYSOCK"))
    return std::make_unique<SwayDesktop>();
  return std::make_unique<X11Desktop>();
}

} // namespace bench
