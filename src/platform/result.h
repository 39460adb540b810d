// Result<T>: a value, or an error message worded for the user.
#pragma once
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

// Carries failures as return values. err and errf build an Err that converts implicitly into a
// Result<T> or a Status, so a function can return a value or an error with a plain return. Callers
// test ok() before taking the value, and QTRY passes a failure up as a bare Err, which lets it
// cross between Results of different value types.
struct Err {
  std::string msg;
};

inline Err err(std::string msg) { return Err{std::move(msg)}; }
template <typename... A>
Err errf(fmt::format_string<A...> f, A&&... a) {
  return Err{fmt::format(f, std::forward<A>(a)...)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  // Index 0 holds the value and index 1 the error; ok(), check() and error() rely on that order.
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The comma runs check() first, so reading the value of a failed Result prints its message and
  // aborts instead of throwing from std::get.
  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The user-worded message; empty when ok.
  const std::string& error() const {
    // Static, so the reference returned for a success stays valid after the call.
    static const std::string none;
    return ok() ? none : std::get<1>(v_).msg;
  }
  Err take_err() const { return std::get<1>(v_); }

 private:
  void check() const {
    if (!ok()) {
      fmt::print(stderr, "fatal: Result accessed with error: {}\n", std::get<1>(v_).msg);
      std::abort();
    }
  }
  std::variant<T, Err> v_;
};

// Result with no value.
struct Unit {};
template <>
class [[nodiscard]] Result<void> {
 public:
  // Default construction means success, which is what `return {};` yields in a function returning
  // Status.
  Result() = default;
  Result(Unit) {}
  // The flag is kept apart from the text, so an error with an empty message still counts as a
  // failure.
  Result(Err e) : err_(std::move(e.msg)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_; }
  Err take_err() const { return Err{err_}; }

 private:
  std::string err_;
  bool failed_ = false;
};
using Status = Result<void>;

// Propagates an error: QTRY(r) returns r's error from the enclosing function.
#define QTRY(expr)                                   \
  do {                                               \
    auto&& qtry_r_ = (expr);                         \
    if (!qtry_r_.ok()) return qtry_r_.take_err();    \
  } while (0)
