#pragma once

// Errors travel as values. Result<T> holds a T or an Error; Status is
// Result<void>. A failure with more to say than a text names its own error
// type as the second argument, as Result<void, json::DecodeFailure> does. The
// members follow std::expected's names so the type can become an alias once
// the toolchain has it.
//
// Asking a failed Result for its value, or a successful one for its error, is
// a programming error: the process writes what happened to standard error
// and aborts.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lib {

// A failure, described where it happened.
struct Error {
  std::string text;
  // The system error number (errno) behind the failure; 0 when there is
  // none. The text already describes it.
  int errnum = 0;
  // What a failed program said of it, when it said something: the first
  // line of its error output. Apart from text, since it comes from outside
  // (it goes to the operator's status, never to the log).
  std::string said{};
};

// The text the C library gives for an errno value ("No such file or
// directory"), as an Error's text says it. Thread-safe.
std::string errnoText(int err);

namespace detail {

[[noreturn]] inline void badResultAccess(const char* what) {
  // Ends the process either way; whether the text got out changes nothing.
  (void)std::fputs(what, stderr);
  (void)std::fputc('\n', stderr);
  std::abort();
}

}  // namespace detail

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  // Implicit, so a function returning Result<T> can return a T or an Error.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return *std::get_if<0>(&checkValue()); }
  const T& value() const& { return *std::get_if<0>(&checkValue()); }
  T&& value() && { return std::move(*std::get_if<0>(&checkValue())); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const {
    if (has_value()) {
      detail::badResultAccess("error() of a Result that holds a value");
    }
    return *std::get_if<1>(&v_);
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E>& checkValue() {
    if (!has_value()) {
      detail::badResultAccess("value() of a failed Result");
    }
    return v_;
  }
  const std::variant<T, E>& checkValue() const {
    if (!has_value()) {
      detail::badResultAccess("value() of a failed Result");
    }
    return v_;
  }

  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const E& error() const {
    if (!failed_) {
      detail::badResultAccess("error() of a Result that succeeded");
    }
    return error_;
  }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace lib
