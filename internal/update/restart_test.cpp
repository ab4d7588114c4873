/*
 * Pins down which init is detected, which processes count as this one and its parents, and which
 * commands a restart issues. The cases use a temporary directory as the host's root and a runner
 * that records each argv, so they assert on command sequences and not on a real restart. The
 * restart tests script the runner's answers first, call restartService once per row, then compare
 * the complete list of recorded calls with the expected one.
 */
#include "internal/update/restart.h"

#include "internal/update/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/system/testing/testing.h"
#include "internal/utils/testing/testing.h"
#include "internal/version/version.h"

namespace kestrune::update {
namespace {

using utils::CaptureLogger;
using utils::FakeRunner;
using utils::TempDir;

// A host root marked by the init that booted it, with both inits' control programs installed.
struct BootedHost {
  // Any other name, such as "none", leaves no mark. Both control programs are added regardless, so
  // detection by looking for commands would fail the rows below.
  explicit BootedHost(const std::string& init) {
    if (init == "systemd") dir.Mkdir("/run/systemd/system");
    if (init == "openrc") dir.Write("/run/openrc/softlevel", "default\n");
    runner.AddProgram("systemctl");
    runner.AddProgram("rc-service");
  }
  TempDir dir;
  FakeRunner runner;
  // Members are initialised in the order declared: host needs dir and runner, and machine needs
  // host, kernel and exits, so machine stays last.
  utils::Host host{dir.Root(), runner};
  std::vector<int> exits;
  system::FakeKernel kernel;
  system::Machine machine = system::TestMachine(host, kernel, "/usr/bin/kestrune-agent", &exits);
};

TEST(DetectInitSystem, TheRunningInitNotTheCommandsOnPath) {
  struct Row {
    const char* name;
    std::string init;
    InitSystem detected;
  };
  for (const Row& row : {Row{"systemd", "systemd", InitSystem::Systemd}, Row{"OpenRC", "openrc", InitSystem::OpenRC},
                         Row{"neither", "none", InitSystem::None}}) {
    SCOPED_TRACE(row.name);
    BootedHost booted(row.init);
    EXPECT_EQ(detectInitSystem(booted.host), row.detected);
  }
  // A stray file where systemd keeps its directory is no systemd.
  BootedHost stray("none");
  stray.dir.Write("/run/systemd/system", "");
  EXPECT_EQ(detectInitSystem(stray.host), InitSystem::None);
}

TEST(SelfAndParents, FollowsTheParentLinks) {
  TempDir dir;
  FakeRunner runner;
  utils::Host host(dir.Root(), runner);
  // The walk starts at the real process ID, although the /proc it reads is the one under the
  // temporary root.
  const int self = static_cast<int>(::getpid());
  // A process name may hold spaces and parentheses; the fields after the last one count.
  dir.Write("/proc/" + std::to_string(self) + "/stat", std::to_string(self) + " (kestrune-agent) S 700 1 1\n");
  // After the last parenthesis come the state S and the parent 1. Cutting at the first one would
  // leave "c) S 1", with S where the parent belongs.
  dir.Write("/proc/700/stat", "700 (a (b) c) S 1 700 700\n");
  // Parent 0 ends the walk and is not itself part of the result.
  dir.Write("/proc/1/stat", "1 (init) S 0 1 1\n");
  EXPECT_EQ(selfAndParents(host), (std::set<int>{self, 700, 1}));
  // A chain that cannot be read further ends where it breaks.
  dir.Write("/proc/700/stat", "garbage");
  // 700 stays because this process's own stat names it; only what lies above it is lost.
  EXPECT_EQ(selfAndParents(host), (std::set<int>{self, 700}));
}

// The update's restart under each init, with the other init's commands installed too.
TEST(RestartLadder, EachInitRestartsTheUpdatedService) {
  const std::string self = std::to_string(::getpid());
  struct Row {
    const char* name;
    std::string init;
    std::vector<FakeRunner::Argv> calls;
    // Statuses handed to the machine's exit. Under OpenRC restartService itself exits with 0 after
    // launching the helper in the background; in the other two rows it returns without exiting.
    std::vector<int> exits;
  };
  const std::vector<Row> rows = {
      {"systemd",
       "systemd",
       {{"systemctl", "stop", "kestrune-agent"},
        {"systemctl", "start", "kestrune-agent"},
        {"systemctl", "is-active", "kestrune-agent"},
        {"systemctl", "show", "-p", "MainPID", "--value", "kestrune-agent"}},
       {}},
      {"OpenRC", "openrc", {{"setsid", "sh", "-c", "nohup HELPER > /dev/null 2>&1 &"}}, {0}},
      // This process is left to end by its own exit.
      {"none", "none", {{"pgrep", "-x", "kestrune-agent"}, {"kill", "-HUP", "4242"}}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BootedHost booted(row.init);
    booted.dir.Mkdir("/etc/kestrune");
    // The answers are scripted in every row, whichever init runs, so a restart that takes the
    // wrong path shows up as a difference in the recorded calls.
    for (const char* verb : {"stop", "start"}) booted.runner.Answer({"systemctl", verb, "kestrune-agent"}, "");
    booted.runner.Answer({"systemctl", "is-active", "kestrune-agent"}, "active\n");
    booted.runner.Answer({"systemctl", "show", "-p", "MainPID", "--value", "kestrune-agent"}, "4242\n");
    // pgrep lists this process too, yet the expected kill names only 4242: the caller must not
    // signal itself.
    booted.runner.Answer({"pgrep", "-x", "kestrune-agent"}, self + "\n4242\n");
    booted.runner.Answer({"kill", "-HUP", "4242"}, "");
    CaptureLogger logger;
    Restarter restarter(logger, booted.machine);
    const auto restarted = restarter.restartService(booted.dir.File("/usr/bin/kestrune-agent"));
    EXPECT_TRUE(restarted.Ok()) << restarted.Err().Message();
    // The rows are const and the helper's path depends on this row's temporary root, so HELPER (6
    // characters) is replaced in a copy.
    auto expected = row.calls;
    for (auto& argv : expected) {
      for (auto& arg : argv) {
        if (arg.find("HELPER") != std::string::npos)
          arg.replace(arg.find("HELPER"), 6, booted.host.Path(kRestartHelper));
      }
    }
    // The comparison covers order and number, so an extra or repeated command fails as well.
    EXPECT_EQ(booted.runner.Calls(), expected);
    EXPECT_EQ(booted.exits, row.exits);
  }
}

TEST(RestartLadder, WithoutAnInitOnlyTheOtherAgentsAreSignalled) {
  const std::string self = std::to_string(::getpid());
  struct Row {
    const char* name;
    std::string listed;
    // pgrep exits with 1 when nothing matches. The last row expects that to count as an empty list
    // and not as an error.
    int pgrepStatus;
    std::vector<FakeRunner::Argv> calls;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"others",
       self + "\n4242\n4343\n",
       0,
       {{"pgrep", "-x", "kestrune-agent"}, {"kill", "-HUP", "4242", "4343"}},
       "Sent HUP signal to agent process"},
      {"only this one", self + "\n", 0, {{"pgrep", "-x", "kestrune-agent"}}, "No other agent process to signal"},
      {"none at all", "", 1, {{"pgrep", "-x", "kestrune-agent"}}, "No other agent process to signal"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BootedHost booted("none");
    booted.runner.Answer({"pgrep", "-x", "kestrune-agent"}, row.listed, row.pgrepStatus);
    // Scripted for all rows, though only the first expects it: one kill carries both process IDs,
    // and with nobody left to signal no kill is issued at all.
    booted.runner.Answer({"kill", "-HUP", "4242", "4343"}, "");
    CaptureLogger logger;
    Restarter restarter(logger, booted.machine);
    EXPECT_TRUE(restarter.restartService("/usr/bin/kestrune-agent").Ok());
    EXPECT_EQ(booted.runner.Calls(), row.calls);
    EXPECT_NE(logger.Find(row.logged), nullptr);
  }
}

}  // namespace
}  // namespace kestrune::update
