#pragma once

#include <sys/types.h>

#include <string>

#include "internal/utils/result.h"

namespace kestrune::utils {

// Creates path and its missing parents, each new one with exactly mode (umask not applied),
// as mkdir -p -m does; directories that already exist are left as they are.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace kestrune::utils
