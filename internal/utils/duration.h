#pragma once

#include <chrono>
#include <string>

namespace kestrune::utils {

// The compact duration form: "1m23.456s", "4.5s", "300ms", "0s".
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace kestrune::utils
