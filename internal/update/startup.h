#pragma once

// The service's side of a watched update: the finished start-up recorded right after
// "Establishing WebSocket connection...", an end before it with its error, and the notice of a
// rollback logged at start.

#include <string>

#include "internal/utils/host.h"
#include "internal/utils/logger.h"

namespace kestrune::update {

void markStartupFinished(utils::Logger& logger, const utils::Host& host);
// A service that ends with an error before its start-up finished leaves it for the watcher,
// which could otherwise only tell that it ended.
void recordStartupFailure(const utils::Host& host, const std::string& error);
void logRollbackNotice(utils::Logger& logger, const utils::Host& host);

}  // namespace kestrune::update
