// Operating-system error texts in the form "<system text> (os error N)".
#include "tiv_k27_core/error.hpp"

#include <cstring>

namespace tiv_k27_core {

Error Error::from_errno(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant returns the text
  return Error{std::string(text) + " (os error " + std::to_string(err) + ")", std::nullopt};
}

Error Error::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return Error{ec.message(), std::nullopt};
}

}  // namespace tiv_k27_core
