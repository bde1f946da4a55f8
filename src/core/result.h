// How a function below the handlers reports failure: it returns a Result<T>
// that holds either the value or an error text, or a Status (Result<void>)
// when there is no value. The text says what failed, for the log and for
// the handler, which maps it to the answer (writeLocalizedErrorf). No
// exception crosses a service/ or platform/ interface; code that calls a
// throwing library catches at its own edge and returns the text.
//
//   Result<Branch> CurrentBranch(const std::string& repo);
//   auto b = CurrentBranch(repo);
//   if (!b) return Err("reading branch: " + b.error());
//   use(*b);
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace fl {

// An error text on its way into a Result or Status.
struct Error {
  std::string text;
};
inline Error Err(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error e) : error_(std::move(e.text)) {
    if (error_.empty()) error_ = "unknown error";  // an empty text must not read as success
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // "" when ok.
  const std::string& error() const { return error_; }

  // Only when ok.
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T value_or(T other) const& { return value_ ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  std::string error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e.text)), failed_(true) {
    if (error_.empty()) error_ = "unknown error";
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace fl
