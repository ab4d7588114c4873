#include "internal/utils/result.h"

namespace kestrune::utils {

Error Wrap(std::string_view step, const Error& cause) {
  std::string message(step);
  message += ": ";
  message += cause.Message();
  return Error(std::move(message), cause.Kind());
}

}  // namespace kestrune::utils
