/*
 * Checks how kernel versions are split and ordered, which source supplies the latest installed
 * kernel, and which reboot signal wins. The detector tests run on a RebootRig, which joins a test
 * data root with a fake runner and kernel, so the outcome depends on the fixture and on the
 * command answers a row supplies. Those answers must be set before the detector is called. The
 * captured log is checked too, since it shows which step was reached when different paths give the
 * same result.
 */
#include "internal/system/reboot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/system/system.h"
#include "internal/system/testing/helpers.h"
#include "internal/system/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::system {
namespace {

using testing::ExpectLogged;
using testing::ReadText;
using utils::CaptureLogger;
using utils::Level;

struct RebootRig {
  explicit RebootRig(const std::string& root) : host(utils::Testdata(root), runner), detector(New(log, host, kernel)) {}

  // Members are built in this order: host takes runner, and detector takes log, host and kernel,
  // so detector must stay last.
  utils::FakeRunner runner;
  FakeKernel kernel;
  CaptureLogger log;
  utils::Host host;
  Detector detector;
};

TEST(CompareKernelVersions, NumbersAsNumbersTextByByte) {
  struct Row {
    std::string a;
    std::string b;
    int want;
  };
  // In the first row the first three parts are equal; then 91 has two digits and 101 has three, so
  // the shorter is smaller and the result is -1, where text order would say the opposite. In the
  // fourth row rc1 is no integer, so it meets 1 as text and ranks above it.
  const std::vector<Row> rows = {
      {"5.15.0-91", "5.15.0-101", -1},
      {"5.15", "5.15.1", -1},
      {"5.15.0-91.el9", "5.15.0-91", 1},
      {"6.1.0-rc1", "6.1.0-1", 1},
      {"5.14.0-362.el9.x86_64", "5.14.0-70.el9.x86_64", 1},
      {"6.8.0-51-generic", "6.8.0-51-generic", 0},
      {"5.10.0", "5.10.0.", 0},  // empty parts are dropped
      {"0-rescue-0123abcd", "5.14.0-70.el9.x86_64", -1},
      {"4.19.0+1", "4.19.0+2", -1},          // not integers: compared as text
      {"1.+5", "1.5", 0},                    // a signed integer is still an integer
      {"1.99999999999999999999", "1.3", 1},  // 20 digits: still a number
      // Beyond 64 bits text order would invert these: numbers of any length compare by value.
      {"5.100000000000000000000", "5.9", 1},
      {"5.18446744073709551616", "5.18446744073709551615", 1},
      {"5.000000000000000000000000012", "5.13", -1},  // leading zeros do not count
      {"5.007", "5.7", 0},
      {"5.-0", "5.0", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.a + " vs " + row.b);
    EXPECT_EQ(compareKernelVersions(row.a, row.b), row.want);
    // Swapping the arguments must give the exact negation, so each row tests both directions and
    // also that results stay within -1, 0 and 1.
    EXPECT_EQ(compareKernelVersions(row.b, row.a), -row.want);
  }
}

TEST(ParseKernelVersion, SplitsAtDotsDashesAndBlanks) {
  EXPECT_EQ(parseKernelVersion("5.14.0-362.el9"), (std::vector<std::string>{"5", "14", "0", "362", "el9"}));
  EXPECT_EQ(parseKernelVersion(" 6.8..0--51 generic\t"), (std::vector<std::string>{"6", "8", "0", "51", "generic"}));
  // Separators alone give an empty list, not a list holding one empty part.
  EXPECT_TRUE(parseKernelVersion(".-. ").empty());
}

TEST(LatestInstalledKernel, BootThenRPMThenDpkg) {
  struct Row {
    std::string name;
    std::string root;
    std::optional<std::pair<std::string, int>> rpm;  // output and exit status
    std::optional<std::pair<std::string, int>> dpkg;
    std::string want;
    // Messages that must appear at Debug level, which show the sources that failed before the
    // result was reached.
    std::vector<std::string> debug;
  };
  const std::string rpmOutput = ReadText(utils::Testdata("rpm-q-kernel-last-rocky9.txt"));
  const std::string dpkgOutput = ReadText(utils::Testdata("dpkg-l-ubuntu24.txt"));
  using Answer = std::pair<std::string, int>;
  // The boot-generic root yields no usable image, so its rows get past /boot to the package tools.
  // An rpm that exits with 1 or prints nothing passes the question on to dpkg in the same way as
  // an rpm that is not installed.
  const std::vector<Row> rows = {
      // 362 beats 70 as a number; the rescue image sorts below; initramfs and config are no kernels.
      {"boot images", "boot-el9", Answer{rpmOutput, 0}, Answer{dpkgOutput, 0}, "5.14.0-362.el9.x86_64", {}},
      {"only generic and recovery images: rpm",
       "boot-generic",
       Answer{rpmOutput, 0},
       std::nullopt,
       "5.14.0-362.8.1.el9_3.x86_64",
       {}},
      {"rpm knows no kernel: dpkg, last line wins",
       "boot-generic",
       Answer{"package kernel is not installed\n", 1},
       Answer{dpkgOutput, 0},
       "6.8.0-51-generic",
       {"Failed to query RPM for kernel packages"}},
      {"empty rpm output", "boot-generic", Answer{"", 0}, Answer{dpkgOutput, 0}, "6.8.0-51-generic", {}},
      // A line of 64 KiB or more ends the reading: the listing is not used.
      {"dpkg line of 64 KiB",
       "boot-generic",
       std::nullopt,
       Answer{std::string(64 * 1024, 'x') + "\n" + dpkgOutput, 0},
       "",
       {"Failed to query dpkg for kernel packages", "Could not determine latest installed kernel"}},
      {"rpm first line of 64 KiB",
       "boot-generic",
       Answer{std::string(64 * 1024, 'k') + "\n" + rpmOutput, 0},
       std::nullopt,
       "",
       {"Failed to query RPM for kernel packages"}},
      {"no /boot, no rpm, dpkg fails",
       "no-such-root",
       std::nullopt,
       Answer{"", 2},
       "",
       {"Failed to read /boot directory", "Failed to query dpkg for kernel packages",
        "Could not determine latest installed kernel"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RebootRig rig(row.root);
    // An answer is set only when the row has one, which keeps a tool that is absent apart from one
    // that runs and fails.
    if (row.rpm) rig.runner.Answer({"rpm", "-q", "kernel", "--last"}, row.rpm->first, row.rpm->second);
    if (row.dpkg) rig.runner.Answer({"dpkg", "-l"}, row.dpkg->first, row.dpkg->second);
    EXPECT_EQ(rig.detector.GetLatestInstalledKernel(), row.want);
    for (const auto& message : row.debug) {
      // The last argument is false for the one message here that the detector logs without an
      // error field.
      ExpectLogged(rig.log, message, Level::Debug, message != "Could not determine latest installed kernel");
    }
    // Both package tools have answers ready in this row, so an empty call list proves that /boot
    // alone decided.
    if (row.root == "boot-el9") {
      EXPECT_TRUE(rig.runner.Calls().empty());
    }
  }
}

TEST(CheckRebootRequired, StrongestSignalFirst) {
  struct Row {
    std::string name;
    std::string root;
    std::optional<int> needsRestarting;  // exit status (-1: a signal); nullopt: not installed
    // Takes precedence over needsRestarting: when true, the exit status in the row is not used.
    bool needsRestartingFailsToStart;
    std::optional<std::string> uname;  // uname -r output; nullopt: fails
    bool wantRequired;
    std::string wantReason;
    std::string logged;
  };
  // The rows isolate one signal at a time. The flag row also has a failing needs-restarting and a
  // kernel that would mismatch, so its reason proves that the flag comes first. The rows where
  // needs-restarting exits with 1 or is ended by a signal have equal kernels, so their reason can
  // come only from that tool.
  const std::vector<Row> rows = {
      {"flag file", "reboot-flag", 1, false, "x", true, "Reboot flag file exists",
       "Reboot required: /var/run/reboot-required file exists"},
      {"needs-restarting exits 1", "boot-el9", 1, false, "5.14.0-362.el9.x86_64", true,
       "needs-restarting indicates reboot needed", "Reboot required: needs-restarting check"},
      {"needs-restarting ended by a signal", "boot-el9", -1, false, "5.14.0-362.el9.x86_64", true,
       "needs-restarting indicates reboot needed", "Reboot required: needs-restarting check"},
      {"needs-restarting exits 0, kernels equal", "boot-el9", 0, false, "5.14.0-362.el9.x86_64\n", false,
       "No reboot required", "No reboot required"},
      {"running kernel older", "boot-el9", std::nullopt, false, "5.14.0-70.el9.x86_64\n", true,
       "Kernel version mismatch", "Reboot required: kernel version mismatch"},
      {"needs-restarting cannot start", "boot-el9", 0, true, "5.14.0-362.el9.x86_64", false, "No reboot required",
       "needs-restarting command failed"},
      {"uname fails: a mismatch", "boot-el9", std::nullopt, false, std::nullopt, true, "Kernel version mismatch",
       "Failed to get running kernel version"},
      {"no installed kernel known", "no-such-root", std::nullopt, false, "6.1.0-18-amd64", false, "No reboot required",
       "Could not determine latest installed kernel"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RebootRig rig(row.root);
    if (row.needsRestartingFailsToStart) {
      // The program must be found first; otherwise the check would stop at the lookup and not
      // reach the failing start that this row expects in the log.
      rig.runner.AddProgram("needs-restarting");
      rig.runner.FailToStart({"needs-restarting", "-r"}, "fork/exec needs-restarting: permission denied");
    } else if (row.needsRestarting) {
      // The same text is given for exit status 0, where no reboot is expected, so the row also
      // shows that the output does not influence the decision.
      rig.runner.Answer({"needs-restarting", "-r"}, "Reboot is required to fully utilize these updates.\n",
                        *row.needsRestarting);
    }
    // With no answer set uname fails, the running version is empty, and it differs from the kernel
    // found in /boot.
    if (row.uname) rig.runner.Answer({"uname", "-r"}, *row.uname);
    EXPECT_EQ(rig.detector.CheckRebootRequired(), (RebootStatus{row.wantRequired, row.wantReason}));
    // A failed ASSERT leaves the whole test, so the rows after it do not run.
    ASSERT_NE(rig.log.Find(row.logged), nullptr) << row.logged;
    // The flag file is found through the host, so not even needs-restarting or uname may be
    // started.
    if (row.root == "reboot-flag") {
      EXPECT_TRUE(rig.runner.Calls().empty());
    }
    if (!row.needsRestarting && !row.needsRestartingFailsToStart) {
      EXPECT_NE(rig.log.Find("needs-restarting command not found, skipping check"), nullptr);
    }
  }
}

TEST(CheckRebootRequired, MismatchLogsBothKernels) {
  RebootRig rig("boot-el9");
  rig.runner.Answer({"uname", "-r"}, "5.14.0-70.el9.x86_64\n");
  ASSERT_TRUE(rig.detector.CheckRebootRequired().Required);
  const auto* entry = rig.log.Find("Reboot required: kernel version mismatch");
  // FieldOf below dereferences the entry, so the test must stop here when it was not logged.
  ASSERT_NE(entry, nullptr);
  // The answer from uname ends in a newline and the logged value does not, which shows that the
  // version is trimmed before it is compared.
  EXPECT_EQ(CaptureLogger::FieldOf(*entry, "running"), "5.14.0-70.el9.x86_64");
  EXPECT_EQ(CaptureLogger::FieldOf(*entry, "latest"), "5.14.0-362.el9.x86_64");
}

}  // namespace
}  // namespace kestrune::system
