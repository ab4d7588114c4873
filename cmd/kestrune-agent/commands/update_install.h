#pragma once

#include <ctime>
#include <string>

namespace kestrune::commands {

// The backup suffix: local date and time as 20251219_051500.
std::string backupTimestamp(const std::tm& local);

}  // namespace kestrune::commands
