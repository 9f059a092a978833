/*
 * Test fixture that calls lib::invoke_handler with a CommandCall whose reply callback fulfils a
 * promise, so each test reads the page's answer through a future. invoke starts a call, await
 * checks it was handled and waits up to 20 seconds, and call chains the two. The fixture owns the
 * runtime, a recording app handle and the AppState that every handler sees; held_config reads that
 * state's config under its mutex.
 */
#pragma once
// Drives lib::invoke_handler as the page bridge does and collects each call's answer. HOME points
// at a fresh temporary folder, so the settings file lands there.
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

struct CommandAnswer {
  bool resolved = false;
  platform::json::Value value;
  std::string json; // the answer as the page receives it
};

struct Invocation {
  bool handled = false;
  std::future<CommandAnswer> answer;
};

class CommandHarness : public TempHome {
protected:
  Invocation invoke(std::string name, platform::json::Value args) {
    // Shared so the reply callback, which may run after invoke has returned, keeps the promise
    // alive.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    Invocation invocation;
    invocation.answer = promise->get_future();
    platform::desktop::CommandCall call(
        std::move(name), std::move(args), [promise](bool resolved, std::string json) {
          promise->set_value({resolved, platform::json::Value::parse(json), json});
        });
    invocation.handled = lib::invoke_handler(std::move(call), app_, state_);
    return invocation;
  }

  static CommandAnswer await(Invocation& invocation) {
    EXPECT_TRUE(invocation.handled);
    // The failure is already recorded, and nothing waits on a future that an unhandled call may
    // never fulfil.
    if (!invocation.handled)
      return {};
    EXPECT_EQ(invocation.answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return invocation.answer.get();
  }

  CommandAnswer call(std::string name,
                     platform::json::Value args = platform::json::Value::object()) {
    auto invocation = invoke(std::move(name), std::move(args));
    return await(invocation);
  }

  std::optional<config::AppConfig> held_config() {
    std::lock_guard lock(state_.config_mutex);
    return state_.config;
  }

  // Declared before app_ and state_, so it is built before them and destroyed after them.
  platform::Runtime runtime_;
  std::shared_ptr<test_support::RecordingAppHandle> app_ =
      std::make_shared<test_support::RecordingAppHandle>();
  lib::AppState state_;
};
