#pragma once

// The system-information facility: host, processor, memory, swap, disk, load and interface
// figures read from the kernel's own files (under the host root) and, for what no file
// holds, through Kernel. Shared by system, hardware and network, which do not depend on
// each other. Queries with a limit run on a worker thread (see RunWithDeadline).

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/system/deadline.h"
#include "internal/system/kernel.h"
#include "internal/utils/host.h"
#include "internal/utils/result.h"

namespace kestrune::system {

// Release and configuration files of a few dozen KEY=value lines (os-release, lsb-release,
// the SELinux configuration); anything larger is not one.
inline constexpr std::size_t kReleaseFileBytes = 1024 * 1024;

// The distribution as the facility names it, for when /etc/os-release is unusable.
struct Platform {
  std::string Name;
  std::string Version;

  bool operator==(const Platform&) const = default;
};

struct Processor {
  std::string ModelName;

  bool operator==(const Processor&) const = default;
};

struct Partition {
  std::string Device;
  std::string MountPoint;
  std::string FSType;

  bool operator==(const Partition&) const = default;
};

struct DiskUsage {
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  std::uint64_t Free = 0;
  double UsedPercent = 0;

  bool operator==(const DiskUsage&) const = default;
};

using LoadAverage = std::array<double, 3>;

class Facility {
 public:
  Facility(utils::Host& host, Kernel& kernel) : host_(host), kernel_(kernel) {}

  utils::Host& Host() const { return host_; }
  system::Kernel& Kernel() const { return kernel_; }

  utils::Result<std::string> Hostname(const utils::Deadline& deadline) const;
  utils::Result<UnameInfo> Uname(const utils::Deadline& deadline) const;
  utils::Result<Platform> PlatformInfo(const utils::Deadline& deadline) const;
  utils::Result<std::uint64_t> UptimeSeconds(const utils::Deadline& deadline) const;
  // Empty text when no source has an identifier; an error only past the deadline.
  utils::Result<std::string> HostID(const utils::Deadline& deadline) const;
  utils::Result<LoadAverage> LoadAverages(const utils::Deadline& deadline) const;
  utils::Result<std::vector<Processor>> Processors(const utils::Deadline& deadline) const;
  // Online processors from /sys/devices/system/cpu/online, else the /proc/cpuinfo entries.
  utils::Result<int> LogicalProcessorCount(const utils::Deadline& deadline) const;
  utils::Result<std::uint64_t> MemoryTotal(const utils::Deadline& deadline) const;
  utils::Result<std::uint64_t> SwapTotal(const utils::Deadline& deadline) const;
  // Mounts of process 1 whose type is a block-device filesystem (or zfs), in table order.
  utils::Result<std::vector<Partition>> Partitions(const utils::Deadline& deadline) const;
  utils::Result<DiskUsage> Usage(const std::string& mountPoint, const utils::Deadline& deadline) const;

 private:
  utils::Host& host_;
  system::Kernel& kernel_;
};

// Parsers of the files above; none touches the host.

// Value of key in KEY=value lines with quotes of both kinds stripped at both ends; lines
// after one of 64 KiB or more are not seen.
std::string releaseValue(std::string_view text, std::string_view key);
// The first of /proc/uptime's two figures, in whole seconds.
utils::Result<std::uint64_t> parseUptime(std::string_view text);
utils::Result<LoadAverage> parseLoadAverage(std::string_view text);
// One entry per "processor" line. A model comes from "model name" or "cpu" (POWER), else
// from the "Processor" line older ARM kernels print once for all.
std::vector<Processor> parseCPUInfo(std::string_view text);
// The number of "processor" lines with a numeric value.
int countCPUInfoProcessors(std::string_view text);
// The CPUs of a list such as "0-3,8,10-11" (/sys/devices/system/cpu/online).
utils::Result<int> countCPUList(std::string_view text);
// A /proc/meminfo figure in bytes ("kB" lines are scaled).
utils::Result<std::uint64_t> parseMeminfoBytes(std::string_view text, std::string_view key);
// Filesystem types of /proc/filesystems without the "nodev" mark.
std::set<std::string, std::less<>> parsePhysicalFilesystems(std::string_view text);
// Mounts whose type is in physical (or is zfs); malformed lines are skipped.
std::vector<Partition> parseMountinfo(std::string_view text, const std::set<std::string, std::less<>>& physical);
// Undoes the octal escapes (\040 for a blank) of mount table fields.
std::string unescapeMountField(std::string_view field);
DiskUsage usageFromStatfs(const StatfsInfo& info);
// A 32-character machine-id as 8-4-4-4-12; other lengths give nullopt.
std::optional<std::string> dashedMachineID(std::string_view firstLine);

}  // namespace kestrune::system
