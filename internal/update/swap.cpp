// The update's swap: one rename of the ".new" file over the executable.

#include "internal/update/swap.h"

namespace kestrune::update {

using utils::Error;
using utils::Wrap;

utils::Status swap(Context& ctx) {
  NewExecutable& file = *ctx.File;
  const std::string& executable = ctx.Executable;
  ctx.Logger.Debug("Replacing executable atomically...");
  if (auto renamed = file.ReplaceExecutable(executable); !renamed.Ok()) {
    if (auto removed = file.Discard(); !removed.Ok()) {
      ctx.Logger.Warn("Failed to remove temporary file after rename failure", {{"error", removed.Err()}});
    }
    if (renamed.Err().Kind() == utils::ErrorKind::Permission) {
      return Error("failed to replace executable (permission denied): " + renamed.Err().Message() +
                   ". Ensure the binary is writable");
    }
    return Wrap("failed to replace executable", renamed.Err());
  }
  if (auto made = ctx.host().Chmod(executable, 0755); !made.Ok()) {
    ctx.Logger.Warn("Failed to set executable permissions on new binary", {{"error", made.Err()}});
  }
  return {};
}

utils::Status swapBack(Context& ctx) {
  // Copied beside the executable and renamed over it: a reader sees one build or the other.
  const std::string restoring = ctx.Executable + ".rollback";
  utils::Status restored = ctx.host().CopyFile(ctx.Backup, restoring, 0755);
  if (restored.Ok()) restored = ctx.host().Rename(restoring, ctx.Executable);
  if (!restored.Ok()) (void)ctx.host().Remove(restoring);
  return restored;
}

}  // namespace kestrune::update
