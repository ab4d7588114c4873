#pragma once

#include "internal/update/context.h"

namespace kestrune::update {

// The update loop guard: an error while the last replacement is less than 5 minutes old.
utils::Status checkRecentUpdate(const utils::Host& host);
// The marker of a replacement made now; its failures are only logged.
void markRecentUpdate(utils::Logger& logger, const utils::Host& host);
// The road's first step and again once the lock is held: "update skipped: <cause>" when refused.
utils::Status guard(Context& ctx);

}  // namespace kestrune::update
