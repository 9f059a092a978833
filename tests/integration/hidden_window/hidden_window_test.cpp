// A window that stays hidden has no page and no web process; its first show loads the page, which
// then gets the latest events sent before it existed, in order, followed by the later ones.
#include "platform/desktop/app.hpp"
#include "support/result_assertions.hpp"
#include "support/test_app_context.hpp"

#include <filesystem>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace status_page {
// The embedded files that test_context serves as the page "status_page.html".
std::span<const platform::desktop::EmbeddedFile> files();
} // namespace status_page

namespace {

using platform::desktop::App;
using platform::desktop::CommandCall;
using Json = platform::json::Value;

// With 40 statuses sent while hidden and 32 kept, the page should see s8 to s39, then "after".
constexpr int statuses_before_show = 40;
constexpr int statuses_kept = 32;

platform::desktop::AppContext test_context() {
  return test_support::test_app_context(
      {.name = "hidden-window-test",
       .page = "status_page.html",
       .visible = false,
       .events_kept_until_subscribed = {{"connection-status", statuses_kept}}},
      status_page::files(), {"connection-status"});
}

// Counts processes whose parent is this one from /proc/<pid>/stat. Parsing starts after the last
// ')' because the command name may hold spaces or ')'; +2 skips ") " to the state letter, then the
// parent pid. Entries without a stat file fail getline and are skipped.
int child_processes() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    count += parent == getpid();
  }
  return count;
}

struct Outcome {
  // -1 marks a measurement never taken.
  int children_while_hidden = -1;
  int children_once_shown = -1;
  Json seen;
};

Outcome run_app() {
  Outcome outcome;
  platform::desktop::AppBuilder builder;
  builder.invoke_handler([&](CommandCall call, App& app, platform::desktop::Window&) {
    if (call.name() == "subscribed") {
      outcome.children_once_shown = child_processes();
      call.resolve(nullptr);
      // Emitted only after the page has subscribed, so "after" must arrive behind the kept
      // statuses.
      app.handle().emit("connection-status", "after");
    } else if (call.name() == "report") {
      outcome.seen = call.args().value("seen", Json());
      call.resolve(nullptr);
      app.exit(0);
    } else {
      return false;
    }
    return true;
  });
  builder.setup([](App& app) -> platform::Result<void> {
    // Runs before the window is ever shown, so these reach the page only through the kept events.
    for (int i = 0; i < statuses_before_show; ++i)
      app.handle().emit("connection-status", "s" + std::to_string(i));
    return {};
  });
  auto app = builder.build(test_context());
  EXPECT_OK(app);
  if (!app.ok())
    return outcome;
  App* running = app.value().get();
  // Lives on run_app's stack; run blocks until exit, so the pointer stays valid for the one-shot
  // callback.
  struct Step {
    App* app;
    Outcome* outcome;
  } step{running, &outcome};
  // Absence needs a moment to show: a web process would be started right after the window.
  g_timeout_add(
      500,
      [](gpointer data) -> gboolean {
        auto& step = *static_cast<Step*>(data);
        step.outcome->children_while_hidden = child_processes();
        step.app->window("main")->show();
        return G_SOURCE_REMOVE;
      },
      &step);
  // A page that never reports ends the run with 1 after 60 seconds instead of hanging the test.
  guint timeout = g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        static_cast<App*>(data)->exit(1);
        return G_SOURCE_REMOVE;
      },
      running);
  const auto code = running->run({});
  EXPECT_TRUE(code.ok() && code.value() == 0) << "the page did not report";
  if (code.ok() && code.value() == 0)
    g_source_remove(timeout);
  return outcome;
}

TEST(HiddenWindow, PageComesWithTheFirstShowAndGetsTheLatestEarlierEvents) {
  const Outcome outcome = run_app();
  EXPECT_EQ(outcome.children_while_hidden, 0);
  EXPECT_GT(outcome.children_once_shown, 0);
  Json expected = Json::array();
  for (int i = statuses_before_show - statuses_kept; i < statuses_before_show; ++i)
    expected.push_back("s" + std::to_string(i));
  expected.push_back("after");
  EXPECT_EQ(outcome.seen, expected);
}

} // namespace
