// The page bridge of the desktop layer with a test page and a test command handler: replies,
// rejections, the grant's refusals, event delivery as data, and the embedded file scheme.
#include "platform/desktop/app.hpp"
#include "platform/desktop/main_thread.hpp"
#include "support/result_assertions.hpp"
#include "support/test_app_context.hpp"

#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <thread>

namespace bridge_page {
std::span<const platform::desktop::EmbeddedFile> files();
} // namespace bridge_page

namespace {

using platform::desktop::App;
using platform::desktop::CommandCall;
using Json = platform::json::Value;

// Builds one visible window on bridge_page.html, keeping no events until subscription, and names
// exactly the three events that emit_three and emit_again send.
platform::desktop::AppContext test_context() {
  return test_support::test_app_context({.name = "bridge-test",
                                         .page = "bridge_page.html",
                                         .visible = true,
                                         .events_kept_until_subscribed = {}},
                                        bridge_page::files(),
                                        {"connection-status", "tool-called", "tool-enabled"});
}

// What the page reported, by name; filled once for the whole suite.
class Bridge : public ::testing::Test {
protected:
  // Runs the whole app once for the suite. The page drives the session by calling commands, the
  // handler stores what it reports, and run returns when the page reports done or page_error, or
  // when the 60-second guard exits with 1. Every test afterwards only reads reports().
  static void SetUpTestSuite() {
    platform::desktop::AppBuilder builder;
    std::thread emitter;
    // The handler returns true for the names it answers. Returning false leaves a name unhandled,
    // which the page sees as the "Command no_such_command not found" rejection checked below.
    builder.invoke_handler([&](CommandCall call, App& app, platform::desktop::Window&) {
      const auto& name = call.name();
      if (name == "echo") {
        call.resolve(call.args());
      } else if (name == "fail") {
        // Answered later from another thread, like the app's asynchronous commands.
        std::thread([call] { call.reject("it failed: \"quoted\""); }).detach();
      } else if (name == "emit_three") {
        // Emits from a thread other than the main one, through a handle captured by value. The
        // thread is kept in the suite-scope emitter so it can be joined after run. The payloads
        // carry script-closing and quote-breaking text, so the page can check that events arrive
        // as data and set no window.injected.
        emitter = std::thread([handle = app.handle()] {
          handle.emit("connection-status", "connecting");
          handle.emit("tool-called",
                      {{"tool", "read_file"},
                       {"summary", "read </script><script>window.injected = true</script>"},
                       {"ok", true},
                       {"ts", "2025-01-01T00:00:00+00:00"}});
          handle.emit("tool-enabled", {{"tool", "\"); window.injected = true; (\""}});
        });
        // Resolves at once, before the emits happen, so the events reach the page after this
        // reply.
        call.resolve(nullptr);
      } else if (name == "emit_again") {
        // Emitted directly on the main thread; the page uses it to check that nothing more arrives
        // after unlisten, with after_unlisten staying at 3.
        app.handle().emit("connection-status", "connected");
        call.resolve(nullptr);
      } else if (name == "report") {
        const auto report = call.args();
        // Stores the value under its name, with a missing value stored as a JSON null. A later
        // report with the same name overwrites the earlier one.
        reports()[report.value("name", "")] = report.value("value", Json());
        call.resolve(nullptr);
        // Resolves before exiting so the page still gets its reply, and ends the loop with 0 on
        // either final report.
        if (report.value("name", "") == "done" || report.value("name", "") == "page_error")
          app.exit(0);
      } else {
        return false;
      }
      return true;
    });
    auto app = builder.build(test_context());
    // ASSERT_OK here returns only from SetUpTestSuite, so on failure the tests see every name as
    // "<not reported>".
    ASSERT_OK(app);
    auto* running = app.value().get();
    // The guard exits with 1 if the page never sends a final report. Its callback returns
    // G_SOURCE_REMOVE, so after firing it is already gone.
    guint timeout = g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
          static_cast<App*>(data)->exit(1);
          return G_SOURCE_REMOVE;
        },
        running);
    const auto code = running->run({});
    // Only a clean exit with 0 leaves the guard pending, so only then is it removed here.
    if (code.ok() && code.value() == 0)
      g_source_remove(timeout);
    // The join runs after run has returned so the emitting thread has finished before the app is
    // destroyed.
    if (emitter.joinable())
      emitter.join();
    app.value().reset();
  }

  // A function-local static, so the map exists before the first report arrives and the handler and
  // the tests share it.
  static std::map<std::string, Json>& reports() {
    static std::map<std::string, Json> reported;
    return reported;
  }

  static Json report(const std::string& name) {
    const auto found = reports().find(name);
    // The sentinel string lets a test tell "never reported" from a report whose value is null;
    // PageRanToTheEnd relies on this.
    return found == reports().end() ? Json("<not reported>") : found->second;
  }
};

std::string source_file(const std::string& relative) {
  // Reads the file byte for byte for comparison with what the scheme served; a file that cannot be
  // opened yields an empty string.
  std::ifstream in(std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(Bridge, PageRanToTheEnd) {
  EXPECT_EQ(report("page_error"), "<not reported>");
  // done must have been reported with no value, which is stored as null.
  EXPECT_EQ(report("done"), nullptr);
}

TEST_F(Bridge, CommandRepliesAndRejectionsCarryJsonValues) {
  EXPECT_EQ(report("echo"), Json({{"text", "hi"}, {"n", 2}}));
  EXPECT_EQ(report("fail"), Json({{"rejected", "it failed: \"quoted\""}}));
  EXPECT_EQ(report("unknown"), Json({{"rejected", "Command no_such_command not found"}}));
}

TEST_F(Bridge, FrameworkCommandsOutsideTheGrantAreRefused) {
  EXPECT_EQ(report("acl_window"),
            Json({{"rejected", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(report("acl_event"),
            Json({{"rejected", "Command plugin:event|listen not allowed by ACL"}}));
  EXPECT_EQ(report("acl_tray"),
            Json({{"rejected", "Command plugin:event|listen not allowed by ACL"}}));
}

TEST_F(Bridge, EventsArriveInOrderAsDataAndStopAfterUnlisten) {
  const Json expected = {
      {{"event", "connection-status"}, {"payload", "connecting"}},
      {{"event", "tool-called"},
       {"payload",
        {{"tool", "read_file"},
         {"summary", "read </script><script>window.injected = true</script>"},
         {"ok", true},
         {"ts", "2025-01-01T00:00:00+00:00"}}}},
      {{"event", "tool-enabled"}, {"payload", {{"tool", "\"); window.injected = true; (\""}}}},
  };
  // injected false means neither hostile payload ran as script in the page.
  EXPECT_EQ(report("events"), Json({{"seen", expected}, {"injected", false}}));
  EXPECT_EQ(report("after_unlisten"), 3);
}

TEST_F(Bridge, TheViewNeverLeavesItsOwnPage) {
  EXPECT_EQ(report("stayed"),
            Json({{"url", "corvane://localhost/bridge_page.html"}, {"opened", false}}));
}

TEST_F(Bridge, EmbeddedFilesAreServedUnchangedAndOthersAreMissing) {
  const Json files = report("files");
  SCOPED_TRACE(files.dump());
  EXPECT_EQ(files.value("missing", 0), 404);
  EXPECT_EQ(files.value("status", 0), 200);
  EXPECT_EQ(files.value("type", Json()), "text/html");
  // The default "set" makes a missing key fail, so this passes only if the page reported null for
  // the CSP header.
  EXPECT_EQ(files.value("csp", Json("set")), nullptr);
  EXPECT_EQ(files.value("text", Json()), source_file("tests/data/shell/bridge_page.html"));
}

} // namespace
