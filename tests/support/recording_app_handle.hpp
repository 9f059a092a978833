#pragma once
// An AppHandle for tests: records every emitted event and tooltip, and lets a test wait for them.
// Any thread may call every member.
#include "connection/app_handle.hpp"
#include "platform/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct RecordedEvent {
  std::string name;
  platform::json::Value payload;

  bool operator==(const RecordedEvent&) const = default;
};

class RecordingAppHandle : public connection::AppHandle {
public:
  void emit(std::string_view event, const platform::json::Value& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
    }
    changed_.notify_all();
  }

  void set_tray_tooltip(std::string_view text) override {
    {
      std::lock_guard lock(mutex_);
      tooltips_.emplace_back(text);
    }
    changed_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The events of one name, in the order they were emitted.
  std::vector<platform::json::Value> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<platform::json::Value> found;
    for (const auto& event : events_)
      if (event.name == name)
        found.push_back(event.payload);
    return found;
  }

  // The "connection-status" words so far, in order.
  std::vector<std::string> status_words() const {
    std::vector<std::string> words;
    for (const auto& payload : payloads("connection-status"))
      words.push_back(payload.get<std::string>());
    return words;
  }

  // The n-th "connection-status" word (counting from 0), or "<none>" when the deadline passes
  // first.
  std::string wait_for_status(std::size_t n,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto payload = wait_for_event("connection-status", n, timeout);
    return payload ? payload->get<std::string>() : "<none>";
  }

  std::vector<std::string> tooltips() const {
    std::lock_guard lock(mutex_);
    return tooltips_;
  }

  // The n-th event (counting from 0), once it has been emitted; nullopt when the deadline passes
  // first.
  std::optional<RecordedEvent>
  wait_for_event(std::size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return events_.size() > n; }))
      return std::nullopt;
    return events_[n];
  }

  // The n-th event of one name (counting from 0), or nullopt when the deadline passes first.
  std::optional<platform::json::Value>
  wait_for_event(std::string_view name, std::size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    std::optional<platform::json::Value> found;
    changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& event : events_) {
        if (event.name == name && seen++ == n) {
          found = event.payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The n-th tooltip (counting from 0), or nullopt when the deadline passes first.
  std::optional<std::string>
  wait_for_tooltip(std::size_t n,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return tooltips_.size() > n; }))
      return std::nullopt;
    return tooltips_[n];
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    tooltips_.clear();
  }

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> tooltips_;
};

} // namespace test_support
