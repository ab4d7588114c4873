/*
 * Collects the processor, memory, swap and disk figures of the host. GetHardwareInfo asks the
 * system facility for one figure after another; a query that fails is logged as a warning and
 * replaced by a neutral value, so the caller gets a complete record and no error. Sizes arrive in
 * bytes and are multiplied by kGiB, the reciprocal of 2^30.
 */
#include "internal/hardware/hardware.h"

#include <cstdio>

#include "internal/system/deadline.h"

namespace kestrune::hardware {
namespace {

// Filesystems that /proc/filesystems may list as block-backed but that are no disk of the
// host (squashfs is how snaps are mounted).
bool skippedType(const std::string& type) {
  return type == "tmpfs" || type == "devtmpfs" || type == "proc" || type == "sysfs" || type == "devpts" ||
         type == "squashfs";
}

// A figure of the facility, or 0 after a warning when it cannot be had.
template <typename T>
T orZero(utils::Logger& logger, const utils::Result<T>& figure, std::string_view failure) {
  // T{} below is zero for the numeric figures this is used with, so callers cannot tell a failure
  // from a real 0 except by the log.
  if (figure.Ok()) return figure.Value();
  logger.Warn(failure, {{"error", figure.Err()}});
  return T{};
}

}  // namespace

// The logger is held by reference and must outlive the manager.
Manager::Manager(utils::Logger& logger, utils::Host& host, system::Kernel& kernel)
    : logger_(logger), facility_(host, kernel) {}

Manager New(utils::Logger& logger) { return Manager(logger, utils::Host::System(), system::SystemKernel::Get()); }

Manager New(utils::Logger& logger, utils::Host& host, system::Kernel& kernel) { return Manager(logger, host, kernel); }

std::string formatGiB(double gib) {
  char buffer[64];
  // snprintf stops at the buffer's end, so a huge value would be cut rather than overrun it.
  // 8589934592 bytes arrive here as 8 and become "8.00GB".
  std::snprintf(buffer, sizeof buffer, "%.2fGB", gib);
  return buffer;
}

std::string formatDiskSize(const system::DiskUsage& usage) {
  char buffer[160];
  // 100 GiB with 25 used and 75 free reads "100.00GB (25.00GB used, 75.00GB free, 25.0% used)".
  // UsedPercent is printed as it comes, not worked out from the other figures.
  std::snprintf(buffer, sizeof buffer, "%.2fGB (%.2fGB used, %.2fGB free, %.1f%% used)",
                static_cast<double>(usage.Total) * kGiB, static_cast<double>(usage.Used) * kGiB,
                static_cast<double>(usage.Free) * kGiB, usage.UsedPercent);
  return buffer;
}

HardwareInfo Manager::GetHardwareInfo() {
  HardwareInfo info;
  info.CPUModel = getCPUModel();
  info.CPUCores = getCPUCores();
  info.RAM = getRAMSize();
  info.Swap = getSwapSize();
  info.Disks = getDiskDetails();
  logger_.Debug("Collected CPU, memory, and disk information", {{"cpu", info.CPUModel},
                                                                {"cores", info.CPUCores},
                                                                {"ram", formatGiB(info.RAM)},
                                                                {"swap", formatGiB(info.Swap)},
                                                                {"disks", info.Disks ? info.Disks->size() : 0}});
  return info;
}

std::string Manager::getCPUModel() {
  // Each of these single queries starts its own deadline, so a slow one does not shorten the time
  // of the next.
  auto processors = facility_.Processors(utils::Deadline(system::kQueryLimit));
  if (!processors.Ok()) {
    logger_.Warn("Failed to get CPU info", {{"error", processors.Err()}});
    return "Unknown";
  }
  // A successful query without processors gives the same text as a failure, but no warning.
  if (processors.Value().empty()) return "Unknown";
  // The first processor speaks for the whole machine, even if others differ.
  return processors.Value().front().ModelName;
}

int Manager::getCPUCores() {
  return orZero(logger_, facility_.LogicalProcessorCount(utils::Deadline(system::kQueryLimit)),
                "Failed to get CPU core count");
}

double Manager::getRAMSize() {
  const auto bytes =
      orZero(logger_, facility_.MemoryTotal(utils::Deadline(system::kQueryLimit)), "Failed to get memory info");
  return static_cast<double>(bytes) * kGiB;
}

double Manager::getSwapSize() {
  const auto bytes =
      orZero(logger_, facility_.SwapTotal(utils::Deadline(system::kQueryLimit)), "Failed to get swap info");
  return static_cast<double>(bytes) * kGiB;
}

std::optional<std::vector<models::DiskInfo>> Manager::getDiskDetails() {
  // One limit covers the partition list and every usage query.
  const utils::Deadline deadline(system::kDiskQueryLimit);
  auto partitions = facility_.Partitions(deadline);
  if (!partitions.Ok()) {
    logger_.Warn("Failed to get disk partitions", {{"error", partitions.Err()}});
    return std::vector<models::DiskInfo>{};
  }
  // Created only with the first usable partition. The result is therefore absent, not empty, when
  // every partition is skipped or fails its usage query.
  std::optional<std::vector<models::DiskInfo>> disks;
  for (const auto& partition : partitions.Value()) {
    if (skippedType(partition.FSType)) continue;
    auto usage = facility_.Usage(partition.MountPoint, deadline);
    if (!usage.Ok()) {
      logger_.Warn("Failed to get disk usage", {{"error", usage.Err()}, {"mountpoint", partition.MountPoint}});
      // One unreadable mount point costs only its own entry; the others are still reported, in the
      // order of the partition list.
      continue;
    }
    if (!disks) disks.emplace();
    disks->push_back(models::DiskInfo{partition.Device, formatDiskSize(usage.Value()), partition.MountPoint});
  }
  return disks;
}

}  // namespace kestrune::hardware
