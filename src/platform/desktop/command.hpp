#pragma once
// A page's call of a host command, as the page bridge hands it over.
#include "platform/json.hpp"

#include <functional>
#include <memory>
#include <string>

namespace platform::desktop {

class CommandCall {
public:
  // `answer` is called once, from any thread, with compact JSON text: (true, json) resolves the
  // page's promise with the value, (false, json) rejects it with the value. Text rather than a
  // value so that records keep their declared member order on the way to the page.
  using Answer = std::function<void(bool resolved, std::string json)>;

  CommandCall(std::string name, platform::json::Value args, Answer answer)
      : name_(std::move(name)), args_(std::move(args)),
        answer_(std::make_shared<Answer>(std::move(answer))) {}

  const std::string& name() const { return name_; }
  // The arguments object, keyed by argument name.
  const platform::json::Value& args() const { return args_; }

  void resolve(const platform::json::Value& value) const {
    (*answer_)(true, platform::json::write_compact(value));
  }
  // `json` must be one compact JSON value, e.g. a record's own serialisation.
  void resolve_json(std::string json) const { (*answer_)(true, std::move(json)); }
  void reject(const platform::json::Value& value) const {
    (*answer_)(false, platform::json::write_compact(value));
  }

private:
  std::string name_;
  platform::json::Value args_;
  std::shared_ptr<Answer> answer_;
};

} // namespace platform::desktop
