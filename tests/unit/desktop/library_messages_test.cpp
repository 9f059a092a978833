// Which library messages stay off standard error, and that everything else still reaches it.
#include "platform/desktop/library_messages.hpp"

#include <cstdio>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using platform::desktop::drop_harmless_library_messages;
using platform::desktop::is_harmless_library_message;

// The full text of the one message the filter drops. Cases below vary its domain, append text or
// truncate it, to show that both the domain and the message must match exactly.
const std::string thaw_assertion = "gdk_window_thaw_toplevel_updates: assertion "
                                   "'window->update_and_descendants_freeze_count > 0' failed";

TEST(LibraryMessages, OnlyTheKnownMessagesOfTheirDomainAreHarmless) {
  struct Case {
    std::string domain;
    std::string message;
    bool harmless;
  };
  const std::vector<Case> cases = {
      {"Gdk", thaw_assertion, true},
      {"Gtk", thaw_assertion, false},
      {"", thaw_assertion, false},
      {"Gdk", thaw_assertion + " again", false},
      {"Gdk", thaw_assertion.substr(0, 40), false},
      {"Gdk", "gdk_window_freeze_toplevel_updates: assertion 'GDK_IS_WINDOW (window)' failed",
       false},
      {"Gtk", "gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed", false},
      {"", "Disabled hardware acceleration because GTK failed to initialize GL: no GL.", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_harmless_library_message(c.domain, c.message), c.harmless)
        << c.domain << ": " << c.message;
}

// What GLib writes to standard error while `log` runs.
template <class F> std::string standard_error_of(F log) {
  // mkstemp replaces the trailing X characters in place, so the array must be writable. Afterwards
  // path names the created file, which unlink removes at the end.
  char path[] = "/tmp/corvane-stderr-XXXXXX";
  const int file = mkstemp(path);
  // Flushing before the swap keeps earlier buffered output out of the capture. The flush after log
  // pushes stdio-buffered text into the file before the original descriptor, kept in saved, is
  // restored.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  log();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  // The offset sits at the end of what was written, so the file is rewound before it is read back
  // in 4096-byte pieces.
  lseek(file, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = read(file, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(file);
  unlink(path);
  return text;
}

TEST(LibraryMessages, TheWriterDropsTheKnownOnesAndPassesTheRestOn) {
  drop_harmless_library_messages();
  drop_harmless_library_messages(); // a second call changes nothing
  const std::string text = standard_error_of([] {
    g_log("Gdk", G_LOG_LEVEL_CRITICAL, "%s", thaw_assertion.c_str());
    g_log("Gdk", G_LOG_LEVEL_CRITICAL, "gdk_window_freeze_toplevel_updates: something else");
    g_log("Gtk", G_LOG_LEVEL_CRITICAL, "%s", thaw_assertion.c_str());
    g_log(nullptr, G_LOG_LEVEL_WARNING, "a warning of no domain");
    g_log_structured("Corvane-test", G_LOG_LEVEL_WARNING, "MESSAGE", "a structured warning");
  });
  std::vector<std::string> thaw_lines;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(thaw_assertion) != std::string::npos)
      thaw_lines.push_back(line);
  // Of the three thaw assertions only the one from another domain is written.
  ASSERT_EQ(thaw_lines.size(), 1u) << text;
  // GLib's default writer prefixes a critical message with its domain and level, so Gtk-CRITICAL
  // shows the surviving thaw line is the one logged under Gtk.
  EXPECT_NE(thaw_lines.front().find("Gtk-CRITICAL"), std::string::npos) << text;
  EXPECT_NE(text.find("gdk_window_freeze_toplevel_updates: something else"), std::string::npos);
  EXPECT_NE(text.find("a warning of no domain"), std::string::npos);
  EXPECT_NE(text.find("a structured warning"), std::string::npos);
}

} // namespace
