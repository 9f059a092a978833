#include "platform/portal/remote_desktop.hpp"

#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/protect.hpp"
#include "platform/utf8.hpp"
#include "platform/wayland/seat_keymap.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

namespace platform::portal {
namespace {

constexpr const char* remote_desktop_interface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* screencast_interface = "org.freedesktop.portal.ScreenCast";
constexpr const char* session_interface = "org.freedesktop.portal.Session";

constexpr std::uint32_t device_keyboard = 1;
constexpr std::uint32_t device_pointer = 2;
constexpr std::uint32_t source_monitor = 1;
constexpr std::uint32_t persist_until_revoked = 2;
// How long the seat's keyboard or pointer may take to appear after the session's first key or
// pointer event.
constexpr std::chrono::milliseconds device_setup_time{1000};
// Applications take a pointer the seat gains once they have read the seat's news, and see pointer
// events only from then on; nothing tells when they have. The first pointer event on a new
// pointer is therefore repeated (or the pointer nudged in place before a click) after these
// pauses, once per session and only where the seat had no pointer before.
constexpr std::chrono::milliseconds new_pointer_pauses[] = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(300), std::chrono::milliseconds(600)};

// Linux input event codes of the buttons (linux/input-event-codes.h).
constexpr std::int32_t btn_left = 0x110;
constexpr std::int32_t btn_right = 0x111;
constexpr std::int32_t btn_middle = 0x112;

// The portal's answers in its own terms: how the interaction ended, not who ended it.
const std::string cancelled = "desktop control: the desktop portal cancelled the request to "
                              "control the pointer and keyboard";
const std::string failed_to_start = "desktop control: the desktop portal failed to start control "
                                    "of the pointer and keyboard";
const std::string no_devices = "desktop control: the desktop shared the screen but not the pointer "
                               "and keyboard (allow remote interaction when it asks)";

std::string no_answer(std::chrono::milliseconds timeout) {
  return "desktop control: the desktop did not answer the request to control the pointer and "
         "keyboard within " +
         std::to_string((timeout.count() + 999) / 1000) + " s";
}

// GDBus may still run a queued callback after the subscription ends, so the callback owns a
// share of the flag.
using SharedFlag = std::shared_ptr<bool>;

void on_session_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, gpointer data) {
  **static_cast<SharedFlag*>(data) = true;
}

// Options with a fresh handle_token, to which a caller adds its own entries.
struct Options {
  explicit Options(PortalBus& bus) : token(bus.new_token()) {
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    add("handle_token", g_variant_new_string(token.c_str()));
  }
  void add(const char* key, GVariant* value) {
    g_variant_builder_add(&builder, "{sv}", key, value);
  }

  std::string token;
  GVariantBuilder builder;
};

std::optional<std::string> read_token(const std::filesystem::path& file) {
  if (file.empty())
    return std::nullopt;
  auto text = read_whole_file(file, 4096);
  if (!text || text.value().empty())
    return std::nullopt;
  std::string token = std::move(text).value();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r'))
    token.pop_back();
  if (token.empty() || !g_utf8_validate(token.data(), static_cast<gssize>(token.size()), nullptr))
    return std::nullopt;
  return token;
}

// Replaces the file as a whole, readable by the user alone. A token that cannot be kept only
// means the next run asks again, so failures are not reported.
void write_token(const std::filesystem::path& file, const std::string& token) {
  if (file.empty() || !create_private_folders(file.parent_path()))
    return;
  std::string temp_name = file.string() + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!fd)
    return;
  const bool written =
      ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), token + "\n") && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!written || ::rename(temp_name.c_str(), file.c_str()) != 0)
    ::unlink(temp_name.c_str());
}

std::string session_handle_of(GVariant* results) {
  GVariantPtr value(g_variant_lookup_value(results, "session_handle", nullptr));
  if (!value)
    return {};
  // The interface says a string; some portals send an object path.
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(value.get(), nullptr);
  return {};
}

std::int64_t distance_outside(std::int64_t value, std::int64_t start, std::int64_t length) {
  if (value < start)
    return start - value;
  if (value >= start + length)
    return value - (start + length - 1);
  return 0;
}

} // namespace

RemoteDesktopPortal::RemoteDesktopPortal(RemoteDesktopSettings settings)
    : settings_(std::move(settings)) {}

RemoteDesktopPortal::~RemoteDesktopPortal() {
  std::lock_guard lock(mutex_);
  if (bus_) {
    ContextScope scope(*bus_);
    end_session();
  }
}

Result<void> RemoteDesktopPortal::open() {
  std::lock_guard lock(mutex_);
  return open_locked();
}

std::optional<std::string> RemoteDesktopPortal::session_path() {
  std::lock_guard lock(mutex_);
  if (!bus_ || !session_)
    return std::nullopt;
  ContextScope scope(*bus_);
  bus_->dispatch_pending();
  if (*session_->closed)
    return std::nullopt;
  return session_->path;
}

Result<void> RemoteDesktopPortal::open_locked() {
  // The session ended with the bus it was made on.
  if (auto renewed = renew(bus_, [this] { session_.reset(); }); !renewed)
    return Err{"desktop control: " + renewed.error()};
  ContextScope scope(*bus_);
  if (session_) {
    // A Closed signal the portal sent before this call is in our context once the portal has
    // answered a call made after it.
    (void)bus_->call("org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr);
    bus_->dispatch_pending();
    if (!*session_->closed)
      return {};
  }
  end_session();
  return start_session(Clock::now() + settings_.consent_timeout);
}

Result<void> RemoteDesktopPortal::start_session(Clock::time_point deadline) {
  PortalBus& bus = *bus_;
  GVariantPtr version = bus.property(remote_desktop_interface, "version");
  const bool can_persist = version && g_variant_is_of_type(version.get(), G_VARIANT_TYPE_UINT32) &&
                           g_variant_get_uint32(version.get()) >= 2;

  const auto failed = [&](const std::string& text) -> Result<void> {
    end_session();
    return Err{text};
  };
  // The portal that answered, whose signals alone speak for the session.
  std::string portal;
  // Runs one step that answers through a Request; anything but a grant ends the session.
  const auto step = [&](const char* interface, const char* method, GVariant* arguments,
                        const std::string& token) -> Result<GVariantPtr> {
    auto outcome = request(bus, interface, method, arguments, token, deadline);
    if (!outcome)
      return Err{"desktop control: " + outcome.error()};
    portal = outcome.value().portal;
    switch (outcome.value().answer) {
    case Answer::granted:
      return std::move(outcome.value().results);
    case Answer::cancelled:
      return Err{cancelled};
    case Answer::failed:
      return Err{failed_to_start};
    case Answer::no_answer:
      break;
    }
    return Err{no_answer(settings_.consent_timeout)};
  };

  Options create(bus);
  const std::string session_token = bus.new_token();
  create.add("session_handle_token", g_variant_new_string(session_token.c_str()));
  auto created = step(remote_desktop_interface, "CreateSession",
                      g_variant_new("(a{sv})", &create.builder), create.token);
  if (!created)
    return failed(created.error());
  std::string path = session_handle_of(created.value().get());
  if (path.empty() || !g_variant_is_object_path(path.c_str()))
    return failed("desktop control: the desktop portal answered without a session");
  session_ = Session{};
  session_->path = path;
  session_->closed_subscription = g_dbus_connection_signal_subscribe(
      bus.connection(), portal.c_str(), session_interface, "Closed", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_session_closed, new SharedFlag(session_->closed),
      [](gpointer data) { delete static_cast<SharedFlag*>(data); });

  Options devices(bus);
  devices.add("types", g_variant_new_uint32(device_keyboard | device_pointer));
  if (can_persist) {
    devices.add("persist_mode", g_variant_new_uint32(persist_until_revoked));
    if (auto token = read_token(settings_.token_file))
      devices.add("restore_token", g_variant_new_string(token->c_str()));
  }
  auto selected = step(remote_desktop_interface, "SelectDevices",
                       g_variant_new("(oa{sv})", path.c_str(), &devices.builder), devices.token);
  if (!selected)
    return failed(selected.error());

  // A monitor stream gives the pointer a place: absolute motion is relative to a stream.
  Options sources(bus);
  sources.add("types", g_variant_new_uint32(source_monitor));
  sources.add("multiple", g_variant_new_boolean(FALSE));
  auto sourced = step(screencast_interface, "SelectSources",
                      g_variant_new("(oa{sv})", path.c_str(), &sources.builder), sources.token);
  if (!sourced)
    return failed(sourced.error());

  Options start(bus);
  auto started = step(remote_desktop_interface, "Start",
                      g_variant_new("(osa{sv})", path.c_str(), "", &start.builder), start.token);
  if (!started)
    return failed(started.error());
  GVariant* results = started.value().get();

  guint32 granted = 0;
  g_variant_lookup(results, "devices", "u", &granted);
  if ((granted & (device_keyboard | device_pointer)) != (device_keyboard | device_pointer))
    return failed(no_devices);

  GVariantIter* streams = nullptr;
  if (g_variant_lookup(results, "streams", "a(ua{sv})", &streams)) {
    guint32 node = 0;
    GVariant* properties = nullptr;
    while (g_variant_iter_loop(streams, "(u@a{sv})", &node, &properties)) {
      Stream stream{node, 0, 0, 0, 0};
      g_variant_lookup(properties, "position", "(ii)", &stream.x, &stream.y);
      g_variant_lookup(properties, "size", "(ii)", &stream.width, &stream.height);
      session_->streams.push_back(stream);
    }
    g_variant_iter_free(streams);
  }

  const gchar* restore_token = nullptr;
  if (can_persist && g_variant_lookup(results, "restore_token", "&s", &restore_token))
    write_token(settings_.token_file, restore_token);
  return {};
}

void RemoteDesktopPortal::end_session() {
  if (!session_)
    return;
  g_dbus_connection_signal_unsubscribe(bus_->connection(), session_->closed_subscription);
  if (!*session_->closed) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_->connection(), portal_name, session_->path.c_str(), session_interface, "Close",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply)
      g_variant_unref(reply);
    if (error)
      g_error_free(error);
  }
  session_.reset();
}

Result<void> RemoteDesktopPortal::notify(const char* method, GVariant* arguments) {
  auto sent = bus_->call(remote_desktop_interface, method, arguments, nullptr);
  if (sent)
    return {};
  // The session is gone or broken; the next call starts a new one.
  ContextScope scope(*bus_);
  end_session();
  return Err{"desktop control: " + sent.error()};
}

Result<bool> RemoteDesktopPortal::prepare_pointer() {
  if (session_->pointer_used)
    return false;
  session_->pointer_used = true;
  // GNOME creates the session's virtual pointer at its first event. A seat that had no pointer
  // before (no mouse attached) gains one a moment later, and until then clients see no pointer
  // events. A motion by nothing creates the device; the seat's new pointer tells when it is in
  // place.
  auto has_pointer = wayland::seat_has_pointer(std::chrono::milliseconds(0));
  if (!has_pointer || has_pointer.value())
    return false; // no Wayland display to watch, or a pointer already there
  TRY(nudge_pointer());
  (void)wayland::seat_has_pointer(device_setup_time);
  return true;
}

Result<void> RemoteDesktopPortal::nudge_pointer() {
  return notify("NotifyPointerMotion",
                g_variant_new("(oa{sv}dd)", session_->path.c_str(), nullptr, 0.0, 0.0));
}

Result<void> RemoteDesktopPortal::move_pointer(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  TRY(open_locked());
  const bool new_pointer = TRY(prepare_pointer());
  const auto& streams = session_->streams;
  if (streams.empty())
    return Err{"desktop control: the desktop shared no display to place the pointer on"};
  // The stream that holds the point, else the first one, with the point moved inside it.
  const Stream* target = &streams.front();
  for (const auto& stream : streams)
    if (distance_outside(x, stream.x, stream.width) == 0 &&
        distance_outside(y, stream.y, stream.height) == 0) {
      target = &stream;
      break;
    }
  const double local_x =
      std::clamp<std::int64_t>(std::int64_t{x} - target->x, 0, std::max(target->width - 1, 0));
  const double local_y =
      std::clamp<std::int64_t>(std::int64_t{y} - target->y, 0, std::max(target->height - 1, 0));
  const auto move = [&] {
    return notify("NotifyPointerMotionAbsolute",
                  g_variant_new("(oa{sv}udd)", session_->path.c_str(), nullptr, target->node,
                                local_x, local_y));
  };
  TRY(move());
  // Moving to where the pointer already is changes nothing, so the first move on a new pointer
  // goes again for the applications that took the pointer late.
  if (new_pointer) {
    for (const auto pause : new_pointer_pauses) {
      std::this_thread::sleep_for(pause);
      TRY(move());
    }
  }
  return {};
}

Result<void> RemoteDesktopPortal::click(PointerButton button) {
  std::lock_guard lock(mutex_);
  TRY(open_locked());
  // A click on a new pointer waits until the applications that took the pointer late have seen
  // it come in, which a motion by nothing shows them.
  if (TRY(prepare_pointer())) {
    for (const auto pause : new_pointer_pauses) {
      std::this_thread::sleep_for(pause);
      TRY(nudge_pointer());
    }
  }
  const std::int32_t code = button == PointerButton::right    ? btn_right
                            : button == PointerButton::middle ? btn_middle
                                                              : btn_left;
  for (const std::uint32_t state : {1u, 0u}) {
    TRY(notify("NotifyPointerButton",
               g_variant_new("(oa{sv}iu)", session_->path.c_str(), nullptr, code, state)));
  }
  return {};
}

Result<void> RemoteDesktopPortal::key(std::uint32_t keysym) {
  for (const std::uint32_t state : {1u, 0u}) {
    TRY(notify("NotifyKeyboardKeysym", g_variant_new("(oa{sv}iu)", session_->path.c_str(), nullptr,
                                                     static_cast<std::int32_t>(keysym), state)));
  }
  return {};
}

Result<std::optional<LayoutKeys>> RemoteDesktopPortal::layout_keys() {
  auto keymap = wayland::seat_keymap(std::chrono::milliseconds(0));
  if (!keymap)
    return std::optional<LayoutKeys>(); // no Wayland display or seat: nothing to check against
  if (!keymap.value() && !session_->keyboard_used) {
    // GNOME without input devices gives its seat a keyboard only once the session's virtual
    // keyboard has sent a key: a Shift tap, which types nothing, makes it appear.
    session_->keyboard_used = true;
    TRY(key(XKB_KEY_Shift_L));
    keymap = wayland::seat_keymap(device_setup_time);
  }
  if (!keymap || !keymap.value())
    return std::optional<LayoutKeys>();
  // The layout in effect reaches only the client with the keyboard focus; the first is the one
  // GNOME uses until the user switches input sources.
  return std::optional<LayoutKeys>(std::in_place, keymap.value().get(), 0);
}

Result<void> RemoteDesktopPortal::type_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  TRY(open_locked());
  const std::u32string characters = utf8_code_points(text);
  std::vector<std::uint32_t> keysyms;
  keysyms.reserve(characters.size());
  for (const char32_t character : characters) {
    // Line ends are the Return key; xkbcommon would give the Linefeed keysym, which no layout
    // has.
    const std::uint32_t keysym = character == U'\n' || character == U'\r'
                                     ? XKB_KEY_Return
                                     : xkb_utf32_to_keysym(static_cast<std::uint32_t>(character));
    if (keysym == XKB_KEY_NoSymbol) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(character));
      return Err{std::string("desktop control: no key can type the character ") + code};
    }
    keysyms.push_back(keysym);
  }
  // The compositor drops what its layout has no key for and still answers success, so the whole
  // text is checked before any of it is typed.
  if (keysyms.empty())
    return {};
  const auto layout = TRY(layout_keys());
  if (layout) {
    for (std::size_t i = 0; i < keysyms.size(); ++i) {
      keysyms[i] = layout->typable_keysym(characters[i], keysyms[i]);
      if (keysyms[i] == XKB_KEY_NoSymbol) {
        char utf8[8] = {};
        g_unichar_to_utf8(static_cast<gunichar>(characters[i]), utf8);
        return Err{std::string("keyboard: the desktop's keyboard layout has no key for \"") + utf8 +
                   "\""};
      }
    }
  }
  session_->keyboard_used = true;
  // One key event at a time, each answered before the next is sent: the portal handles each call
  // on a thread of its own (xdg-desktop-portal authorizes every call there), so calls in flight
  // together reach the desktop in any order and scramble the text.
  for (const std::uint32_t keysym : keysyms)
    TRY(key(keysym));
  return {};
}

std::filesystem::path remote_desktop_token_path() {
  return profile_folder().value_or(".") / ".corvane" / "remote-desktop.token";
}

RemoteDesktopPortal& shared_remote_desktop() {
  static RemoteDesktopPortal portal(
      RemoteDesktopSettings{.token_file = remote_desktop_token_path()});
  return portal;
}

} // namespace platform::portal
