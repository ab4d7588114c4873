#pragma once

#include "internal/update/context.h"

namespace kestrune::update {

// The ".new" file renamed over the executable, its mode set; on failure it is removed.
utils::Status swap(Context& ctx);
// The swap undone from the backup, when the update cannot go on to its restart.
utils::Status swapBack(Context& ctx);

}  // namespace kestrune::update
