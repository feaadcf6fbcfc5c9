#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velmo {

// What went wrong, as a text that may reach the page: no secret, no token, no full path unless the
// caller means it to.
struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return m_v.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(m_v); }
  const T& value() const { return std::get<0>(m_v); }
  const Error& error() const { return std::get<1>(m_v); }
  T release_value() { return std::move(std::get<0>(m_v)); }
  Error release_error() { return std::move(std::get<1>(m_v)); }

 private:
  std::variant<T, Error> m_v;
};

// Result<void>: success default-constructs, so one macro serves every kind.
template <>
class [[nodiscard]] Result<void> : public Result<std::monostate> {
 public:
  using Result<std::monostate>::Result;
  Result() : Result<std::monostate>(std::monostate{}) {}
};

}  // namespace velmo

// Returns the error of `expr` from the enclosing function, or yields its value. Not for coroutines.
#define VELMO_TRY(expr)                                      \
  ({                                                         \
    auto&& velmo_try_ = (expr);                              \
    if (!velmo_try_.ok()) return velmo_try_.release_error(); \
    velmo_try_.release_value();                              \
  })
