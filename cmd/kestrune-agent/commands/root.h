#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"

namespace kestrune::commands {

// The two process-wide objects, made by the start-up hook and passed to every action.
struct Globals {
  utils::Logger& Logger;
  config::Manager& Config;
};

// Runs the command tree on the process arguments; prints a command's error with the usage.
utils::Status Execute(int argc, char** argv);

utils::Status checkRoot();

}  // namespace kestrune::commands
