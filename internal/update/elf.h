#pragma once

#include <string>

#include "internal/utils/host.h"

namespace kestrune::update {

// The file must be an ELF executable for the processor this build targets.
utils::Status checkExecutableFormat(const utils::Host& host, const std::string& path);

}  // namespace kestrune::update
