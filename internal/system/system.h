#pragma once

#include <string>

#include "internal/system/deadline.h"
#include "internal/system/facility.h"
#include "internal/system/kernel.h"
#include "internal/system/reboot.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"

namespace kestrune::system {

// The name the os-release fallback warning gives for the facility.
inline constexpr std::string_view kFacilityName = "sysinfo";

struct OSReleaseInfo {
  std::string Name;
  std::string PrettyName;
  std::string Version;
  std::string VersionID;
  std::string ID;
  std::string IDLike;
  std::string VersionCodename;

  bool operator==(const OSReleaseInfo&) const = default;
};

struct OSInfo {
  std::string Type;
  std::string Version;

  bool operator==(const OSInfo&) const = default;
};

struct SystemInfo {
  std::string KernelVersion;
  std::string SELinuxStatus;
  std::string Uptime;
  LoadAverage LoadAverages{};
};

// Facts about the host itself. Nothing is cached: every call asks the host afresh, and only
// DetectOS, GetHostname and parseOSRelease report errors; the rest fall back to fixed texts.
class Detector {
 public:
  Detector(utils::Logger& logger, utils::Host& host, Kernel& kernel);

  utils::Result<OSInfo> DetectOS();
  utils::Result<OSReleaseInfo> parseOSRelease();

  SystemInfo GetSystemInfo();
  std::string GetKernelVersion();
  std::string getSELinuxStatus();
  std::string getSystemUptime(const utils::Deadline& deadline);
  LoadAverage getLoadAverage(const utils::Deadline& deadline);
  std::string GetArchitecture();
  utils::Result<std::string> GetHostname();
  // The first IPv4 address of an up, non-loopback interface, or empty text.
  std::string GetIPAddress();
  // The same over an interface list the caller already has.
  std::string GetIPAddress(const InterfaceList& interfaces);
  std::string GetMachineID();

  // Reboot need, strongest signal first: flag file, needs-restarting, kernel mismatch.
  RebootStatus CheckRebootRequired();
  // The same with the newest installed kernel already worked out (GetLatestInstalledKernel's
  // answer), so one report looks for it once.
  RebootStatus CheckRebootRequired(const std::string& latestInstalled);
  std::string GetLatestInstalledKernel();
  RebootStatus checkNeedsRestarting();
  std::string getRunningKernel();
  std::string getLatestInstalledKernel();
  std::string getLatestKernelFromBoot();
  std::string getLatestKernelFromRPM();
  std::string getLatestKernelFromDpkg();

 private:
  // latestInstalled nullptr: looked up only when the first two signals are silent.
  RebootStatus checkRebootRequired(const std::string* latestInstalled);

  utils::Logger& logger_;
  utils::Host& host_;
  Facility facility_;
};

// The production host and kernel.
Detector New(utils::Logger& logger);
Detector New(utils::Logger& logger, utils::Host& host, Kernel& kernel);

// "%d days, %d hours, %d minutes", "%d hours, %d minutes" or "%d minutes".
std::string formatUptime(std::uint64_t seconds);
// Parses os-release text as parseOSRelease does; the error is the line scan's.
utils::Result<OSReleaseInfo> parseOSReleaseText(std::string_view text);
// getenforce output or a SELINUX= value as the status word.
std::string selinuxWord(std::string_view value);

}  // namespace kestrune::system
