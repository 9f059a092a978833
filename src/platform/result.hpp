#pragma once
// Result<T>: a value or an error text. Operations across module boundaries report failures this
// way; exceptions stay inside the module that raised them.
#include <cassert>
#include <concepts>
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
  // A Result of another value type: its error, or its value converted to T.
  template <std::convertible_to<T> U>
  Result(Result<U>&& other)
      : state_(other ? State(std::in_place_index<0>, std::move(other).release_value())
                     : State(std::in_place_index<1>, std::move(other).release_error())) {}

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

  // Move the value or the error out; TRY and CO_TRY use them.
  T release_value() && { return std::move(*this).value(); }
  Err release_error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

private:
  using State = std::variant<T, Err>;
  State state_;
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

  void release_value() && {}
  Err release_error() && {
    assert(!ok());
    return Err{std::move(error_)};
  }

private:
  std::string error_;
  bool failed_ = false;
};

} // namespace platform

// TRY(expression) is the value of a Result expression (nothing for Result<void>); when it holds
// an error, the enclosing function returns that error instead. CO_TRY does the same from a
// coroutine, with co_return. Both are GNU statement expressions, which g++ and clang accept.
#define TRY(expression)                                                                            \
  ({                                                                                               \
    auto&& try_result_ = (expression);                                                             \
    if (!try_result_.ok()) [[unlikely]]                                                            \
      return std::move(try_result_).release_error();                                               \
    std::move(try_result_).release_value();                                                        \
  })

#define CO_TRY(expression)                                                                         \
  ({                                                                                               \
    auto&& try_result_ = (expression);                                                             \
    if (!try_result_.ok()) [[unlikely]]                                                            \
      co_return std::move(try_result_).release_error();                                            \
    std::move(try_result_).release_value();                                                        \
  })
