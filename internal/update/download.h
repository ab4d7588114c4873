#pragma once

#include "internal/update/context.h"

namespace kestrune::update {

// The signature when one must vouch, then the offered build streamed into the ".new" file
// (ctx.File), hashed on the way (ctx.Download). The errors are the update's own: "failed to
// write new agent: <cause>" for the local file, "failed to get latest binary information:
// <cause>" for the rest.
utils::Status download(Context& ctx);

}  // namespace kestrune::update
