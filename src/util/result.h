// Errors as values: every operation that can fail returns a Result<T>, and only the
// process entry turns an Error into console output and an exit status.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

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

}  // namespace util
