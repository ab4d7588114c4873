/*
 * Checks the deadline runner, the text parsers behind the facility and the address formatting
 * helpers against fixed inputs, so no result depends on the machine running the tests. The
 * deadline tests go through worker threads: a query is held back by a promise or by the fake
 * kernel's delay, and what the caller gets back at its limit is examined. The parser tests are
 * mostly tables of literal kernel text with the expected values, including truncated and malformed
 * input. The last test runs the same parsers over captured /proc files and builds its filesystem
 * set from one folder before using it on the mount tables of another.
 */
#include "internal/system/facility.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/system/deadline.h"
#include "internal/system/testing/helpers.h"
#include "internal/system/testing/testing.h"

namespace kestrune::system {
namespace {

using namespace std::chrono_literals;
using testing::ReadText;

TEST(RunWithDeadline, QueryPastItsLimitFails) {
  auto fast = RunWithDeadline(utils::Deadline(5s), [] { return utils::Result<int>(7); });
  ASSERT_TRUE(fast.Ok());
  EXPECT_EQ(fast.Value(), 7);

  // A query that ends only when released (or after 30 s): any return before is the limit's,
  // however slow the machine.
  auto release = std::make_shared<std::promise<void>>();
  // A shared_future can be copied into the lambda, so the worker holds its own handle and does not
  // refer to this stack frame after the caller has given up on it.
  std::shared_future<void> released = release->get_future().share();
  const auto started = std::chrono::steady_clock::now();
  auto slow = RunWithDeadline(utils::Deadline(30ms), [released] {
    released.wait_for(30s);
    return utils::Result<int>(1);
  });
  // Taken before the release, so the figure covers only the wait for the 30 ms limit.
  const auto took = std::chrono::steady_clock::now() - started;
  release->set_value();
  ASSERT_FALSE(slow.Ok());
  EXPECT_EQ(slow.Err().Message(), "deadline exceeded");
  // 10 s lies well between the 30 ms limit and the 30 s the query would hold out for, so a slow
  // machine still passes while a caller that waited for the query to end does not.
  EXPECT_LT(took, 10s);

  // With nothing left of the limit the query must not even start. Capturing ran by reference
  // relies on that, or on the query ending before the test does.
  bool ran = false;
  auto expired = RunWithDeadline(utils::Deadline(0s), [&ran] {
    ran = true;
    return utils::Result<int>(1);
  });
  EXPECT_FALSE(expired.Ok());
  EXPECT_FALSE(ran);
}

// The worker of a query that overran its limit is still busy with it: the next query runs on
// another one instead of waiting behind it.
TEST(RunWithDeadline, AQueryStillRunningDoesNotHoldUpTheNext) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // This wait has no timeout of its own, so the worker stays occupied until set_value below.
  auto stuck = RunWithDeadline(utils::Deadline(30ms), [released] {
    released.wait();
    return utils::Result<int>(1);
  });
  EXPECT_FALSE(stuck.Ok());
  auto next = RunWithDeadline(utils::Deadline(10s), [] { return utils::Result<int>(2); });
  // Released only after the second query has returned, so the first worker is busy throughout it.
  // It comes before the ASSERT because a failed ASSERT leaves the test at once and would skip the
  // release.
  release->set_value();
  ASSERT_TRUE(next.Ok()) << next.Err().Message();
  EXPECT_EQ(next.Value(), 2);
}

TEST(RunWithDeadline, SharedLimitCoversLaterQueries) {
  // Declared ahead of the facility that refers to it, and so destroyed after it. The four figures
  // are block size, total, free and available blocks.
  FakeKernel kernel;
  kernel.SetStatfs("/", {4096, 100, 50, 40});
  kernel.SetStatfs("/srv", {4096, 100, 50, 40});
  utils::FakeRunner runner;
  utils::Host host("/no-such-root", runner);
  Facility facility(host, kernel);
  // The first query answers at once, well inside the limit however slow the machine; by the
  // second at most 500 ms are left, less than it takes, though it would end within a limit of
  // its own. A slower machine only leaves it less.
  const utils::Deadline shared(1500ms);
  EXPECT_TRUE(facility.Usage("/", shared).Ok());
  std::this_thread::sleep_for(1s);
  // Set only now, so that the first query is not slowed and the time used up so far is the sleep
  // above.
  kernel.SetDelay(1s);
  auto late = facility.Usage("/srv", shared);
  ASSERT_FALSE(late.Ok());
  EXPECT_EQ(late.Err().Message(), "deadline exceeded");
}  // the fake waits here for the call still sleeping

TEST(DiskUsage, FromStatfsFigures) {
  constexpr std::uint64_t kGiBBlocks = (1ull << 30) / 4096;
  struct Row {
    std::string name;
    StatfsInfo info;
    DiskUsage want;
  };
  // Used is total minus free, 100 - 60 = 40 GiB, while the percentage is taken over used plus
  // available, 40 / 95 or about 42.1, not over the total. An empty filesystem has a zero divisor
  // and must give 0. With 20 blocks free of 10 the unsigned difference would wrap around, so Used
  // is held at 0 while Free still reports 20 * 1024 = 20480.
  const std::vector<Row> rows = {
      // 100 GiB with 40 GiB used, 55 GiB available: the 5 GiB reserve is in neither figure.
      {"reserved blocks",
       {4096, 100 * kGiBBlocks, 60 * kGiBBlocks, 55 * kGiBBlocks},
       {100ull << 30, 40ull << 30, 55ull << 30, 40.0 / 95.0 * 100}},
      {"empty filesystem", {4096, 0, 0, 0}, {0, 0, 0, 0}},
      {"more free than total", {1024, 10, 20, 20}, {10240, 0, 20480, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The defaulted operator== compares UsedPercent exactly, with no tolerance, so the expected
    // value is written as a quotient times 100 and not as a rounded decimal.
    EXPECT_EQ(usageFromStatfs(row.info), row.want);
  }
}

TEST(ParseMountinfo, PhysicalTypesInTableOrder) {
  const std::set<std::string, std::less<>> physical = {"ext4", "vfat", "btrfs", "squashfs"};
  // The number of optional fields before the lone "-" varies (two on the root line, none on the
  // others), so the type has to be found from that separator and not by a fixed position. Lines
  // without a separator are dropped, but one that ends after the type is kept with an empty
  // Device. proc is left out because it is not in the set; zfs is not in it either and is kept.
  // The doubled backslashes put the literal escapes \040 and \134 in the text, a blank and a
  // backslash once decoded.
  const std::string text =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "28 1 254:0 / / rw,relatime shared:1 master:2 - ext4 /dev/vda rw\n"
      "29 28 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
      "30 28 0:40 / /mnt/my\\040disk rw - btrfs /dev/mapper/vg-my\\134disk rw\n"
      "31 28 0:41 / /tank rw - zfs tank/data rw,xattr\n"
      "32 28 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
      "33 28 8:2 / /truncated rw\n"
      "34 28 8:2 / /no-source rw - ext4\n"
      "35 28 8:2\n"
      "\n";
  const std::vector<Partition> want = {
      {"/dev/vda", "/", "ext4"},
      {"/dev/sda1", "/boot/efi", "vfat"},
      {"/dev/mapper/vg-my\\disk", "/mnt/my disk", "btrfs"},
      {"tank/data", "/tank", "zfs"},
      {"/dev/loop0", "/snap/core/1", "squashfs"},
      {"", "/no-source", "ext4"},
  };
  EXPECT_EQ(parseMountinfo(text, physical), want);
}

TEST(ParsePhysicalFilesystems, DropsNodevTypes) {
  // The mark may be followed by a tab or by blanks, and unmarked types may be indented by either.
  // A line of three words yields no type.
  const auto types = parsePhysicalFilesystems("nodev\tsysfs\nnodev   proc\n\text4\n        vfat\nbogus line here\n");
  EXPECT_EQ(types, (std::set<std::string, std::less<>>{"ext4", "vfat"}));
}

TEST(ParseCPUInfo, ModelPerProcessor) {
  struct Row {
    std::string name;
    std::string text;
    std::vector<Processor> want;
    int count;
  };
  // Keys must match whole: "cpu MHz" and "CPU part" supply no model, and "processor 0" on s390x is
  // not a processor entry. A processor without a model still gets an entry with empty text, as
  // does one whose model line breaks off before the colon. The single "Processor" line comes first
  // and is applied to both entries after it.
  const std::vector<Row> rows = {
      {"x86",
       "processor\t: 0\nmodel name\t: AMD EPYC\ncpu MHz\t: 2000\n\nprocessor\t: 1\nmodel name\t: AMD EPYC\n",
       {{"AMD EPYC"}, {"AMD EPYC"}},
       2},
      {"old ARM with one Processor line",
       "Processor\t: ARMv7 Processor rev 2 (v7l)\nprocessor\t: 0\nprocessor\t: 1\n",
       {{"ARMv7 Processor rev 2 (v7l)"}, {"ARMv7 Processor rev 2 (v7l)"}},
       2},
      {"arm64 without a model", "processor\t: 0\nBogoMIPS\t: 48.00\nCPU part\t: 0xd08\n", {{""}}, 1},
      {"POWER cpu line",
       "processor\t: 0\ncpu\t\t: POWER8E (raw), altivec supported\n",
       {{"POWER8E (raw), altivec supported"}},
       1},
      {"s390x has no processor lines", "vendor_id       : IBM/S390\nprocessor 0: version = FF\n", {}, 0},
      {"truncated", "processor\t: 0\nmodel na", {{""}}, 1},
      {"empty", "", {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parseCPUInfo(row.text), row.want);
    // The count comes from a separate function, which has to agree with the number of entries
    // parsed from the same text.
    EXPECT_EQ(countCPUInfoProcessors(row.text), row.count);
  }
}

TEST(CountCPUList, RangesAndSingles) {
  // Four from 0-3, one for 8 and two from 10-11 make 7.
  EXPECT_EQ(countCPUList("0-3,8,10-11\n").Value(), 7);
  EXPECT_EQ(countCPUList("0\n").Value(), 1);
  // The last two are about overflow: 0-2147483647 names 2147483648 CPUs, one more than a 32-bit
  // int holds, and 0-2147483646 fills the int exactly, so the extra 5 tips the sum over.
  for (const std::string bad : {"", "3-1", "a-b", "0-", "1,,2", "0-2147483647", "0-2147483646,5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(countCPUList(bad).Ok());
  }
}

TEST(ParseMeminfo, BytesAndFailures) {
  const std::string text =
      "MemTotal:        8388608 kB\nMemFree:  1 kB\nSwapTotal:             0 kB\nHugepagesize: 2048\n";
  // 8388608 kB times 1024. Hugepagesize below has no unit in this text and so is returned
  // unscaled.
  EXPECT_EQ(parseMeminfoBytes(text, "MemTotal").Value(), 8589934592ull);
  EXPECT_EQ(parseMeminfoBytes(text, "SwapTotal").Value(), 0u);
  EXPECT_EQ(parseMeminfoBytes(text, "Hugepagesize").Value(), 2048u);
  // A key with no figure and a key that is absent are different errors, each naming the key.
  EXPECT_EQ(parseMeminfoBytes("MemTotal:\n", "MemTotal").Err().Message(), "invalid MemTotal value \"\"");
  EXPECT_EQ(parseMeminfoBytes("MemFree: 1 kB\n", "SwapTotal").Err().Message(), "SwapTotal not found in /proc/meminfo");
  // Twenty nines exceed the 64-bit maximum of about 1.8e19 even before scaling, and must fail
  // instead of wrapping.
  EXPECT_FALSE(parseMeminfoBytes("MemTotal: 99999999999999999999 kB\n", "MemTotal").Ok());
}

TEST(ParseUptimeAndLoad, TruncatedFilesFail) {
  // The fraction is cut off, not rounded: 90061.93 gives 90061.
  EXPECT_EQ(parseUptime("90061.93 170000.12\n").Value(), 90061u);
  EXPECT_EQ(parseUptime("59\n").Value(), 59u);
  EXPECT_FALSE(parseUptime("").Ok());
  EXPECT_FALSE(parseUptime("-3.0 1.0").Ok());
  EXPECT_FALSE(parseUptime(std::string(64 * 1024, '1') + "\n").Ok());  // a line of 64 KiB ends the reading
  EXPECT_EQ(parseLoadAverage("0.52 1.25 2.00 2/412 93821\n").Value(), (LoadAverage{0.52, 1.25, 2.0}));
  EXPECT_FALSE(parseLoadAverage("0.52 1.2").Ok());
  EXPECT_FALSE(parseLoadAverage("0.52 x 2.00 1/1 1").Ok());
  // The usual C and C++ number parsers accept "nan" and "inf", so these have to be turned down
  // separately.
  EXPECT_FALSE(parseLoadAverage("nan 1.0 2.0").Ok());
  EXPECT_FALSE(parseLoadAverage("0.5 inf 2.0").Ok());
}

TEST(FormatIP, StandardTextForms) {
  struct Row {
    std::string in;
    std::string want;
  };
  // Only the ::ffff: prefix makes an address print as IPv4. The last row lacks it, so its bytes
  // 1.2 and 3.4 print as the hexadecimal groups 102 and 304.
  const std::vector<Row> rows = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"2001:db8::1", "2001:db8::1"},
      {"fe80::fc:ff:fe00:1", "fe80::fc:ff:fe00:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run goes
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs goes
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(FormatIP(ParseTestAddress(row.in).IP), row.want);
  }
  EXPECT_EQ(FormatIP({1, 2, 3}), "");
  EXPECT_EQ(prefixLength({255, 255, 255, 0}), 24);
  // One bits that resume after a zero have no prefix length, so the answer is nullopt and not 8 or
  // 16.
  EXPECT_EQ(prefixLength({255, 0, 255, 0}), std::nullopt);
}

TEST(DashedMachineID, OnlyThirtyTwoCharacters) {
  EXPECT_EQ(dashedMachineID("3d1219c7c4c5404aaa1f6d2a48adfda4"), "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  EXPECT_EQ(dashedMachineID("3d1219c7c4c5404aaa1f6d2a48adfda"), std::nullopt);
  EXPECT_EQ(dashedMachineID(""), std::nullopt);
}

// The real-world /proc captures: every file parses, with a few values checked by hand.
TEST(ProcFixtures, ParseWithKnownValues) {
  const std::filesystem::path dir = testing::FixturesDir() + "/proc";
  // GTEST_SKIP returns from the test, so nothing below runs without the captures.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no fixture folder " << dir;

  for (const auto& entry : std::filesystem::directory_iterator(dir / "cpuinfo")) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = ReadText(entry.path());
    const auto processors = parseCPUInfo(text);
    // Independent count: lines whose key, before the colon, is exactly "processor".
    std::size_t lines = 0;
    std::string firstModel;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Keys are padded with tabs or blanks before the colon, which must go before the exact
      // comparison. That comparison is case-sensitive, so the "Processor" line of older ARM
      // kernels is not counted.
      std::string key = line.substr(0, colon);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
      if (key == "processor") ++lines;
      if (key == "model name" && firstModel.empty()) firstModel = line.substr(line.find_first_not_of(" \t", colon + 1));
    }
    EXPECT_EQ(processors.size(), lines);
    // Captures that have no "model name" line, or no processors, have nothing to compare here.
    if (!firstModel.empty() && !processors.empty()) {
      EXPECT_EQ(processors.front().ModelName, firstModel);
    }
  }
  const auto x86 = parseCPUInfo(ReadText(dir / "cpuinfo/ansible-x86_64-8cpu-cpuinfo"));
  ASSERT_EQ(x86.size(), 8u);
  EXPECT_EQ(x86.front().ModelName, "Intel(R) Core(TM) i7-4800MQ CPU @ 2.70GHz");
  const auto pi = ReadText(dir / "cpuinfo/pytorch-cpuinfo-raspberrypi3");
  EXPECT_EQ(countCPUInfoProcessors(pi), 4);
  EXPECT_EQ(parseCPUInfo(pi).front().ModelName, "ARMv7 Processor rev 4 (v7l)");
  EXPECT_EQ(parseCPUInfo(ReadText(dir / "cpuinfo/facter2-panda-armel")).front().ModelName,
            "ARMv7 Processor rev 2 (v7l)");

  for (const auto& entry : std::filesystem::directory_iterator(dir / "meminfo")) {
    SCOPED_TRACE(entry.path().filename().string());
    auto total = parseMeminfoBytes(ReadText(entry.path()), "MemTotal");
    ASSERT_TRUE(total.Ok()) << total.Err().Message();
    // Holds for a figure scaled from kB, and would usually fail if the scaling were left out.
    EXPECT_EQ(total.Value() % 1024, 0u);
    EXPECT_GT(total.Value(), 0u);
  }
  EXPECT_EQ(parseMeminfoBytes(ReadText(dir / "meminfo/gopsutil-intelcorei5"), "MemTotal").Value(), 16115528ull * 1024);

  // Collects the types of every filesystems capture, so the mount tables below are filtered by the
  // union and not by the list of one machine.
  std::set<std::string, std::less<>> physical;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "filesystems")) {
    SCOPED_TRACE(entry.path().filename().string());
    const auto types = parsePhysicalFilesystems(ReadText(entry.path()));
    EXPECT_EQ(types.count("ext4"), 1u);
    EXPECT_EQ(types.count("sysfs"), 0u);
    EXPECT_EQ(types.count("proc"), 0u);
    physical.insert(types.begin(), types.end());
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir / "mountinfo")) {
    SCOPED_TRACE(entry.path().filename().string());
    for (const auto& partition : parseMountinfo(ReadText(entry.path()), physical)) {
      EXPECT_TRUE(physical.count(partition.FSType) == 1 || partition.FSType == "zfs") << partition.FSType;
      EXPECT_EQ(partition.MountPoint.front(), '/');
    }
  }
  // Pins one mount table to a known first entry, since the loop above checks only the partitions
  // it is given and says nothing about an empty result.
  const auto btrfs = parseMountinfo(ReadText(dir / "mountinfo/util-linux-libmount-mountinfo_btrfs"), physical);
  ASSERT_FALSE(btrfs.empty());
  EXPECT_EQ(btrfs.front().FSType, "btrfs");
}

}  // namespace
}  // namespace kestrune::system
