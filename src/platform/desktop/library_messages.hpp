#pragma once
// Standard error belongs to the program's own lines. GTK prints a few messages that are known to
// say nothing about the program's health; these are kept off it, and everything else GLib, GTK
// and WebKit log goes out as before.
#include <string_view>

namespace platform::desktop {

// Any thread. Whether a message of the log domain `domain` is one of the known harmless ones.
bool is_harmless_library_message(std::string_view domain, std::string_view message);

// Main thread, before GTK starts. Routes GLib's log output through a writer that drops the
// harmless messages and hands the rest to GLib's default writer. The first call installs it;
// later calls do nothing.
void drop_harmless_library_messages();

} // namespace platform::desktop
