#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrune::utils {

// NotFound: nothing is at the path. Mode: a file's permission bits could not be set.
// Permission: the system refused the access (EACCES, EPERM).
// Malformed: the input is not in its format at all (as against a value of the wrong type).
enum class ErrorKind { Other, NotFound, Mode, Permission, Malformed };

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  bool IsNotFound() const { return kind_ == ErrorKind::NotFound; }

 private:
  std::string message_;
  ErrorKind kind_;
};

// Wrap("failed to send report", cause) -> "failed to send report: <cause>", kind kept.
Error Wrap(std::string_view step, const Error& cause);

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool Ok() const { return state_.index() == 0; }
  const T& Value() const& { return std::get<0>(state_); }
  T& Value() & { return std::get<0>(state_); }
  T&& Value() && { return std::get<0>(std::move(state_)); }
  const Error& Err() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success or an error, for operations with no value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool Ok() const { return !error_.has_value(); }
  const Error& Err() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// strerror text of an errno value, thread-safe.
std::string ErrnoText(int errnum);

}  // namespace kestrune::utils
