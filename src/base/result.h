// Errors as values: every operation that can fail returns a Result<T>, and only the
// process entry turns an Error into console output and an exit status.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// A failure on the road of a run. Either it carries a message for the failure report,
// or it marks a failure that was already told to the user where it happened (the entry
// then reports nothing more). The two are distinct kinds: an empty message is still a
// message.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A failure whose explanation has already been printed.
  static Error Told() {
    Error e{std::string()};
    e.told_ = true;
    return e;
  }
  // Prints the explanation, text as it is (its line ends included), and returns Told().
  static Error Told(std::ostream& out, std::string_view text) {
    out << text;
    return Told();
  }

  const std::string& message() const { return message_; }
  bool told() const { return told_; }

 private:
  std::string message_;
  bool told_ = false;
};

// Holds either a T or an Error. Like std::expected, without the C++23 dependency.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation that yields nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_{std::string()};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace base

// Passing a failure on in one word, as ccache's TRY does. Both evaluate `expr` once, to a
// Result<T> or a Status, and return its Error unchanged from the enclosing function (whose
// Result<U> or Status takes it implicitly). Where the failure is traced, printed or
// wrapped first, the code stays explicit.
//
//   TRY(SendRequest(url));                       // only whether it failed counts
//   TRY_ASSIGN(auto token, resource::AccessToken());  // declares token: std::string
//   TRY_ASSIGN(route, RouteFromSummary(summary));     // assigns an existing variable
//
// TRY_ASSIGN expands to several statements (the result is named for the line it is on):
// write it as a statement of its own, at most one to a line, never as the body of an
// unbraced if.
#define TRY(expr)                                                           \
  do {                                                                      \
    auto base_try_result_ = (expr);                                         \
    if (!base_try_result_.ok()) return std::move(base_try_result_).error(); \
  } while (false)

#define BASE_TRY_CONCAT_(a, b) a##b
#define BASE_TRY_NAME_(line) BASE_TRY_CONCAT_(base_try_result_, line)
#define TRY_ASSIGN(lhs, expr)                                                             \
  auto BASE_TRY_NAME_(__LINE__) = (expr);                                                 \
  if (!BASE_TRY_NAME_(__LINE__).ok()) return std::move(BASE_TRY_NAME_(__LINE__)).error(); \
  lhs = std::move(BASE_TRY_NAME_(__LINE__)).value()
