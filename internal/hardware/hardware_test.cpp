/*
 * Checks the hardware figures against fixture directories and scripted kernel answers, so the
 * results don't depend on the machine that runs the tests. A Rig wires the fakes to a Manager; a
 * test picks the fixture root, sets any statfs answers it needs, and only then asks for the
 * figures. The record and the log are both compared, because a failed query shows up as a neutral
 * value plus a warning. The last test feeds the formatting functions directly.
 */
#include "internal/hardware/hardware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/system/testing/helpers.h"
#include "internal/system/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::hardware {
namespace {

using system::testing::ExpectLogged;
using system::testing::ExpectNoWarnings;
using utils::CaptureLogger;
using utils::Level;

// Blocks of 4096 bytes in one GiB: 1073741824 / 4096 = 262144. It lets the statfs answers below be
// written in GiB.
constexpr std::uint64_t kGiBBlocks = (1ull << 30) / 4096;

// The member order matters: members are built from top to bottom, and host and manager are
// constructed from the ones above them. Moving manager up would hand it objects that don't exist
// yet.
struct Rig {
  explicit Rig(const std::string& root) : host(utils::Testdata(root), runner), manager(New(log, host, kernel)) {}

  utils::FakeRunner runner;
  system::FakeKernel kernel;
  CaptureLogger log;
  utils::Host host;
  Manager manager;
};

TEST(GetHardwareInfo, HostWithDisksOfEveryKind) {
  Rig rig("x86-host");
  // The values are block size, total, free and available blocks. Used is total minus free, 100 -
  // 60 = 40 GiB, and the percentage is 40 / (40 + 55) = 42.1, so the 5 GiB between free and
  // available count in neither.
  rig.kernel.SetStatfs("/", {4096, 100 * kGiBBlocks, 60 * kGiBBlocks, 55 * kGiBBlocks});
  // 131072 blocks are 512 MiB and 114688 are 448 MiB, so 64 MiB are used: 0.0625 prints as 0.06,
  // and 64 / 512 is 12.5%.
  rig.kernel.SetStatfs("/boot/efi", {4096, 131072, 114688, 114688});
  rig.kernel.SetStatfs("/mnt/backup disk", {4096, 10 * kGiBBlocks, 10 * kGiBBlocks, 10 * kGiBBlocks});
  rig.kernel.SetStatfs("/srv", {4096, 10 * kGiBBlocks, 10 * kGiBBlocks, 10 * kGiBBlocks});
  // With nothing available the divisor is the used space alone, which gives exactly 100%.
  rig.kernel.SetStatfs("/tank", {4096, kGiBBlocks, 0, 0});
  // Has an answer ready, so its absence from the result comes from the filesystem type and not
  // from a failed statfs.
  rig.kernel.SetStatfs("/snap/core22/1380", {4096, 1, 0, 0});
  // /media/usb has no answer: it vanished between the mount table and its statfs.

  const HardwareInfo info = rig.manager.GetHardwareInfo();
  EXPECT_EQ(info.CPUModel, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
  EXPECT_EQ(info.CPUCores, 2);
  EXPECT_EQ(info.RAM, 8.0);
  EXPECT_EQ(info.Swap, 2.0);
  // Rows are expected in the order the mounts are asked about, and /dev/sdb1 appears twice because
  // a device mounted at two places is not merged.
  const std::vector<models::DiskInfo> disks = {
      {"/dev/sda2", "100.00GB (40.00GB used, 55.00GB free, 42.1% used)", "/"},
      {"/dev/sda1", "0.50GB (0.06GB used, 0.44GB free, 12.5% used)", "/boot/efi"},
      {"/dev/sdb1", "10.00GB (0.00GB used, 10.00GB free, 0.0% used)", "/mnt/backup disk"},
      {"/dev/sdb1", "10.00GB (0.00GB used, 10.00GB free, 0.0% used)", "/srv"},
      {"tank", "1.00GB (1.00GB used, 0.00GB free, 100.0% used)", "/tank"},
  };
  ASSERT_TRUE(info.Disks.has_value());
  EXPECT_EQ(*info.Disks, disks);

  // The squashfs image is never asked about; the vanished mount is, and is reported.
  EXPECT_EQ(rig.kernel.StatfsCalls(),
            (std::vector<std::string>{"/", "/boot/efi", "/mnt/backup disk", "/srv", "/media/usb", "/tank"}));
  ExpectLogged(rig.log, "Failed to get disk usage", Level::Warn);
  EXPECT_EQ(CaptureLogger::FieldOf(*rig.log.Find("Failed to get disk usage"), "mountpoint"), "/media/usb");

  const auto* collected = rig.log.Find("Collected CPU, memory, and disk information");
  // Ends the test here if the entry is missing, since the pointer is dereferenced below.
  ASSERT_NE(collected, nullptr);
  EXPECT_EQ(collected->EntryLevel, Level::Debug);
  EXPECT_EQ(CaptureLogger::FieldOf(*collected, "cpu"), info.CPUModel);
  EXPECT_EQ(CaptureLogger::FieldOf(*collected, "cores"), "2");
  EXPECT_EQ(CaptureLogger::FieldOf(*collected, "ram"), "8.00GB");
  EXPECT_EQ(CaptureLogger::FieldOf(*collected, "swap"), "2.00GB");
  // Counts the rows kept, so the vanished mount is not in it.
  EXPECT_EQ(CaptureLogger::FieldOf(*collected, "disks"), "5");
}

TEST(GetHardwareInfo, ArmBoardWithoutModelOrDisks) {
  Rig rig("arm-no-model");
  const HardwareInfo info = rig.manager.GetHardwareInfo();
  EXPECT_EQ(info.CPUModel, "");  // a first entry without a model is not "Unknown"
  EXPECT_EQ(info.CPUCores, 2);
  EXPECT_EQ(info.RAM, 3.725290298461914);  // 4,000,000,000 bytes, unrounded
  EXPECT_EQ(info.Swap, 0.0);
  EXPECT_FALSE(info.Disks.has_value());  // only tmpfs and squashfs: absent, not empty
  ExpectNoWarnings(rig.log);
}

TEST(GetHardwareInfo, FailedQueriesGiveNeutralValues) {
  // The warnings are the complete set for a row: each one must be logged, and the total must
  // match, so an extra warning fails the test too.
  struct Row {
    std::string name;
    std::string root;
    std::string cpuModel;
    int cores;
    std::vector<std::string> warnings;
  };
  // "Unknown" doesn't imply a failed query: the truncated and s390x rows expect that model without
  // a CPU info warning.
  const std::vector<Row> rows = {
      {"nothing readable",
       "no-such-root",
       "Unknown",
       0,
       {"Failed to get CPU info", "Failed to get CPU core count", "Failed to get memory info",
        "Failed to get swap info", "Failed to get disk partitions"}},
      {"truncated files",
       "truncated",
       "Unknown",
       0,
       {"Failed to get CPU core count", "Failed to get memory info", "Failed to get swap info",
        "Failed to get disk partitions"}},
      {"s390x counts from the online list",
       "s390x",
       "Unknown",
       2,
       {"Failed to get memory info", "Failed to get swap info", "Failed to get disk partitions"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(row.root);
    const HardwareInfo info = rig.manager.GetHardwareInfo();
    EXPECT_EQ(info.CPUModel, row.cpuModel);
    EXPECT_EQ(info.CPUCores, row.cores);
    EXPECT_EQ(info.RAM, 0.0);
    EXPECT_EQ(info.Swap, 0.0);
    ASSERT_TRUE(info.Disks.has_value());  // a failed partition query gives [], not null
    EXPECT_TRUE(info.Disks->empty());
    for (const auto& message : row.warnings) ExpectLogged(rig.log, message, Level::Warn);
    std::size_t warnings = 0;
    for (const auto& entry : rig.log.Entries()) warnings += entry.EntryLevel == Level::Warn;
    EXPECT_EQ(warnings, row.warnings.size());
  }
}

TEST(FormatDiskSize, TwoDecimalsAndOnePercentDecimal) {
  // The percentage is supplied ready-made; the formatter only prints it. The ull suffix keeps the
  // shifts in 64 bits, as 100 << 30 doesn't fit an int.
  const system::DiskUsage usage{100ull << 30, 40ull << 30, 55ull << 30, 40.0 / 95.0 * 100};
  EXPECT_EQ(formatDiskSize(usage), "100.00GB (40.00GB used, 55.00GB free, 42.1% used)");
  EXPECT_EQ(formatGiB(3.725290298461914), "3.73GB");
}

}  // namespace
}  // namespace kestrune::hardware
