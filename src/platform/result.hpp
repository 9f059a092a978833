#pragma once
// Result<T>: a value or an error text. Operations across module boundaries report failures this
// way; exceptions stay inside the module that raised them.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace platform {

// The error side of a Result: the display text of the failure.
struct Err {
  std::string text;
};

template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Err error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_).text;
  }

private:
  std::variant<T, Err> state_;
};

template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Err error) : error_(std::move(error.text)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(!ok());
    return error_;
  }

private:
  std::string error_;
  bool failed_ = false;
};

} // namespace platform
