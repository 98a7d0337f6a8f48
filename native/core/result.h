// Errors are values: Result<T, E> holds either a T or an E, like the
// standard's expected (which this compiler's C++20 mode lacks).
#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace mb {

// An error of any domain: something that shows itself as text().
template <class E>
concept ErrorWithText = requires(E const& error) {
  { error.text() } -> std::convertible_to<std::string>;
};

// A plain error with its display text. System errors are OsError; JSON reads, json::ReadError; updates, UpdateError.
// Any of them becomes one with its text unchanged, so `return unexpected(read.error());` passes
// it on from a function that returns Result<T> (explicit: nowhere else does it happen unasked).
struct Error {
  std::string message;

  Error() = default;
  Error(std::string text) : message(std::move(text)) {}
  template <class E>
    requires(!std::is_same_v<std::remove_cvref_t<E>, Error>) && ErrorWithText<E>
  explicit Error(E const& error) : message(error.text()) {}

  std::string const& text() const { return message; }
  bool operator==(Error const&) const = default;
};

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Unexpected<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  T const& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  T const& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  T const* operator->() const { return &value(); }

  E& error() & { return std::get<1>(state_); }
  E const& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Unexpected<G> failure) : error_(std::move(failure.error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  void value() const {}

  E& error() & { return error_; }
  E const& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace mb

// Propagates the error of a Result-returning expression; the value is dropped.
// The local's name carries the line, so nested uses (in lambdas) don't shadow.
#define MB_TRY_CONCAT_(a, b) a##b
#define MB_TRY_NAME_(line) MB_TRY_CONCAT_(mb_try_result_, line)
#define MB_TRY(expr)                                                    \
  do {                                                                  \
    if (auto MB_TRY_NAME_(__LINE__) = (expr); !MB_TRY_NAME_(__LINE__))  \
      return ::mb::unexpected(std::move(MB_TRY_NAME_(__LINE__)).error()); \
  } while (0)
