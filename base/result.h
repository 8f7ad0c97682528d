// A value or a human-readable error text.
//
// Errors in this system are always one text (a fixed message or the text of
// the failing system call, HTTP exchange or parser), never a code, so the
// error side is a plain string. Where a caller must act on what kind of
// failure it was, the error type may carry that beside its text (any type
// with a `text` member serves as `E`).
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvex {

struct Error {
  std::string text;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // A result whose error says more (its kind beside its text) passes on as
  // one that needs only the text.
  template <class E2>
  requires(!std::is_same_v<E, E2>) Result(Result<T, E2> other)  // NOLINT: implicit by design
      : v_(other ? std::variant<T, E>(std::in_place_index<0>, std::move(other.value()))
                 : std::variant<T, E>(std::in_place_index<1>, E{other.error()})) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  const E& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// For operations that yield nothing but may fail.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace corvex
