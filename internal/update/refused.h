#pragma once

// The versions refused here: each whose start failed and was rolled back, kept in
// /etc/kestrune/.failed_update so that no later update installs it again.

#include <cstddef>
#include <string>
#include <vector>

#include "internal/utils/host.h"
#include "internal/utils/result.h"

namespace kestrune::update {

// The file keeps this many versions; the oldest goes first.
inline constexpr std::size_t kMaxRefusedVersions = 16;

struct RefusedVersion {
  std::string Version;
  std::string Time;
  std::string Reason;
};

// Oldest first. A missing file is an empty list; a file of the single-version form (version,
// reason and time lines alone) is read as its one version.
std::vector<RefusedVersion> readRefused(const utils::Host& host);
// Adds the version (again, as the newest) and writes the file.
utils::Status refuse(const utils::Host& host, const RefusedVersion& version);
// The version no longer refused, once it started here.
void allow(const utils::Host& host, const std::string& version);
// The update's refusal of a version that was rolled back on this host.
utils::Status checkNotRefused(const utils::Host& host, const std::string& version);

}  // namespace kestrune::update
