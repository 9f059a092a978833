#pragma once
// Pointer and keyboard control through the desktop portal (org.freedesktop.portal.RemoteDesktop,
// with a ScreenCast monitor source for absolute pointer positions), for Wayland desktops that
// offer no virtual input devices to ordinary clients.
//
// The first call opens a session, which shows the desktop's consent dialog; the session is kept
// until the desktop closes it (the user stops sharing), and the next call after that asks again.
// Where the portal can keep the consent across runs (RemoteDesktop version 2 and later), its
// restore token is kept in a file of ours, readable by the user alone.
//
// Any thread may call; calls take turns.
#include "platform/portal/bus.hpp"
#include "platform/portal/layout_keys.hpp"
#include "platform/portal/options.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::portal {

enum class PointerButton { left, middle, right };

struct RemoteDesktopSettings {
  std::chrono::milliseconds consent_timeout = default_consent_timeout;
  // Where the restore token lives; empty keeps none.
  std::filesystem::path token_file;
};

class RemoteDesktopPortal {
public:
  explicit RemoteDesktopPortal(RemoteDesktopSettings settings);
  ~RemoteDesktopPortal();
  RemoteDesktopPortal(const RemoteDesktopPortal&) = delete;
  RemoteDesktopPortal& operator=(const RemoteDesktopPortal&) = delete;

  // Makes sure a session with pointer and keyboard runs, asking the desktop when none does.
  Result<void> open();
  // Moves the pointer to (x, y) in the desktop's logical coordinates; a point outside every shared
  // display goes to the nearest point of the first one.
  Result<void> move_pointer(std::int32_t x, std::int32_t y);
  // Presses and releases the button.
  Result<void> click(PointerButton button);
  // Types UTF-8 text, one keysym per character. When the compositor's keymap can be read (on
  // our own Wayland connection), text with a character its layout cannot type is refused before
  // anything is typed; without one (no Wayland display) the text is sent unchecked.
  Result<void> type_text(std::string_view text);

  // The session's object path while one runs (for tests).
  std::optional<std::string> session_path();

private:
  struct Stream {
    std::uint32_t node;
    std::int32_t x, y, width, height;
  };
  struct Session {
    std::string path;
    guint closed_subscription = 0;
    std::shared_ptr<bool> closed = std::make_shared<bool>(false);
    std::vector<Stream> streams;
    bool keyboard_used = false;
    bool pointer_used = false;
  };

  Result<void> open_locked();
  Result<void> start_session(Clock::time_point deadline);
  void end_session();
  Result<void> notify(const char* method, GVariant* arguments);
  Result<void> key(std::uint32_t keysym);
  // Before the session's first pointer event: makes the seat gain a pointer where it has none,
  // and answers whether it did.
  Result<bool> prepare_pointer();
  // A pointer motion by nothing.
  Result<void> nudge_pointer();
  // The keys of the compositor's layout, when its keymap can be read.
  Result<std::optional<LayoutKeys>> layout_keys();

  RemoteDesktopSettings settings_;
  std::mutex mutex_;
  std::optional<PortalBus> bus_;
  std::optional<Session> session_;
};

// profile folder / ".corvane" / "remote-desktop.token" (the current folder without a profile).
std::filesystem::path remote_desktop_token_path();

// The process's session, kept for the program's life so that the user consents once per run.
RemoteDesktopPortal& shared_remote_desktop();

} // namespace platform::portal
