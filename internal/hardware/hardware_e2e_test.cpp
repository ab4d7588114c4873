// The hardware figures of this machine, checked against its own tools.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "internal/hardware/hardware.h"
#include "internal/system/testing/helpers.h"
#include "internal/utils/testing/testing.h"
#include "internal/utils/text.h"

namespace kestrune::hardware {
namespace {

using system::testing::HasTool;
using system::testing::ToolOutput;

// Reads the leading digits and stops at the first other character, so a trailing newline does no
// harm. Text without leading digits gives 0.
std::uint64_t number(std::string_view text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Compares the collected figures with getconf and free, and requires that no query fell back to
// its neutral value.
TEST(HardwareE2E, ProcessorsAndMemory) {
  utils::CaptureLogger log;
  Manager manager = New(log);
  const HardwareInfo info = manager.GetHardwareInfo();
  // The expected count is of processors online, not of those configured.
  EXPECT_EQ(static_cast<std::uint64_t>(info.CPUCores), number(ToolOutput("getconf", {"_NPROCESSORS_ONLN"})));
  EXPECT_NE(info.CPUModel, "Unknown");

  // free -b prints MemTotal and SwapTotal in bytes.
  std::istringstream free(ToolOutput("free", {"-b"}));
  for (std::string line; std::getline(free, line);) {
    const auto fields = utils::SplitFields(line);
    if (fields.size() < 2) continue;
    if (fields[0] == "Mem:") {
      // Exact equality is sound here: both sides turn the same byte count into a double and
      // multiply it by the same constant.
      EXPECT_EQ(info.RAM, static_cast<double>(number(fields[1])) * kGiB);
    }
    if (fields[0] == "Swap:") {
      EXPECT_EQ(info.Swap, static_cast<double>(number(fields[1])) * kGiB);
    }
  }
  // A fallback shows up as a warning, so this also catches a failure whose neutral value happens
  // to match, such as 0 on a machine without swap.
  for (const auto& entry : log.Entries()) EXPECT_NE(entry.EntryLevel, utils::Level::Warn) << entry.Message;
}

// Rebuilds the expected partition list from /proc/filesystems and findmnt, then checks each
// entry's size text against df.
TEST(HardwareE2E, DisksAsFindmntAndDfSeeThem) {
  if (!HasTool("findmnt") || !HasTool("df")) GTEST_SKIP() << "no findmnt or df";
  // Block-backed types from /proc/filesystems, as the kernel lists them.
  std::set<std::string> physical = {"zfs"};
  std::istringstream filesystems(ToolOutput("cat", {"/proc/filesystems"}));
  for (std::string line; std::getline(filesystems, line);) {
    const auto fields = utils::SplitFields(line);
    // Types that need no block device carry a "nodev" column in front, so a line with a single
    // field names a block-backed type. ZFS is listed with "nodev", which is why it is put in the
    // set beforehand.
    if (fields.size() == 1) physical.emplace(fields[0]);
  }
  // Has to stay in step with skippedType in hardware.cpp.
  for (const char* skipped : {"tmpfs", "devtmpfs", "proc", "sysfs", "devpts", "squashfs"}) physical.erase(skipped);

  std::vector<std::string> mountPoints;
  // Reads the mounts as process 1 sees them. Raw output escapes blanks inside a path, so each line
  // splits into exactly two fields.
  std::istringstream mounts(ToolOutput("findmnt", {"--task", "1", "-rn", "-o", "TARGET,FSTYPE"}));
  for (std::string line; std::getline(mounts, line);) {
    const auto fields = utils::SplitFields(line);
    if (fields.size() == 2 && physical.count(std::string(fields[1])) == 1) mountPoints.emplace_back(fields[0]);
  }

  utils::CaptureLogger log;
  const auto disks = New(log).getDiskDetails();
  if (mountPoints.empty()) {
    // With nothing to report the list is absent, not empty.
    EXPECT_FALSE(disks.has_value());
    return;
  }
  ASSERT_TRUE(disks.has_value());
  ASSERT_EQ(disks->size(), mountPoints.size());
  for (std::size_t i = 0; i < disks->size(); ++i) {
    const auto& disk = (*disks)[i];
    SCOPED_TRACE(disk.MountPoint);
    // The order must agree too, since entries are paired by index.
    EXPECT_EQ(disk.MountPoint, mountPoints[i]);
    std::istringstream df(ToolOutput("df", {"-B1", "--output=size,used,avail", disk.MountPoint}));
    std::string header;
    std::uint64_t size = 0;
    std::uint64_t used = 0;
    std::uint64_t avail = 0;
    // Drops the column titles before the numbers are read.
    std::getline(df, header);
    df >> size >> used >> avail;
    // The share is taken of used plus available space, not of the size, because a filesystem may
    // reserve blocks: size 100, used 30 and available 60 give 33.3, not 30.
    const double percent = used + avail == 0 ? 0 : static_cast<double>(used) / static_cast<double>(used + avail) * 100;
    // Usage may move between the two readings; the size may not.
    EXPECT_EQ(disk.Size.substr(0, disk.Size.find(' ')), formatGiB(static_cast<double>(size) * kGiB));
    double gotUsed = 0;
    double gotFree = 0;
    double gotPercent = 0;
    // The starred total is read but not stored or counted, hence 3 and not 4.
    ASSERT_EQ(
        std::sscanf(disk.Size.c_str(), "%*fGB (%lfGB used, %lfGB free, %lf%% used)", &gotUsed, &gotFree, &gotPercent),
        3);
    // The margins cover the rounding to two decimals (one for the percentage) and writes that
    // happen between the two readings.
    EXPECT_NEAR(gotUsed, static_cast<double>(used) * kGiB, 0.05);
    EXPECT_NEAR(gotFree, static_cast<double>(avail) * kGiB, 0.05);
    EXPECT_NEAR(gotPercent, percent, 0.2);
  }
}

}  // namespace
}  // namespace kestrune::hardware
