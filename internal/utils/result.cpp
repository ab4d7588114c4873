#include "internal/utils/result.h"

#include <cstring>

namespace kestrune::utils {

Error Wrap(std::string_view step, const Error& cause) {
  std::string message(step);
  message += ": ";
  message += cause.Message();
  return Error(std::move(message), cause.Kind());
}

std::string ErrnoText(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in buffer.
  return ::strerror_r(errnum, buffer, sizeof buffer);
}

}  // namespace kestrune::utils
