#pragma once
// Which windowing system serves the session this process runs in: the one decision behind every
// desktop facility's choice of backends. The tray asks GDK instead which display the process's
// windows are on (desktop/tray.cpp), which differs only where GDK_BACKEND=x11 puts them on
// Xwayland.
namespace platform {

enum class SessionKind { x11, wayland };

// Wayland when the environment names a Wayland display that can be opened, as the toolkit decides,
// or the one this process last had a connection to: a session whose compositor has gone stays a
// Wayland one, so that its calls say the compositor was lost instead of turning to an X server
// (Xwayland's root window shows none of the desktop), and the next call after the compositor is
// back connects again. X11 otherwise. Looked at anew on every call; any thread may call.
SessionKind session_kind();

} // namespace platform
