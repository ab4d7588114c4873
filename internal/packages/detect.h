#pragma once

#include <string>

#include "internal/utils/host.h"

namespace kestrune::packages {

// The package-manager word of the host: "apk", "apt", "dnf", "yum" or "unknown". Only the
// presence of an executable on PATH is tested; the first match wins. Shared with the
// repository inventory so both always agree.
std::string DetectPackageManager(utils::ProcessRunner& runner);

}  // namespace kestrune::packages
