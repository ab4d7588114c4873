#pragma once

#include <ctime>
#include <string>

#include "internal/update/context.h"

namespace kestrune::update {

// The backup suffix: local date and time as 20251219_051500.
std::string backupTimestamp(const std::tm& local);
// Keeps the 3 newest backups of the executable, before a new one is made.
void cleanupOldBackups(utils::Logger& logger, const utils::Host& host, const std::string& executable);
// The road's step: the old backups cleaned up and the running executable copied (ctx.Backup).
utils::Status backUp(Context& ctx);

}  // namespace kestrune::update
