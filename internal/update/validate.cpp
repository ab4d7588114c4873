// The update's validation: the new executable is one for this processor, runs here and
// reports its version.

#include "internal/update/validate.h"

#include "internal/update/elf.h"
#include "internal/utils/text.h"
#include "internal/version/version.h"

namespace kestrune::update {
namespace {

// The ".new" file goes with the refusal.
utils::Status invalid(Context& ctx, const utils::Error& cause) {
  if (auto removed = ctx.File->Discard(); !removed.Ok()) {
    ctx.Logger.Warn("Failed to remove temporary file after validation failure", {{"error", removed.Err()}});
  }
  return utils::Wrap("new agent executable is invalid", cause);
}

}  // namespace

utils::Status validate(Context& ctx) {
  const NewExecutable& file = *ctx.File;
  const std::string& newVersion = ctx.Next;
  // Nothing that is not an executable for this processor is ever run.
  if (auto format = checkExecutableFormat(ctx.host(), file.Path()); !format.Ok()) {
    return invalid(ctx, format.Err());
  }
  ctx.Logger.Debug("Validating new executable...");
  utils::ProcessRunner& runner = ctx.host().Runner();
  const std::string program = ctx.host().Path(file.Path());
  // With the configuration this update runs with, when it is not the default one.
  std::vector<std::string> args{"check-version"};
  if (ctx.ConfigFile != config::kDefaultConfigFile) args = {"--config", ctx.ConfigFile, "check-version"};
  if (auto validated = runner.Run(program, args, ctx.Limits.ValidationTimeout); !validated.Ok()) {
    return invalid(ctx, validated.Err());
  }
  ctx.Logger.Debug("New executable validation passed");

  ctx.Logger.Debug("Verifying downloaded binary version...");
  auto reported = runner.Output(program, {"version"}, ctx.Limits.ValidationTimeout);
  if (!reported.Ok()) {
    ctx.Logger.Debug("Could not verify binary version (non-critical)", {{"error", reported.Err()}});
    return {};
  }
  std::string_view text = utils::TrimSpace(reported.Value());
  if (text.rfind("Kestrune Agent v", 0) == 0) text.remove_prefix(std::string_view("Kestrune Agent v").size());
  const std::string actual(utils::TrimSpace(version::stripV(text)));
  if (!actual.empty() && actual != newVersion) {
    ctx.Logger.Warn("Downloaded binary version mismatch - this may indicate server issue, but proceeding",
                    {{"expected", newVersion}, {"actual", actual}});
  } else if (!actual.empty()) {
    ctx.Logger.Debug("Downloaded binary version verified", {{"version", actual}});
  }
  return {};
}

}  // namespace kestrune::update
