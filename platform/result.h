// Errors as values: every fallible operation returns Result<T, E>.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zev {

// Wraps an error so that Result<T, E> can be built from it even when T == E.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// The error type is decayed, so the Err owns its error: an lvalue argument is copied, an rvalue
// moved, and a string literal is kept as a const char*.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

[[noreturn]] void result_bug(const char* what);

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // Takes whatever T can be built from, but drops out for T and for Result itself, so that copying
  // or moving a Result is not mistaken for wrapping a new value.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}
  // The wrapped type may differ from E: err("x") holds a const char* and still builds a Result
  // whose E is std::string.
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_ok(); return std::get<0>(v_); }
  const T& value() const& { check_ok(); return std::get<0>(v_); }
  // Hands out a reference into this Result, so bind it to a value, not a reference, when the
  // Result is a temporary. Moving from it leaves the index at 0, and ok() stays true.
  T&& value() && { check_ok(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check_err(); return std::get<1>(v_); }
  const E& error() const& { check_err(); return std::get<1>(v_); }
  E&& error() && { check_err(); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_ok() const {
    if (!ok()) result_bug("value() on an error result");
  }
  void check_err() const {
    if (ok()) result_bug("error() on a success result");
  }
  // Index 0 is the value and index 1 the error. Access goes by index because std::get by type does
  // not compile when T and E are the same.
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is the empty optional here: a default-constructed Status
// is a success, which is what `return {};` yields.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : e_(std::move(e.error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) result_bug("value() on an error result");
  }
  E& error() & { check_err(); return *e_; }
  const E& error() const& { check_err(); return *e_; }
  E&& error() && { check_err(); return std::move(*e_); }

 private:
  void check_err() const {
    if (ok()) result_bug("error() on a success result");
  }
  std::optional<E> e_;
};

// Status is a Result that carries nothing on success.
template <class E>
using Status = Result<void, E>;

}  // namespace zev

// Propagates an error from an expression whose error converts to the caller's.
#define ZEV_CONCAT_INNER(a, b) a##b
#define ZEV_CONCAT(a, b) ZEV_CONCAT_INNER(a, b)
// Evaluates expr once and leaves tmp in scope, since ZEV_TRY_ASSIGN takes the value from it
// afterwards. ZEV_TRY_ASSIGN is therefore several statements and needs braces under an if or for.
// The plain return rules both macros out inside coroutines.
#define ZEV_TRY_IMPL(tmp, expr)                              \
  auto tmp = (expr);                                         \
  if (!tmp.ok()) return ::zev::err(std::move(tmp).error())
// ZEV_TRY(status_expr); one statement, safe under an unbraced if or for.
#define ZEV_TRY(expr)                                             \
  do {                                                            \
    ZEV_TRY_IMPL(ZEV_CONCAT(zev_try_, __LINE__), expr);           \
  } while (0)
// ZEV_TRY_ASSIGN(auto x, result_expr);
#define ZEV_TRY_ASSIGN(decl, expr)                            \
  ZEV_TRY_IMPL(ZEV_CONCAT(zev_try_, __LINE__), expr);         \
  decl = std::move(ZEV_CONCAT(zev_try_, __LINE__)).value()
