#pragma once

#include "internal/update/context.h"

namespace kestrune::update {

// The new executable is one for this processor and answers "check-version" here (so it runs,
// as root, and reaches the server); its "version" is compared with the offered one, which
// only logs. On failure the ".new" file is removed.
utils::Status validate(Context& ctx);

}  // namespace kestrune::update
