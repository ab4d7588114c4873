#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/system/facility.h"
#include "internal/system/kernel.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "pkg/models/host.h"

namespace kestrune::hardware {

// Memory, swap and disk figures are gibibytes, although their texts say "GB".
inline constexpr double kGiB = 1.0 / (1024.0 * 1024.0 * 1024.0);

struct HardwareInfo {
  std::string CPUModel;
  int CPUCores = 0;
  double RAM = 0;
  double Swap = 0;
  // Absent (JSON null) when no partition qualifies, empty after a failed partition query.
  std::optional<std::vector<models::DiskInfo>> Disks;
};

// Hardware figures of the host report; every failure degrades to a neutral value.
class Manager {
 public:
  Manager(utils::Logger& logger, utils::Host& host, system::Kernel& kernel);

  HardwareInfo GetHardwareInfo();

  std::string getCPUModel();
  int getCPUCores();
  double getRAMSize();
  double getSwapSize();
  std::optional<std::vector<models::DiskInfo>> getDiskDetails();

 private:
  utils::Logger& logger_;
  system::Facility facility_;
};

// The production host and kernel.
Manager New(utils::Logger& logger);
Manager New(utils::Logger& logger, utils::Host& host, system::Kernel& kernel);

// "%.2fGB (%.2fGB used, %.2fGB free, %.1f%% used)".
std::string formatDiskSize(const system::DiskUsage& usage);
// "%.2fGB".
std::string formatGiB(double gib);

}  // namespace kestrune::hardware
