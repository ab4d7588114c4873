// The detector on this machine, checked against the machine's own tools.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "internal/system/system.h"
#include "internal/system/testing/helpers.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::system {
namespace {

using testing::HasTool;
using testing::ToolOutput;

// Runs a real detector on this host and compares its answers with a second reading of the same
// facts, taken from a system tool or from files under /etc, /proc and /sys. Each test builds its
// own detector over a fresh CaptureLogger, so some can also check which messages were logged. The
// operating system and address tests skip when their source is absent. The last test puts a script
// of its own first in PATH, so it has to restore that process-wide variable before it ends. A file
// that cannot be read gives an empty first line, which the machine ID test takes as a missing
// source.
std::string firstLineOf(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(SystemE2E, KernelArchitectureAndHostname) {
  utils::CaptureLogger log;
  Detector detector = New(log);
  EXPECT_EQ(detector.GetKernelVersion(), ToolOutput("uname", {"-r"}));
  EXPECT_EQ(detector.getRunningKernel(), ToolOutput("uname", {"-r"}));
  EXPECT_EQ(detector.GetArchitecture(), ToolOutput("uname", {"-m"}));
  auto name = detector.GetHostname();
  // Stops the test here on a failed result, so Value() is read only from a successful one.
  ASSERT_TRUE(name.Ok());
  EXPECT_EQ(name.Value(), ToolOutput("hostname", {}));
}

TEST(SystemE2E, OperatingSystemFromReleaseFile) {
  if (!std::filesystem::exists("/etc/os-release")) GTEST_SKIP() << "no /etc/os-release";
  utils::CaptureLogger log;
  auto os = New(log).DetectOS();
  ASSERT_TRUE(os.Ok()) << os.Err().Message();
  // grep finds the line; the shell-style quotes are taken off here.
  const auto unquote = [](std::string line, const std::string& key) {
    // An empty grep output means the key is absent, for which the detector is expected to report
    // "Unknown".
    if (line.empty()) return std::string("Unknown");
    // Drops the key and its equals sign: for NAME="Debian" the first 5 characters go, and the
    // loops below strip the quotes to leave Debian.
    line = line.substr(key.size() + 1);
    while (!line.empty() && (line.front() == '"' || line.front() == '\'')) line.erase(0, 1);
    while (!line.empty() && (line.back() == '"' || line.back() == '\'')) line.pop_back();
    return line;
  };
  utils::SystemRunner runner;
  // The ^ anchor keeps PRETTY_NAME= and similar keys from matching, and -m1 takes the first hit
  // when a key is repeated.
  auto nameLine = runner.Exec("grep", {"-m1", "^NAME=", "/etc/os-release"});
  auto versionLine = runner.Exec("grep", {"-m1", "^VERSION=", "/etc/os-release"});
  ASSERT_TRUE(nameLine.Ok() && versionLine.Ok());
  EXPECT_EQ(os.Value().Type, unquote(std::string(utils::TrimSpace(nameLine.Value().Stdout)), "NAME"));
  EXPECT_EQ(os.Value().Version, unquote(std::string(utils::TrimSpace(versionLine.Value().Stdout)), "VERSION"));
}

TEST(SystemE2E, MachineIDFromItsSources) {
  utils::CaptureLogger log;
  const std::string id = New(log).GetMachineID();
  std::string want;
  const std::string dmi = firstLineOf("/sys/class/dmi/id/product_uuid");
  const std::string machineID = firstLineOf("/etc/machine-id");
  // The order of the branches is the expected precedence: the DMI UUID, then the machine ID, then
  // the boot ID. The DMI file is often readable by root only, so the branch taken can depend on
  // the user running the test.
  if (!dmi.empty()) {
    want = utils::ASCIILower(dmi);
  } else if (machineID.size() == 32) {
    // Groups the 32 characters as 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
    // 01234567-89ab-cdef-0123-456789abcdef.
    want = machineID.substr(0, 8) + "-" + machineID.substr(8, 4) + "-" + machineID.substr(12, 4) + "-" +
           machineID.substr(16, 4) + "-" + machineID.substr(20);
  } else {
    want = utils::ASCIILower(firstLineOf("/proc/sys/kernel/random/boot_id"));
  }
  EXPECT_EQ(id, want);
  EXPECT_EQ(log.Find("Failed to get host ID, using hostname as fallback"), nullptr);
}

TEST(SystemE2E, PrimaryAddressAsIpReportsIt) {
  if (!HasTool("ip")) GTEST_SKIP() << "no ip tool";
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an array, so
  // the next line fails the test instead of a throw.
  const auto links = nlohmann::json::parse(ToolOutput("ip", {"-j", "addr"}), nullptr, false);
  ASSERT_TRUE(links.is_array());
  std::string want;
  for (const auto& link : links) {
    std::set<std::string> flags;
    for (const auto& flag : link.value("flags", nlohmann::json::array())) flags.insert(flag.get<std::string>());
    if (flags.count("UP") == 0 || flags.count("LOOPBACK") == 1) continue;
    for (const auto& address : link.value("addr_info", nlohmann::json::array())) {
      const std::string local = address.value("local", "");
      // rfind from position 0 is a prefix test; it passes over 127.x addresses even when they sit
      // on an interface without the LOOPBACK flag.
      if (address.value("family", "") == "inet" && local.rfind("127.", 0) != 0) {
        want = local;
        break;
      }
    }
    // The break above leaves only the address loop; this one ends the search at the first
    // interface with a usable address. If none has one, want stays empty and the detector must
    // return an empty text too.
    if (!want.empty()) break;
  }
  utils::CaptureLogger log;
  EXPECT_EQ(New(log).GetIPAddress(), want);
}

TEST(SystemE2E, UptimeLoadAndSELinux) {
  const auto readUptime = [] {
    std::ifstream in("/proc/uptime");
    double seconds = 0;
    in >> seconds;
    return static_cast<std::uint64_t>(seconds);
  };
  utils::CaptureLogger log;
  Detector detector = New(log);
  // The clock may tick while the detector works, so uptime is read on both sides. Read at 59.9 s
  // and again at 60.1 s, it truncates to 59 and 60, and the text for either is accepted.
  const std::uint64_t before = readUptime();
  const SystemInfo info = detector.GetSystemInfo();
  const std::uint64_t after = readUptime();
  EXPECT_TRUE(info.Uptime == formatUptime(before) || info.Uptime == formatUptime(after)) << info.Uptime;
  for (const double average : info.LoadAverages) EXPECT_GE(average, 0.0);
  std::ifstream loadavg("/proc/loadavg");
  double one = -1;
  loadavg >> one;
  // The load average moves between the two readings, hence a tolerance rather than equality.
  EXPECT_NEAR(info.LoadAverages[0], one, 1.0);
  if (!HasTool("getenforce")) {
    EXPECT_TRUE(info.SELinuxStatus == "disabled" || std::filesystem::exists("/etc/selinux/config"));
  }
  for (const auto& entry : log.Entries()) EXPECT_NE(entry.EntryLevel, utils::Level::Warn) << entry.Message;
}

TEST(SystemE2E, RebootCheckAnswers) {
  utils::CaptureLogger log;
  Detector detector = New(log);
  const RebootStatus status = detector.CheckRebootRequired();
  // The reason is one of a fixed set of texts, so rewording one in the detector means changing it
  // here as well.
  const std::set<std::string> reasons = {"Reboot flag file exists", "needs-restarting indicates reboot needed",
                                         "Kernel version mismatch", "No reboot required"};
  EXPECT_EQ(reasons.count(status.Reason), 1u) << status.Reason;
  // The implication runs one way: the flag file demands a reboot, but without it another check may
  // still ask for one.
  if (std::filesystem::exists("/var/run/reboot-required")) {
    EXPECT_TRUE(status.Required);
  }
  const std::string latest = detector.GetLatestInstalledKernel();
  // When no reboot is asked for, the newest installed kernel must be either unknown or the one
  // running.
  if (!status.Required) {
    EXPECT_TRUE(latest.empty() || latest == ToolOutput("uname", {"-r"}));
  }
}

// needs-restarting's explanation is not read, so a background child it leaves holding its
// output cannot hold up the report.
TEST(SystemE2E, NeedsRestartingIsNotWaitedForPastItsExit) {
  utils::TempDir dir;
  const std::string pidFile = dir.File("background.pid");
  // The sleep inherits the script's standard output, so a reader waiting for end of file would be
  // held for 30 seconds although the shell exits at once. Its process ID goes to a file so that
  // the test can end it.
  dir.Write("bin/needs-restarting",
            "#!/bin/sh\nsleep 30 &\necho $! > " + pidFile + "\necho 'Reboot is required'\nexit 1\n");
  ::chmod(dir.File("bin/needs-restarting").c_str(), 0755);
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.File("bin") + ":" + oldPath).c_str(), 1);
  utils::CaptureLogger log;
  Detector detector = New(log);
  // Runs on its own thread so that the wait can be bounded. The future's destructor blocks until
  // that thread is done, so an early return would still wait for it.
  auto check = std::async(std::launch::async, [&detector] { return detector.checkNeedsRestarting(); });
  // Ten seconds is ample for a script that exits at once, yet well short of the 30-second sleep.
  const bool finished = check.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::ifstream pid(pidFile);
  pid_t background = 0;
  pid >> background;
  // Ending the sleep closes the output it held, which frees a check still reading it. The guard
  // matters because kill with 0 signals the test's whole process group. This and the PATH reset
  // come before the assertion, which returns from the test when it fails.
  if (background > 0) ::kill(background, SIGKILL);
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(finished) << "the check waited for needs-restarting's background child";
  const RebootStatus status = check.get();
  EXPECT_TRUE(status.Required);
  EXPECT_EQ(status.Reason, "needs-restarting indicates reboot needed");
}

}  // namespace
}  // namespace kestrune::system
