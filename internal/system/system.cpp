/*
 * Collects facts about the host: its distribution, kernel, SELinux state, uptime, load, names and
 * address. Detector reads files and runs commands through host_, and puts system queries to
 * facility_ under a deadline of kQueryLimit. Where a fact has a second source, the first is tried
 * alone and the next only after it fails, as with os-release before the facility's platform query.
 * The free functions hold the parsing and formatting, work on plain text or numbers, and need no
 * Detector.
 */
#include "internal/system/system.h"

#include <utility>

#include "internal/utils/text.h"

namespace kestrune::system {
namespace {

constexpr std::string_view kOSReleasePath = "/etc/os-release";
constexpr std::string_view kSELinuxConfigPath = "/etc/selinux/config";

// The os-release keys that are kept; any other is ignored.
constexpr std::pair<std::string_view, std::string OSReleaseInfo::*> kReleaseFields[] = {
    {"NAME", &OSReleaseInfo::Name},
    {"PRETTY_NAME", &OSReleaseInfo::PrettyName},
    {"VERSION", &OSReleaseInfo::Version},
    {"VERSION_ID", &OSReleaseInfo::VersionID},
    {"ID", &OSReleaseInfo::ID},
    {"ID_LIKE", &OSReleaseInfo::IDLike},
    {"VERSION_CODENAME", &OSReleaseInfo::VersionCodename},
};

// A key that occurs twice keeps its last value, since each match overwrites the field.
void storeReleaseValue(OSReleaseInfo& info, std::string_view key, std::string_view value) {
  for (const auto& [name, field] : kReleaseFields) {
    if (key == name) {
      info.*field = std::string(value);
      return;
    }
  }
}

bool isIPv4Loopback(const std::vector<std::uint8_t>& ip) { return !ip.empty() && ip[0] == 127; }

// A field of the running kernel's uname, or fallback after the failure's warning.
std::string unameField(utils::Logger& logger, const Facility& facility, std::string UnameInfo::*field,
                       std::string_view failure, std::string_view fallback) {
  // The member pointer picks which uname field to return, so the kernel release and the
  // architecture share this one path. Each call makes its own deadline.
  auto uname = facility.Uname(utils::Deadline(kQueryLimit));
  if (uname.Ok()) return uname.Value().*field;
  logger.Warn(failure, {{"error", uname.Err()}});
  return std::string(fallback);
}

}  // namespace

// The logger and the host are kept as references, so both must outlive the Detector.
Detector::Detector(utils::Logger& logger, utils::Host& host, Kernel& kernel)
    : logger_(logger), host_(host), facility_(host, kernel) {}

Detector New(utils::Logger& logger) { return Detector(logger, utils::Host::System(), SystemKernel::Get()); }

Detector New(utils::Logger& logger, utils::Host& host, Kernel& kernel) { return Detector(logger, host, kernel); }

// Each line is cut at its first '=', so a value may itself contain one: A=b=c has the key A and
// the value b=c. Blank lines, comments and lines without '=' are skipped rather than reported as
// errors.
utils::Result<OSReleaseInfo> parseOSReleaseText(std::string_view text) {
  OSReleaseInfo info;
  const auto scanError = utils::ForEachTrimmedLine(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return true;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return true;
    // The key is taken as written: "NAME = x" sets nothing.
    storeReleaseValue(info, line.substr(0, equals), utils::StripQuotes(line.substr(equals + 1)));
    return true;
  });
  // After a failed scan the fields read so far are dropped, so a caller never sees a half-filled
  // result.
  if (!scanError.Ok()) return scanError.Err();
  return info;
}

utils::Result<OSReleaseInfo> Detector::parseOSRelease() {
  // The host read closes the file itself; a close error on a read-only descriptor
  // cannot lose data, so there is nothing to report for it.
  auto text = host_.ReadFile(kOSReleasePath, kReleaseFileBytes);
  if (!text.Ok()) return utils::Wrap("failed to open /etc/os-release", text.Err());
  auto info = parseOSReleaseText(text.Value());
  if (!info.Ok()) return utils::Wrap("failed to scan /etc/os-release", info.Err());
  return info;
}

// Only a failed read or scan leads to the facility. A readable file that lacks a field gives
// "Unknown" for it instead: with NAME but no VERSION, the type is the name and the version is
// "Unknown". The log line carries both the raw and the final values, so the two cases can be told
// apart.
utils::Result<OSInfo> Detector::DetectOS() {
  auto release = parseOSRelease();
  if (release.Ok()) {
    const auto& info = release.Value();
    OSInfo os{info.Name.empty() ? "Unknown" : info.Name, info.Version.empty() ? "Unknown" : info.Version};
    logger_.Debug("Parsed OS release information", {{"name", info.Name},
                                                    {"version", info.Version},
                                                    {"version_id", info.VersionID},
                                                    {"id", info.ID},
                                                    {"id_like", info.IDLike},
                                                    {"final_type", os.Type},
                                                    {"final_version", os.Version}});
    return os;
  }
  logger_.Warn("Failed to parse /etc/os-release, falling back to " + std::string(kFacilityName),
               {{"error", release.Err()}});
  auto platform = facility_.PlatformInfo(utils::Deadline(kQueryLimit));
  if (!platform.Ok()) {
    logger_.Warn("Failed to get host info", {{"error", platform.Err()}});
    return platform.Err();
  }
  return OSInfo{platform.Value().Name, platform.Value().Version};
}

SystemInfo Detector::GetSystemInfo() {
  logger_.Debug("Beginning system information collection");
  // One deadline serves the uptime and load queries together, so they share a single budget.
  // GetKernelVersion makes its own, and getSELinuxStatus takes none.
  const utils::Deadline shared(kQueryLimit);
  SystemInfo info;
  info.KernelVersion = GetKernelVersion();
  info.SELinuxStatus = getSELinuxStatus();
  info.Uptime = getSystemUptime(shared);
  info.LoadAverages = getLoadAverage(shared);
  logger_.Debug("Collected kernel, SELinux, and uptime information",
                {{"kernel", info.KernelVersion}, {"selinux", info.SELinuxStatus}, {"uptime", info.Uptime}});
  return info;
}

std::string Detector::GetKernelVersion() {
  return unameField(logger_, facility_, &UnameInfo::Release, "Failed to get kernel version", "Unknown");
}

// "Enforcing" becomes "enabled", while other words are only lowercased: "Permissive" gives
// "permissive" and "Disabled" gives "disabled".
std::string selinuxWord(std::string_view value) {
  std::string word = utils::ASCIILower(value);
  if (word == "enforcing") return "enabled";
  return word;
}

// getenforce tells the mode in force now, while the config file tells only what is set for boot,
// so the file is read only when the command fails. A failure here is not logged.
std::string Detector::getSELinuxStatus() {
  auto output = host_.Runner().Output("getenforce", {});
  if (output.Ok()) return selinuxWord(utils::TrimSpace(output.Value()));

  auto config = host_.ReadFile(kSELinuxConfigPath, kReleaseFileBytes);
  if (!config.Ok()) return "disabled";
  // This stays the answer when the file has no SELINUX= line. The scan's own error is ignored, so
  // a value found before it still counts.
  std::string status = "disabled";
  (void)utils::ForEachTrimmedLine(config.Value(), [&](std::string_view line) {
    // The '=' is part of the prefix, which keeps SELINUXTYPE=targeted from matching. 8 is the
    // length of that prefix.
    if (!utils::StartsWith(line, "SELINUX=")) return true;
    status = selinuxWord(utils::StripQuotes(line.substr(8)));
    // Returning false ends the scan, so the first SELINUX= line wins, unlike os-release keys,
    // where the last one does.
    return false;
  });
  return status;
}

// Each unit is the whole count modulo the next larger unit. 93784 seconds are 1 day, 26 % 24 = 2
// hours and 1563 % 60 = 3 minutes, giving "1 days, 2 hours, 3 minutes". Leftover seconds are
// dropped, so 59 gives "0 minutes".
std::string formatUptime(std::uint64_t seconds) {
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t hours = seconds / 3600 % 24;
  const std::uint64_t minutes = seconds / 60 % 60;
  if (days >= 1) {
    return std::to_string(days) + " days, " + std::to_string(hours) + " hours, " + std::to_string(minutes) + " minutes";
  }
  if (hours >= 1) return std::to_string(hours) + " hours, " + std::to_string(minutes) + " minutes";
  return std::to_string(minutes) + " minutes";
}

std::string Detector::getSystemUptime(const utils::Deadline& deadline) {
  auto uptime = facility_.UptimeSeconds(deadline);
  if (!uptime.Ok()) {
    logger_.Warn("Failed to get uptime", {{"error", uptime.Err()}});
    return "Unknown";
  }
  return formatUptime(uptime.Value());
}

// A failed query gives three zeros, which look the same as an idle host; only the warning tells
// them apart.
LoadAverage Detector::getLoadAverage(const utils::Deadline& deadline) {
  auto averages = facility_.LoadAverages(deadline);
  if (!averages.Ok()) {
    logger_.Warn("Failed to get load average", {{"error", averages.Err()}});
    return {0, 0, 0};
  }
  return averages.Value();
}

std::string Detector::GetArchitecture() {
  return unameField(logger_, facility_, &UnameInfo::Machine, "Failed to get architecture", "arch_unknown");
}

// The facility's error is only logged. If the kernel's own host name fails too, that second error
// is the one the caller gets.
utils::Result<std::string> Detector::GetHostname() {
  auto name = facility_.Hostname(utils::Deadline(kQueryLimit));
  if (name.Ok()) return name;
  logger_.Warn("Failed to get hostname", {{"error", name.Err()}});
  return facility_.Kernel().Hostname();
}

std::string Detector::GetIPAddress() { return GetIPAddress(facility_.Kernel().Interfaces()); }

// The list's order decides, as the first match is returned at once. Empty text stands both for a
// list that failed and for one with no match, but only the failure logs a warning.
std::string Detector::GetIPAddress(const InterfaceList& interfaces) {
  if (!interfaces.Ok()) {
    logger_.Warn("Failed to get network interfaces", {{"error", interfaces.Err()}});
    return "";
  }
  for (const auto& interface : interfaces.Value()) {
    if (!interface.Up() || interface.Loopback()) continue;
    for (const auto& address : interface.Addresses) {
      if (!address.PrefixLength) continue;
      const auto v4 = AsIPv4(address.IP);
      // A loopback address can also be set on an ordinary interface, so skipping loopback
      // interfaces is not enough and the address itself is checked.
      if (v4 && !isIPv4Loopback(*v4)) return FormatIP(*v4);
    }
  }
  return "";
}

// Falls back from the host ID to the kernel's host name and then to "unknown", so the result may
// be a name rather than an ID. Only the first failure is logged.
std::string Detector::GetMachineID() {
  auto id = facility_.HostID(utils::Deadline(kQueryLimit));
  if (id.Ok()) return id.Value();
  logger_.Warn("Failed to get host ID, using hostname as fallback", {{"error", id.Err()}});
  auto name = facility_.Kernel().Hostname();
  return name.Ok() ? name.Value() : "unknown";
}

}  // namespace kestrune::system
