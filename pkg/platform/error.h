// Error values and Result<T>.
//
// An Error is either empty (no error) or holds a message and an optional wrapped cause. Errors are cheap to
// copy (shared, immutable). Sentinel errors are compared by identity: two errors made by separate NewError
// calls with the same text are different errors. Is() follows the chain of causes.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace platform {

class Error {
 public:
  Error() = default;  // no error

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text, including the texts of wrapped causes where the wrapper spelled them out.
  const std::string& Message() const;
  // The wrapped cause, or an empty error.
  Error Cause() const;

  // True when this error or one of its causes is `target` (identity, not text).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;

  friend Error NewError(std::string message);
  friend Error WrapError(std::string message, const Error& cause);
};

// A new error with its own identity.
Error NewError(std::string message);
// An error with the given full text that keeps `cause` for Is(). Typical use mirrors "prefix: %w":
//   WrapError("failed to read from tembrix: " + err.Message(), err)
Error WrapError(std::string message, const Error& cause);
// Shorthand for WrapError(prefix + cause.Message(), cause).
Error WrapPrefix(const std::string& prefix, const Error& cause);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {       // NOLINT(google-explicit-constructor)
    assert(err_ && "Result built from an empty error");
  }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The value, or `fallback` when this holds an error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace platform
