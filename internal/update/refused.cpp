#include "internal/update/refused.h"

#include <algorithm>

#include "internal/update/paths.h"
#include "internal/update/record.h"
#include "internal/utils/files.h"

namespace kestrune::update {
namespace {

// "refused=<version> <time> <reason>" for each version, oldest first; the newest is also
// written as the "version", "reason" and "time" lines that a build knowing only one version
// reads, so that it refuses that one at least.
std::string formatRefused(const std::vector<RefusedVersion>& versions) {
  Lines lines;
  if (!versions.empty()) {
    lines = {{"version", versions.back().Version}, {"reason", versions.back().Reason}, {"time", versions.back().Time}};
  }
  for (const auto& v : versions) lines.emplace_back("refused", v.Version + " " + v.Time + " " + v.Reason);
  return formatRecord(lines);
}

utils::Status writeRefused(const utils::Host& host, const std::vector<RefusedVersion>& versions) {
  if (versions.empty()) {
    if (auto removed = host.Remove(kFailedUpdate); !removed.Ok() && !removed.Err().IsNotFound()) return removed;
    return {};
  }
  if (auto made = host.MkdirAll(utils::DirectoryOf(kFailedUpdate), 0755); !made.Ok()) return made;
  return host.WriteFile(kFailedUpdate, formatRefused(versions), 0644);
}

}  // namespace

std::vector<RefusedVersion> readRefused(const utils::Host& host) {
  std::vector<RefusedVersion> versions;
  auto text = readState(host, kFailedUpdate);
  if (!text.Ok()) return versions;
  Record single;
  for (const auto& [key, value] : parseLines(text.Value())) {
    if (key != "refused") {
      single[key] = value;
      continue;
    }
    const auto first = value.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : value.find(' ', first + 1);
    RefusedVersion v;
    v.Version = value.substr(0, first);
    if (first != std::string::npos) v.Time = value.substr(first + 1, second - first - 1);
    if (second != std::string::npos) v.Reason = value.substr(second + 1);
    if (!v.Version.empty()) versions.push_back(std::move(v));
  }
  if (versions.empty() && !single["version"].empty()) {
    versions.push_back({single["version"], single["time"], single["reason"]});
  }
  return versions;
}

utils::Status refuse(const utils::Host& host, const RefusedVersion& version) {
  auto versions = readRefused(host);
  versions.erase(std::remove_if(versions.begin(), versions.end(),
                                [&](const RefusedVersion& v) { return v.Version == version.Version; }),
                 versions.end());
  versions.push_back(version);
  if (versions.size() > kMaxRefusedVersions)
    versions.erase(versions.begin(), versions.end() - static_cast<std::ptrdiff_t>(kMaxRefusedVersions));
  return writeRefused(host, versions);
}

void allow(const utils::Host& host, const std::string& version) {
  auto versions = readRefused(host);
  const auto before = versions.size();
  versions.erase(
      std::remove_if(versions.begin(), versions.end(), [&](const RefusedVersion& v) { return v.Version == version; }),
      versions.end());
  if (versions.size() != before) (void)writeRefused(host, versions);
}

utils::Status checkNotRefused(const utils::Host& host, const std::string& version) {
  for (const auto& v : readRefused(host)) {
    if (v.Version != version) continue;
    return utils::Error("version " + version + " was rolled back after a failed start (" + v.Reason + ", " + v.Time +
                        "); remove " + kFailedUpdate + " to allow it again");
  }
  return {};
}

}  // namespace kestrune::update
