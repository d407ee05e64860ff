// Result<T>: a value or an Error, which callers cannot silently ignore.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "kube/core/error.h"

namespace kube {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "use Error for results without a value");

 public:
  // A value.
  Result(const T& value) : v_(value) {}
  Result(T&& value) : v_(std::move(value)) {}
  // An error; `err` must hold an error.
  Result(Error err) : v_(std::move(err)) { assert(!std::get<Error>(v_).ok()); }

  // True when a value is held. Deliberately no conversion to bool: an Error
  // converts to true when it holds a failure, and a Result must not read the
  // other way round.
  bool ok() const { return std::holds_alternative<T>(v_); }

  // The error; an empty error when a value is held.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

  // The value; must only be called when ok().
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` on error.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kube
