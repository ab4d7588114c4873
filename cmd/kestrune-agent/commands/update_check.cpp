// The update's check: the server's version answer, and the guard against update loops.

#include "cmd/kestrune-agent/commands/update_check.h"

#include "cmd/kestrune-agent/commands/version_update.h"
#include "internal/client/client.h"
#include "internal/client/fetch.h"
#include "internal/version/version.h"
#include "pkg/models/json.h"

namespace kestrune::commands {
namespace {

using namespace std::chrono_literals;
using utils::Error;
using utils::Wrap;

// A version answer is a few hundred bytes.
constexpr std::uint64_t kMaxVersionAnswer = 1024 * 1024;
constexpr auto kUpdateGuard = 5min;

// Fraction digits of v (below 10^prec) after a point, trailing zeros dropped.
void appendFraction(std::string& out, std::uint64_t v, int prec) {
  // Filling from the right keeps leading zeros, which carry the place value: 50 with prec 3
  // becomes "050" and is appended as ".05". A v of zero loses all its digits and appends nothing,
  // not even the point.
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (!digits.empty()) out += "." + digits;
}

}  // namespace

std::string stripV(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return std::string(text);
}

// Below one second a single unit is chosen: ns, µs or ms. From one second on the value is split
// into hours, minutes and seconds: 83456000000 ns leaves a fraction of 456000000 and 83 whole
// seconds, so seconds is "23.456", minutes is "1" and the result is "1m23.456s".
std::string formatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Negating the smallest int64 directly would overflow, so one is added before the sign is turned
  // and again after the cast, where the unsigned type has room for 2^63.
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-(count + 1)) + 1 : static_cast<std::uint64_t>(count);
  std::string out = negative ? "-" : "";
  if (u < 1000000000ull) {
    if (u < 1000) return out + std::to_string(u) + "ns";
    const bool micro = u < 1000000;
    // With 1500 ns, unit is 1000: the whole part is 1, the rest of 500 in three digits gives ".5",
    // and the result is "1.5µs".
    const std::uint64_t unit = micro ? 1000 : 1000000;
    out += std::to_string(u / unit);
    appendFraction(out, u % unit, micro ? 3 : 6);
    return out + (micro ? "µs" : "ms");
  }
  const std::uint64_t fraction = u % 1000000000ull;
  u /= 1000000000ull;
  std::string seconds = std::to_string(u % 60);
  appendFraction(seconds, fraction, 9);
  u /= 60;
  if (u == 0) return out + seconds + "s";
  const std::string minutes = std::to_string(u % 60);
  u /= 60;
  // Hours appear only when there are any, but minutes then stay even at zero: 3600 seconds give
  // "1h0m0s".
  if (u > 0) out += std::to_string(u) + "h";
  return out + minutes + "m" + seconds + "s";
}

utils::Status checkServerHost(const std::string& server, const std::string& url) {
  if (!server.empty() && client::ServerHost(server).empty())
    return Error("GET \"" + url + "\": no host in request URL");
  return {};
}

utils::Result<ServerSettings> Updater::loadServerSettings() const {
  // The default file on this machine, whichever file the command was given.
  config::Manager manager(host());
  if (auto loaded = manager.LoadConfig(); !loaded.Ok()) return Wrap("failed to load config", loaded.Err());
  if (auto loaded = manager.LoadCredentials(); !loaded.Ok()) return Wrap("failed to load credentials", loaded.Err());
  // Missing credentials are not an error here: the two headers are then built from a default
  // Credentials.
  const models::Credentials credentials = manager.GetCredentials().value_or(models::Credentials{});
  return ServerSettings{manager.GetConfig(), {{"X-API-ID", credentials.APIID}, {"X-API-KEY", credentials.APIKey}}};
}

// Works in stages, each ending the query with its own error: settings, host check, transfer,
// status, decoding. The caller supplies ctx, so that a background check can be cancelled during
// the query.
utils::Result<models::ServerVersionInfo> Updater::getServerVersionInfo(const client::Context& ctx) {
  auto settings = loadServerSettings();
  if (!settings.Ok()) return settings.Err();
  const std::string current = stripV(version::Version);
  const std::string url = settings.Value().Config.KestruneServer +
                          "/api/v1/hosts/agent/version?arch=" + std::string(version::Architecture) +
                          "&type=" + kAgentKind + "&currentVersion=" + current;
  if (auto checked = checkServerHost(settings.Value().Config.KestruneServer, url); !checked.Ok()) return checked.Err();
  client::FetchOptions options;
  options.Timeout = options_.VersionTimeout;
  options.HeaderTimeout = options_.VersionHeaderTimeout;
  options.SkipVerify = settings.Value().Config.SkipSSLVerify;
  options.Headers = settings.Value().Headers;
  options.UserAgent = "kestrune-agent/" + std::string(version::Version);
  options.MaxBody = kMaxVersionAnswer;
  std::string body;
  auto answer = client::Fetch(ctx, url, options, [&body](std::string_view piece) -> utils::Status {
    body.append(piece);
    return {};
  });
  if (!answer.Ok()) return answer.Err();
  // Tested before decoding, so an error page is reported by its status and not as broken JSON.
  if (answer.Value().Status != 200) {
    return Error("server returned status " + std::to_string(answer.Value().Status));
  }
  auto decoded = models::DecodeJSON<models::ServerVersionInfo>(body);
  if (!decoded.Ok()) return Wrap("failed to decode version info", decoded.Err());
  return std::move(decoded).Value();
}

// Only a failed query is an error; an available update still returns success, and nothing is
// installed here. The server's HasUpdate decides, not a comparison of versions in this method.
utils::Status Updater::checkVersion(std::ostream& out) {
  logger_->Info("Checking for agent updates...");
  auto info = getServerVersionInfo(client::Context::Background());
  if (!info.Ok()) return Wrap("failed to check for updates", info.Err());
  const std::string current = stripV(version::Version);
  if (info.Value().HasUpdate) {
    logger_->Info("Agent update available!");
    out << "  Current version: " << current << "\n"
        << "  Latest version: " << stripV(info.Value().LatestVersion) << "\n"
        << "\nTo update, run: kestrune-agent update-agent\n";
  } else {
    logger_->Info("Agent is up to date", {{"version", current}});
    out << "Agent is up to date (version " << current << ")\n";
  }
  return {};
}

// The marker's modification time is the record of the last update; its content is not read. An
// error means "too soon": a marker 120 seconds old yields "update was performed 2m0s ago", while
// one exactly 5 minutes old no longer blocks.
utils::Status Updater::checkRecentUpdate() {
  const auto marker = host().Stat(kUpdateMarker);
  // Any Stat failure, not just a missing file, counts as no recent update, so a marker that cannot
  // be examined does not block updates.
  if (!marker.Ok()) return {};
  // The system clock is needed because a file's time is wall-clock time, which a steady clock
  // could not be compared with.
  const auto elapsed = std::chrono::system_clock::now() - marker.Value().Modified;
  // A marker from the future (the clock was set back) says nothing about a recent update.
  if (elapsed >= std::chrono::system_clock::duration::zero() && elapsed < kUpdateGuard) {
    return Error("update was performed " +
                 formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) +
                 " ago, waiting to prevent update loop");
  }
  return {};
}

// Best effort: each failure is logged at debug level and none reaches the caller. If this stops
// early, checkRecentUpdate may find no marker, and the guard is then off.
void Updater::markRecentUpdate() {
  if (auto made = host().MkdirAll("/etc/kestrune", 0755); !made.Ok()) {
    logger_->Debug("Could not create /etc/kestrune directory (non-critical)", {{"error", made.Err()}});
    return;
  }
  // Made afresh, never through a link planted in its place; its time is the mark.
  if (auto removed = host().Remove(kUpdateMarker); !removed.Ok() && !removed.Err().IsNotFound()) {
    logger_->Debug("Could not create update marker file (non-critical)", {{"error", removed.Err()}});
    return;
  }
  // The file stays empty because checkRecentUpdate looks only at its time.
  auto created = host().CreateFile(kUpdateMarker, 0644);
  if (!created.Ok()) {
    logger_->Debug(created.Err().Kind() == utils::ErrorKind::Mode
                       ? "Could not set permissions on update marker file (non-critical)"
                       : "Could not create update marker file (non-critical)",
                   {{"error", created.Err()}});
    return;
  }
  if (auto closed = created.Value().Commit(); !closed.Ok()) {
    logger_->Debug("Could not close update marker file (non-critical)", {{"error", closed.Err()}});
  }
  logger_->Debug("Marked recent update to prevent update loops");
}

}  // namespace kestrune::commands
