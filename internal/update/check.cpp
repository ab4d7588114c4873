// The update's check: the settings, the running executable and the server's version answer.

#include "internal/update/check.h"

#include "internal/update/refused.h"
#include "internal/version/version.h"

namespace kestrune::update {
namespace {

using utils::Wrap;

// A version answer is a few hundred bytes.
constexpr std::uint64_t kMaxVersionAnswer = 1024 * 1024;

}  // namespace

void loadSettings(Context& ctx) {
  if (ctx.Settings) return;
  ctx.Settings = std::make_unique<config::Manager>(ctx.host());
  ctx.Settings->SetConfigFile(ctx.ConfigFile);
  if (auto loaded = ctx.Settings->LoadConfig(); !loaded.Ok()) {
    ctx.SettingsFailure = Wrap("failed to load config", loaded.Err());
  } else if (auto credentials = ctx.Settings->LoadCredentials(); !credentials.Ok()) {
    ctx.SettingsFailure = Wrap("failed to load credentials", credentials.Err());
  }
  // The update warns of its own about a download without certificate checks.
  client::Options options;
  options.WarnSkipVerify = false;
  ctx.Server.emplace(client::Client::New(*ctx.Settings, ctx.Logger, options));
  ctx.Current = version::stripV(version::Version);
}

utils::Result<models::ServerVersionInfo> getServerVersionInfo(Context& ctx, const utils::Context& cancel) {
  loadSettings(ctx);
  if (ctx.SettingsFailure) return *ctx.SettingsFailure;
  client::AgentFileLimits limits;
  limits.Timeout = ctx.Limits.VersionTimeout;
  limits.HeaderTimeout = ctx.Limits.VersionHeaderTimeout;
  limits.MaxBody = kMaxVersionAnswer;
  return ctx.Server->GetAgentVersion(cancel, ctx.Current, limits);
}

utils::Status locateExecutable(Context& ctx) {
  auto running = ctx.Machine.Executable();
  if (!running.Ok()) return Wrap("failed to get executable path", running.Err());
  const std::string& original = running.Value();
  auto resolved = ctx.host().ResolvePath(original);
  if (!resolved.Ok()) {
    ctx.Logger.Warn("Could not resolve symlinks, using original path", {{"error", resolved.Err()}, {"path", original}});
    ctx.Executable = original;
    return {};
  }
  if (resolved.Value() != original) {
    ctx.Logger.Debug("Resolved executable symlink", {{"original", original}, {"resolved", resolved.Value()}});
  }
  ctx.Executable = resolved.Value();
  return {};
}

utils::Result<bool> check(Context& ctx) {
  ctx.Logger.Debug("Checking server for latest version...");
  auto answer = getServerVersionInfo(ctx, utils::Context::Background());
  if (!answer.Ok()) {
    ctx.Logger.Warn("Failed to get version info, proceeding with update anyway", {{"error", answer.Err()}});
    ctx.Next = ctx.Current;
    return true;
  }
  ctx.Info = std::move(answer).Value();
  const std::string latest = version::stripV(ctx.Info->LatestVersion);
  ctx.Logger.Debug("Version check", {{"current", ctx.Current}, {"latest", latest}});
  if (latest == ctx.Current && !ctx.Info->HasUpdate) {
    ctx.Logger.Info("Agent is already at the latest version, skipping update", {{"version", ctx.Current}});
    return false;
  }
  // A version that did not start here once is not tried again and again.
  if (auto refused = checkNotRefused(ctx.host(), latest); !refused.Ok()) return Wrap("update refused", refused.Err());
  ctx.Next = latest.empty() ? ctx.Current : latest;
  return true;
}

utils::Status checkVersion(Context& ctx, std::ostream& out) {
  ctx.Logger.Info("Checking for agent updates...");
  auto info = getServerVersionInfo(ctx, utils::Context::Background());
  if (!info.Ok()) return Wrap("failed to check for updates", info.Err());
  if (info.Value().HasUpdate) {
    ctx.Logger.Info("Agent update available!");
    out << "  Current version: " << ctx.Current << "\n"
        << "  Latest version: " << version::stripV(info.Value().LatestVersion) << "\n"
        << "\nTo update, run: kestrune-agent update-agent\n";
  } else {
    ctx.Logger.Info("Agent is up to date", {{"version", ctx.Current}});
    out << "Agent is up to date (version " << ctx.Current << ")\n";
  }
  return {};
}

}  // namespace kestrune::update
