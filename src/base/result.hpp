#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmo {

// What went wrong, as a text that may reach the page: no secret, no token, no full path unless the
// caller means it to.
struct Error {
  std::string message;
};

// A value, or what went wrong: the text of an Error unless the caller names its own error type (a
// failure class the caller tells apart, for instance).
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;
  Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : m_v(std::in_place_index<1>, std::move(error)) {}
  // A result with an error type of its own default-constructs to that type's default error, for
  // Asio's coroutine plumbing, which needs a default it never answers. Result<T> has none, so an
  // answer cannot be left out by accident.
  Result() requires(!std::is_same_v<E, Error> && std::is_default_constructible_v<E>) : m_v(std::in_place_index<1>) {}

  bool ok() const { return m_v.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(m_v); }
  const T& value() const { return std::get<0>(m_v); }
  const E& error() const { return std::get<1>(m_v); }
  T release_value() { return std::move(std::get<0>(m_v)); }
  E release_error() { return std::move(std::get<1>(m_v)); }

 private:
  std::variant<T, E> m_v;
};

// Result<void>: success default-constructs, so one macro serves every kind.
template <class E>
class [[nodiscard]] Result<void, E> : public Result<std::monostate, E> {
 public:
  using Result<std::monostate, E>::Result;
  Result() : Result<std::monostate, E>(std::monostate{}) {}
};

}  // namespace velmo

// Returns the error of `expr` from the enclosing function, or yields its value. Not for coroutines.
#define VELMO_TRY(expr)                                      \
  ({                                                         \
    auto&& velmo_try_ = (expr);                              \
    if (!velmo_try_.ok()) return velmo_try_.release_error(); \
    velmo_try_.release_value();                              \
  })
