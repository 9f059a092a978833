#pragma once
// One connection to the X server, owned by one thread at a time. Protocol errors on it are
// collected instead of ending the process, so each operation can report its own failure. Losing
// the server does not end the process either: the connection is marked broken, every later
// request on it fails, and the owner opens a new one.
//
// The process must have called XInitThreads() before the first connection is opened.
#include "platform/result.hpp"

#include <X11/Xlib.h>
#include <memory>
#include <string>
#include <string_view>

namespace platform::x11 {

class Connection {
public:
  // Opens the display named by $DISPLAY. Fails with "cannot open display NAME".
  static Result<Connection> open();

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  ::Display* get() const { return display_.get(); }
  std::string name() const;

  // True once the link to the server has failed; nothing sent on it arrives any more.
  bool broken() const;

  // Waits until the server has handled every request sent so far. When one of them failed, the
  // first such failure since the last check is reported as "`what` failed: X error text"; a lost
  // server as "`what` failed: the connection to the X server was lost".
  Result<void> check(std::string_view what);

private:
  struct Close {
    void operator()(::Display* display) const;
  };
  explicit Connection(::Display* display) : display_(display) {}

  std::unique_ptr<::Display, Close> display_;
};

} // namespace platform::x11
