#pragma once
// A page's call of a host command, as the page bridge hands it over.
#include "platform/json.hpp"

#include <functional>
#include <memory>
#include <string>

namespace platform::desktop {

class CommandCall {
public:
  // `answer` is called once, from any thread: (true, value) resolves the page's promise with
  // the value, (false, value) rejects it with the value.
  using Answer = std::function<void(bool resolved, platform::json::Value value)>;

  CommandCall(std::string name, platform::json::Value args, Answer answer)
      : name_(std::move(name)), args_(std::move(args)),
        answer_(std::make_shared<Answer>(std::move(answer))) {}

  const std::string& name() const { return name_; }
  // The arguments object, keyed by argument name.
  const platform::json::Value& args() const { return args_; }

  void resolve(platform::json::Value value) const { (*answer_)(true, std::move(value)); }
  void reject(platform::json::Value value) const { (*answer_)(false, std::move(value)); }

private:
  std::string name_;
  platform::json::Value args_;
  std::shared_ptr<Answer> answer_;
};

} // namespace platform::desktop
