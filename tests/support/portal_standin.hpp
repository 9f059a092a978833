#pragma once
// A stand-in of the desktop portal (org.freedesktop.portal.Desktop) on a private session bus, for
// what a real desktop cannot be made to do on demand: refuse, stay silent, keep consent across
// runs, close a session. It runs on a thread of its own with its own GLib main context and
// answers the Screenshot, RemoteDesktop and ScreenCast calls as the test scripts it, recording
// what arrives. Like xdg-desktop-portal, it takes each Notify call on a thread of its own, so that
// calls in flight together are handled in any order.
#include "support/scratch_dir.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <gio/gio.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace portal_test {

// A session bus of our own (dbus-daemon with no activatable services) that this process uses as
// its session bus (DBUS_SESSION_BUS_ADDRESS) while the object lives.
class PrivateSessionBus {
public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

private:
  test_support::ScratchDir folder_{"portal-bus"};
  int pid_ = -1;
  std::string address_;
  std::optional<std::string> previous_address_;
};

// How the stand-in answers a request: a Response code (0 granted, 1 cancelled, 2 other), or none.
// A held answer waits until the test releases it.
struct Reply {
  std::optional<std::uint32_t> code = 0;
  bool held = false;
};

struct Stream {
  std::uint32_t node;
  std::int32_t x, y, width, height;
};

class PortalStandin {
public:
  struct Script {
    std::uint32_t remote_desktop_version = 1;
    Reply screenshot;
    std::string screenshot_uri; // the picture the Screenshot answer points to
    Reply start;
    std::uint32_t devices = 3; // what Start grants: keyboard 1 | pointer 2
    std::vector<Stream> streams{{42, 0, 0, 1920, 1080}};
    bool offers_screenshot = true; // whether the Screenshot interface is there at all
    // The NotifyKeyboardKeysym call (counted from 1) that is answered with an error.
    std::optional<std::size_t> failing_key_call;
  };

  // A Request or Session object as the stand-in made it, and who it is for.
  struct Handle {
    std::string caller; // the client's unique bus name
    std::string path;
  };

  explicit PortalStandin(Script script);
  ~PortalStandin();
  PortalStandin(const PortalStandin&) = delete;
  PortalStandin& operator=(const PortalStandin&) = delete;

  // What arrived, one line per call: "CreateSession", "SelectDevices persist_mode=2
  // restore_token=T", "SelectSources types=1", "Start", "Screenshot interactive=false",
  // "Request.Close", "Session.Close", "Motion node=42 x=.. y=..", "Button 272 1", "Keysym 97 1".
  std::vector<std::string> calls();
  // Waits until a call line starting with `prefix` has arrived.
  bool wait_for_call(const std::string& prefix,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Ends the last session as the desktop would when the user stops sharing.
  void close_session_from_desktop();
  // Sends the held answers.
  void release_held_answers();
  Handle last_request();
  Handle last_session();

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Another program on the session bus, which may send the portal's signals as if it were the
// portal.
class BusPeer {
public:
  BusPeer();
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // Sends the signal both to `destination` alone and to everyone, and returns once the bus has
  // passed both on.
  void send_signal(const std::string& destination, const std::string& path, const char* interface,
                   const char* name, GVariant* parameters);

private:
  GDBusConnection* connection_;
};

// A process that owns the portal's name and never answers, until it hangs up.
class SilentPortal {
public:
  SilentPortal();
  ~SilentPortal();
  SilentPortal(const SilentPortal&) = delete;
  SilentPortal& operator=(const SilentPortal&) = delete;

  // Waits until a method call has arrived.
  bool wait_for_call(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Leaves the bus, which answers the waiting callers that no reply will come.
  void hang_up();

private:
  struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
  };
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  GDBusConnection* connection_;
};

} // namespace portal_test
