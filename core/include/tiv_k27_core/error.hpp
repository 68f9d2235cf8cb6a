// Error value and Result alias shared by the whole program.
// `message` is the one line a user or client ever sees; `cause` keeps the
// underlying error (client or operating system text) for diagnosis only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace tiv_k27_core {

struct Error {
  std::string message;
  std::optional<std::string> cause;

  static Error from_errno(int err);                    // "<system text> (os error N)"
  static Error from_error_code(const std::error_code& ec);
};

template <class T>
using Result = std::expected<T, Error>;

// Success value for operations that only report failure.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, std::optional<std::string> cause = std::nullopt) {
  return std::unexpected(Error{std::move(message), std::move(cause)});
}

}  // namespace tiv_k27_core
