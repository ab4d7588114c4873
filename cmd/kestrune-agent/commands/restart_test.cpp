/*
 * Runs the restart ladder, the update watcher with its rollback and the service's start-up records
 * against a fake host: a temporary directory is the root and a scripted runner answers commands.
 * BootedHost serves the plain restarts, WatchedHost an update from 1.3.6 to 1.4.0 already under
 * way, where waits are added up instead of slept. A test first writes files and command answers,
 * then calls the code, then reads back files, log entries and recorded commands. The watcher takes
 * its task from kUpdateWatch and learns of a finished start-up from kStartupState, so those two
 * files steer most watcher cases.
 */
#include "cmd/kestrune-agent/commands/restart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/system/testing/testing.h"
#include "internal/utils/testing/testing.h"
#include "internal/version/version.h"

namespace kestrune::commands {
namespace {

using utils::CaptureLogger;
using utils::FakeRunner;
using utils::TempDir;

// A host root marked by the init that booted it, with both inits' control programs installed.
struct BootedHost {
  // A name other than "systemd" or "openrc" leaves no mark under /run, which is how the tests get
  // a host without an init system.
  explicit BootedHost(const std::string& init) {
    if (init == "systemd") dir.Mkdir("/run/systemd/system");
    if (init == "openrc") dir.Write("/run/openrc/softlevel", "default\n");
    runner.AddProgram("systemctl");
    runner.AddProgram("rc-service");
  }
  // The order of these members matters: host is built from dir and runner, and machine from host,
  // kernel and exits, so each must be declared after what it uses.
  TempDir dir;
  FakeRunner runner;
  utils::Host host{dir.Root(), runner};
  std::vector<int> exits;
  system::FakeKernel kernel;
  // Exit requests land in exits instead of ending the test process, so a test can compare the
  // statuses afterwards.
  system::Machine machine = system::TestMachine(host, kernel, "/usr/bin/kestrune-agent", &exits);
};

// Both control programs are installed in each row, so a detection that looked for commands instead
// of the marks under /run would give the same answer for all three.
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
  // The walk starts at the real process ID of the test, so the fake /proc needs an entry under
  // that number; the parents 700 and 1 are made up.
  const int self = static_cast<int>(::getpid());
  // A process name may hold spaces and parentheses; the fields after the last one count.
  dir.Write("/proc/" + std::to_string(self) + "/stat", std::to_string(self) + " (kestrune-agent) S 700 1 1\n");
  // Cutting at the last parenthesis leaves "S 1 700 700", so the parent is 1. Cutting at the first
  // closing one would leave " c) S 1 700 700" and shift the fields.
  dir.Write("/proc/700/stat", "700 (a (b) c) S 1 700 700\n");
  dir.Write("/proc/1/stat", "1 (init) S 0 1 1\n");
  EXPECT_EQ(selfAndParents(host), (std::set<int>{self, 700, 1}));
  // A chain that cannot be read further ends where it breaks.
  dir.Write("/proc/700/stat", "garbage");
  // Process 700 stays in the set because this process's own readable entry names it as parent;
  // what is lost is the link from 700 to 1.
  EXPECT_EQ(selfAndParents(host), (std::set<int>{self, 700}));
}

// The update's restart under each init, with the other init's commands installed too.
TEST(RestartLadder, EachInitRestartsTheUpdatedService) {
  const std::string self = std::to_string(::getpid());
  struct Row {
    const char* name;
    std::string init;
    std::vector<FakeRunner::Argv> calls;
    std::vector<int> exits;
  };
  // Under systemd the service is stopped, started, checked for being active and then asked for its
  // main process. Under OpenRC a detached helper does the work and this process exits with 0,
  // while without an init the other agent gets a HUP and nothing exits.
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
    // The restart helper's path, kRestartHelper, lies in this directory, so it has to exist under
    // the temporary root before the OpenRC row runs.
    booted.dir.Mkdir("/etc/kestrune");
    for (const char* verb : {"stop", "start"}) booted.runner.Answer({"systemctl", verb, "kestrune-agent"}, "");
    booted.runner.Answer({"systemctl", "is-active", "kestrune-agent"}, "active\n");
    // No /proc/4242 entry is written in this test, yet the restart is still expected to report
    // success.
    booted.runner.Answer({"systemctl", "show", "-p", "MainPID", "--value", "kestrune-agent"}, "4242\n");
    // The list holds this process too, so the expected kill of 4242 alone shows that the own ID is
    // taken out first.
    booted.runner.Answer({"pgrep", "-x", "kestrune-agent"}, self + "\n4242\n");
    booted.runner.Answer({"kill", "-HUP", "4242"}, "");
    CaptureLogger logger;
    Restarter restarter(logger, booted.machine);
    const auto restarted = restarter.restartService(booted.dir.File("/usr/bin/kestrune-agent"), "1.4.0");
    EXPECT_TRUE(restarted.Ok()) << restarted.Err().Message();
    // HELPER in the table is a placeholder: the helper's real path contains the temporary root,
    // which exists only once the row's host has been built.
    auto expected = row.calls;
    for (auto& argv : expected) {
      for (auto& arg : argv) {
        if (arg.find("HELPER") != std::string::npos)
          arg.replace(arg.find("HELPER"), 6, booted.host.Path(kRestartHelper));
      }
    }
    // The complete list is compared, so a command of the other init, an extra call or a changed
    // order fails the row.
    EXPECT_EQ(booted.runner.Calls(), expected);
    EXPECT_EQ(booted.exits, row.exits);
  }
}

TEST(RestartLadder, WithoutAnInitOnlyTheOtherAgentsAreSignalled) {
  const std::string self = std::to_string(::getpid());
  struct Row {
    const char* name;
    std::string listed;
    int pgrepStatus;
    std::vector<FakeRunner::Argv> calls;
    std::string logged;
  };
  // Several agents are signalled by one kill command with all their IDs. pgrep exits with 1 when
  // nothing matches, and that counts as nobody to signal, not as an error, just like a list that
  // holds this process alone.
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
    booted.runner.Answer({"kill", "-HUP", "4242", "4343"}, "");
    CaptureLogger logger;
    Restarter restarter(logger, booted.machine);
    // Success is expected in all three rows, including the two in which no signal is sent.
    EXPECT_TRUE(restarter.restartService("/usr/bin/kestrune-agent", "1.4.0").Ok());
    EXPECT_EQ(booted.runner.Calls(), row.calls);
    EXPECT_NE(logger.Find(row.logged), nullptr);
  }
}

}  // namespace
}  // namespace kestrune::commands

namespace kestrune::commands {
namespace {

using utils::CaptureLogger;
using utils::FakeRunner;
using utils::TempDir;

// These are paths as the host sees them: they go unchanged into records and commands, while dir
// maps them below the temporary root for file access.
constexpr const char* kExecutable = "/usr/bin/kestrune-agent";
constexpr const char* kBackup = "/usr/bin/kestrune-agent.backup.20251219_051500";

// The service as the init runs it: the restart of the restored build makes it finish its
// start-up, unless it is told not to.
class ServiceRunner : public FakeRunner {
 public:
  // Only a reference is kept, so the directory must outlive the runner; WatchedHost ensures this
  // by declaring dir first.
  explicit ServiceRunner(const TempDir& dir) : dir_(dir) {}
  bool restoredStarts = true;

  utils::Result<utils::ProcessResult> Exec(const std::string& name, const std::vector<std::string>& args,
                                           const utils::ExecOptions& options = {}) override {
    // For systemctl the verb decides, so "show" and "reset-failed" do not count as a restart.
    // pgrep does count, because without an init system the restart begins by listing the agents.
    const bool restart =
        (name == "systemctl" && args.front() == "restart") || (name == "rc-service") || name == "pgrep";
    // The record names 1.3.6, so it confirms the restored build and not 1.4.0. It is written
    // before the command returns, which lets the wait after a rollback succeed at its first look.
    if (restart && restoredStarts) dir_.Write(kStartupState, "version=1.3.6\npid=888\n");
    return FakeRunner::Exec(name, args, options);
  }

 private:
  const TempDir& dir_;
};

// A host in the middle of a watched update from 1.3.6 to 1.4.0.
struct WatchedHost {
  explicit WatchedHost(const std::string& init) {
    if (init == "systemd") dir.Mkdir("/run/systemd/system");
    if (init == "openrc") dir.Write("/run/openrc/softlevel", "default\n");
    dir.Write(kExecutable, "new build");
    dir.Write(kBackup, "old build");
    // old_pid=500 lets the watcher tell the old process from the new one when systemd reports how
    // a main process ended.
    dir.Write(kUpdateWatch, std::string("executable=") + kExecutable + "\nbackup=" + kBackup +
                                "\nold_version=1.3.6\nnew_version=1.4.0\nold_pid=500\ntimeout_ms=90000\n");
    for (const char* verb : {"restart", "reset-failed"}) runner.Answer({"systemctl", verb, "kestrune-agent"}, "");
    runner.Answer({"rc-service", "kestrune-agent", "restart"}, "");
    // Status 1 with no output means that no agent is running, so the restart without an init sends
    // no signal.
    runner.Answer({"pgrep", "-x", "kestrune-agent"}, "", 1);
    // The waits counted, and a test's step taken at each.
    machine.Sleep = [this](std::chrono::milliseconds d) {
      // The time is added before the hook runs, so a hook that reads slept sees the current wait
      // included.
      slept += d;
      if (onSleep) onSleep();
    };
  }
  // A later call replaces the earlier answer, so a hook can change what systemd reports between
  // two looks of the watcher.
  void systemdShows(const std::string& main) {
    runner.Answer({"systemctl", "show", "-p", "ExecMainPID", "-p", "ExecMainCode", "-p", "ExecMainStatus", "-p",
                   "ActiveState", "kestrune-agent"},
                  main);
  }
  bool exists(const char* path) const { return std::filesystem::exists(dir.At(path)); }

  // Declaration order is construction order here as well: runner needs dir, host needs both, and
  // machine needs host and kernel. The Sleep hook captures this object's address, so a WatchedHost
  // must stay where it was built.
  TempDir dir;
  ServiceRunner runner{dir};
  utils::Host host{dir.Root(), runner};
  std::chrono::milliseconds slept{0};
  std::function<void()> onSleep;
  CaptureLogger logger;
  system::FakeKernel kernel;
  system::Machine machine = system::TestMachine(host, kernel, kExecutable);
};

TEST(WatchUpdate, ANewVersionThatFinishesItsStartUpStays) {
  WatchedHost watched("systemd");
  // ExecMainCode=0 means that process 777 is still running, so the first look finds neither an end
  // nor a finished start-up and the watcher has to wait once.
  watched.systemdShows("ExecMainPID=777\nExecMainCode=0\nExecMainStatus=0\nActiveState=active\n");
  watched.dir.Write(kFailedUpdate, "version=1.4.0\nreason=earlier\ntime=2025-12-19T05:15:00Z\n");
  // The first look finds it still starting, the second finished.
  watched.onSleep = [&] { watched.dir.Write(kStartupState, "version=1.4.0\npid=777\n"); };
  const auto result = Restarter(watched.logger, watched.machine).WatchUpdate();
  EXPECT_TRUE(result.Ok()) << result.Err().Message();
  // A confirmed update leaves the executable alone; "old build" here would mean that the backup
  // had been put back.
  EXPECT_EQ(watched.dir.Read(kExecutable), "new build");
  EXPECT_FALSE(watched.exists(kUpdateWatch));
  // Once it has started here it is no longer refused.
  EXPECT_FALSE(watched.exists(kFailedUpdate));
  EXPECT_NE(watched.logger.Find("Update confirmed: the new version finished its start-up"), nullptr);
}

TEST(WatchUpdate, AFailedStartIsRolledBack) {
  struct Row {
    const char* name;
    std::string init;
    std::string shown;  // systemd's view of the main process
    bool process;       // a new service process shows under /proc and is gone after the first look
    std::string reason;
    FakeRunner::Argv restart;
    std::chrono::milliseconds slept;  // until the failure was plain
  };
  using std::chrono::milliseconds;
  // The last column is the time until the failure shows. An end that systemd reports for process
  // 777 is seen at once, so 0 ms. Process 500 is the recorded old one, so its end is ignored and
  // the whole 90 s pass, 180 waits of 500 ms. Under OpenRC the first look notes process 777 and
  // the second, 500 ms later, misses it.
  const std::vector<Row> rows = {
      {"systemd: exited",
       "systemd",
       "ExecMainPID=777\nExecMainCode=1\nExecMainStatus=3\nActiveState=activating\n",
       false,
       "version 1.4.0 (process 777) exited with status 3 before finishing its start-up",
       {"systemctl", "restart", "kestrune-agent"},
       milliseconds(0)},
      {"systemd: crashed",
       "systemd",
       "ExecMainPID=777\nExecMainCode=2\nExecMainStatus=11\nActiveState=activating\n",
       false,
       "version 1.4.0 (process 777) was killed by signal 11 before finishing its start-up",
       {"systemctl", "restart", "kestrune-agent"},
       milliseconds(0)},
      // The old process's end is not the new one's.
      {"systemd: never started",
       "systemd",
       "ExecMainPID=500\nExecMainCode=2\nExecMainStatus=15\nActiveState=failed\n",
       false,
       "version 1.4.0 did not finish its start-up within 90s (service failed)",
       {"systemctl", "restart", "kestrune-agent"},
       milliseconds(90000)},
      {"OpenRC: exited",
       "openrc",
       "",
       true,
       "version 1.4.0 (process 777) exited before finishing its start-up",
       {"rc-service", "kestrune-agent", "restart"},
       milliseconds(500)},
      {"none: never started",
       "none",
       "",
       false,
       "version 1.4.0 did not finish its start-up within 90s",
       {"pgrep", "-x", "kestrune-agent"},
       milliseconds(90000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WatchedHost watched(row.init);
    if (!row.shown.empty()) watched.systemdShows(row.shown);
    if (row.process) {
      watched.dir.Symlink(kExecutable, "/proc/777/exe");
      // The arguments in /proc are separated by NUL bytes, so the length is given explicitly: one
      // NUL, the five letters of "serve" and one NUL make 7. Without it the string would end at
      // the first NUL and be empty.
      watched.dir.Write("/proc/777/cmdline", std::string(kExecutable) + std::string("\0serve\0", 7));
      // A command run by hand from the new file is no service.
      watched.dir.Symlink(kExecutable, "/proc/778/exe");
      watched.dir.Write("/proc/778/cmdline", std::string(kExecutable) + std::string("\0diagnostics\0", 13));
      // Process 778 stays under /proc, so the failure is noticed after one wait only if the
      // watcher does not take that process for the service.
      watched.onSleep = [&] { std::filesystem::remove_all(watched.dir.At("/proc/777")); };
    }
    const auto result = Restarter(watched.logger, watched.machine).WatchUpdate();
    EXPECT_TRUE(result.Ok()) << result.Err().Message();
    EXPECT_EQ(watched.dir.Read(kExecutable), "old build");
    EXPECT_FALSE(watched.exists("/usr/bin/kestrune-agent.rollback"));
    const auto* rolled = watched.logger.Find("Update failed to start, rolling back");
    // The entry is dereferenced below, so a missing one has to stop the test here.
    ASSERT_NE(rolled, nullptr);
    EXPECT_EQ(CaptureLogger::FieldOf(*rolled, "reason"), row.reason);
    EXPECT_EQ(CaptureLogger::FieldOf(*rolled, "failed_version"), "1.4.0");
    // Keys are written in alphabetical order, so reason comes first, then time, then version. The
    // time varies from run to run, which is why the text is matched up to "time=" and the version
    // is looked for separately.
    EXPECT_EQ(watched.dir.Read(kFailedUpdate).rfind("reason=" + row.reason + "\ntime=", 0), 0u)
        << watched.dir.Read(kFailedUpdate);
    EXPECT_NE(watched.dir.Read(kFailedUpdate).find("version=1.4.0\n"), std::string::npos);
    EXPECT_EQ(watched.dir.Read(kRollbackNotice),
              "failed_version=1.4.0\nreason=" + row.reason + "\nrestored_version=1.3.6\n");
    EXPECT_FALSE(watched.exists(kUpdateWatch));
    // Process queries are recorded among the calls too, so the restart is searched for and not
    // expected at a fixed place.
    const auto& calls = watched.runner.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), row.restart), calls.end());
    EXPECT_NE(watched.logger.Find("Rollback finished: the restored version is running"), nullptr);
    // The wait for the restored version adds nothing here, since the fake restart has already
    // written its record; the sum is the time before the rollback alone.
    EXPECT_EQ(watched.slept, row.slept);
  }
}

// A new version that still runs when the time is up has longer; only its end counts then.
TEST(WatchUpdate, ASlowStartUpIsWaitedFor) {
  struct Row {
    const char* name;
    std::string later;  // what systemd shows 100 s in, or empty when the start-up finishes then
    bool rolledBack;
  };
  for (const Row& row :
       {Row{"finishes in the end", "", false},
        Row{"exits in the end", "ExecMainPID=777\nExecMainCode=1\nExecMainStatus=1\nActiveState=activating\n", true}}) {
    SCOPED_TRACE(row.name);
    WatchedHost watched("systemd");
    watched.systemdShows("ExecMainPID=777\nExecMainCode=0\nExecMainStatus=0\nActiveState=active\n");
    // At the 90 s limit this link shows process 777 running the new executable, which earns it the
    // longer wait instead of a rollback.
    watched.dir.Symlink(kExecutable, "/proc/777/exe");
    watched.onSleep = [&] {
      // The step is taken at exactly 100 s, after 200 waits of 500 ms and so 10 s past the first
      // limit. An interval that does not divide 100 s would skip this moment and the step would
      // never happen.
      if (watched.slept != std::chrono::seconds(100)) return;
      if (row.later.empty()) {
        watched.dir.Write(kStartupState, "version=1.4.0\npid=777\n");
      } else {
        watched.systemdShows(row.later);
      }
    };
    const auto result = Restarter(watched.logger, watched.machine).WatchUpdate();
    EXPECT_TRUE(result.Ok()) << result.Err().Message();
    EXPECT_NE(watched.logger.Find("The new version runs but has not finished its start-up yet, still watching"),
              nullptr);
    EXPECT_EQ(watched.dir.Read(kExecutable), row.rolledBack ? "old build" : "new build");
    // The rollback message must appear in the second row and be absent in the first, so being slow
    // is not by itself treated as a failure.
    EXPECT_EQ(watched.logger.Find("Update failed to start, rolling back") != nullptr, row.rolledBack);
  }
}

TEST(WatchUpdate, RollbackFailures) {
  struct Row {
    const char* name;
    bool backupThere;
    bool restoredStarts;
    std::string error;
  };
  // Both rows get as far as a rollback because no new process ever shows up. The first then fails
  // while restoring the file, the second only after the file is back, when the restored build
  // never reports its start-up.
  const std::vector<Row> rows = {
      {"backup gone", false, true, "failed to put the backup back: "},
      {"restored version does not start", true, false, "restored version 1.3.6 did not finish its start-up within 90s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WatchedHost watched("none");
    if (!row.backupThere) std::filesystem::remove(watched.dir.At(kBackup));
    watched.runner.restoredStarts = row.restoredStarts;
    const auto result = Restarter(watched.logger, watched.machine).WatchUpdate();
    ASSERT_FALSE(result.Ok());
    // Only the beginning is compared, because the first row's message goes on with the cause of
    // the failed file operation.
    EXPECT_EQ(result.Err().Message().rfind(row.error, 0), 0u) << result.Err().Message();
    // A missing backup must leave the new executable in place, so a failed rollback never leaves
    // the path empty.
    EXPECT_EQ(watched.dir.Read(kExecutable), row.backupThere ? "old build" : "new build");
    EXPECT_FALSE(watched.exists("/usr/bin/kestrune-agent.rollback"));
  }
  // Nothing to watch.
  WatchedHost idle("none");
  // Without the record the watcher has no paths or versions to work with, and it must return an
  // error instead of waiting.
  std::filesystem::remove(idle.dir.At(kUpdateWatch));
  const auto nothing = Restarter(idle.logger, idle.machine).WatchUpdate();
  ASSERT_FALSE(nothing.Ok());
  EXPECT_EQ(nothing.Err().Message().rfind("no update to watch: ", 0), 0u) << nothing.Err().Message();
}

TEST(WatchUpdate, ARolledBackVersionIsRefused) {
  WatchedHost watched("none");
  Restarter restarter(watched.logger, watched.machine);
  // With no failure record on the host, a version is allowed.
  EXPECT_TRUE(restarter.CheckNotRolledBack("1.4.0").Ok());
  watched.dir.Write(kFailedUpdate,
                    "reason=version 1.4.0 did not finish its start-up within 90s\n"
                    "time=2025-12-19T05:15:00Z\nversion=1.4.0\n");
  const auto refused = restarter.CheckNotRolledBack("1.4.0");
  ASSERT_FALSE(refused.Ok());
  // The message is put together from the record's reason and time, so whoever reads it learns the
  // cause and which file lifts the refusal.
  EXPECT_EQ(refused.Err().Message(),
            "version 1.4.0 was rolled back after a failed start (version 1.4.0 did not finish its start-up within 90s, "
            "2025-12-19T05:15:00Z); remove /etc/kestrune/.failed_update to allow it again");
  // The refusal holds for the recorded version alone; 1.4.1 may be installed while the record for
  // 1.4.0 is still there.
  EXPECT_TRUE(restarter.CheckNotRolledBack("1.4.1").Ok());
}

TEST(RestartAfterUpdate, ArmsTheWatcherFromTheBackupOutsideTheService) {
  struct Row {
    const char* name;
    std::string init;
    FakeRunner::Argv watcher;
    std::string oldPID;
  };
  // The watcher is started from the backup, so it does not depend on the new build being able to
  // run. Under systemd it gets a unit of its own, since stopping a service by default also kills
  // the processes left in its control group. Only systemd supplies the old process ID, so the
  // other rows expect no such line.
  const std::vector<Row> rows = {
      {"systemd: a transient unit",
       "systemd",
       {"systemd-run", "--unit", "kestrune-agent-update-watch", "--collect", "--quiet", kBackup, "watch-update"},
       "old_pid=500\n"},
      {"OpenRC: a session of its own", "openrc", {"setsid", kBackup, "watch-update"}, ""},
      {"none: a session of its own", "none", {"setsid", kBackup, "watch-update"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WatchedHost watched(row.init);
    // The fixture's ready-made record is removed, so the one read below must come from
    // RestartAfterUpdate.
    std::filesystem::remove(watched.dir.At(kUpdateWatch));
    watched.dir.Write(kStartupState, "version=1.3.6\npid=500\n");
    // Otherwise the fake's rc-service and pgrep calls would write a 1.3.6 record again and hide
    // whether the old one had been deleted.
    watched.runner.restoredStarts = false;
    watched.systemdShows("ExecMainPID=500\nExecMainCode=0\nExecMainStatus=0\nActiveState=active\n");
    watched.runner.Answer(row.watcher, "");
    for (const char* verb : {"stop", "start"}) watched.runner.Answer({"systemctl", verb, "kestrune-agent"}, "");
    watched.runner.Answer({"systemctl", "is-active", "kestrune-agent"}, "active\n");
    // A main process ID of 0 means that the unit has no running main process; the restart's result
    // is discarded, as this test is about arming the watcher.
    watched.runner.Answer({"systemctl", "show", "-p", "MainPID", "--value", "kestrune-agent"}, "0\n");
    Restarter restarter(watched.logger, watched.machine);
    (void)restarter.RestartAfterUpdate({kExecutable, kBackup, "1.3.6", "1.4.0"});
    const auto& calls = watched.runner.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), row.watcher), calls.end());
    // The keys are in alphabetical order, and oldPID brings its own line break, so an empty value
    // removes the line altogether. The 90000 ms are the default WatchTimeout of 90 s.
    EXPECT_EQ(watched.dir.Read(kUpdateWatch), "backup=" + std::string(kBackup) + "\nexecutable=" + kExecutable +
                                                  "\nnew_version=1.4.0\n" + row.oldPID +
                                                  "old_version=1.3.6\ntimeout_ms=90000\n");
    // The old version's record goes, so only a process started now confirms the update.
    EXPECT_FALSE(watched.exists(kStartupState));
    EXPECT_NE(watched.logger.Find("Update watcher started"), nullptr);
  }
}

TEST(ServiceStartup, RecordsItsEndAndLogsARollbackOnce) {
  WatchedHost watched("none");
  markStartupFinished(watched.logger, watched.host);
  // The record holds the process ID and the built-in version of the running program, here the test
  // itself, and not the 1.3.6 or 1.4.0 of the fixture.
  EXPECT_EQ(watched.dir.Read(kStartupState),
            "pid=" + std::to_string(::getpid()) + "\nversion=" + std::string(version::Version) + "\n");
  watched.dir.Write(kRollbackNotice, "failed_version=1.4.0\nreason=it crashed\nrestored_version=1.3.6\n");
  logRollbackNotice(watched.logger, watched.host);
  // The second call stands for a later start of the service: the first must have used up the
  // notice, so the count below stays at one.
  logRollbackNotice(watched.logger, watched.host);
  std::size_t logged = 0;
  for (const auto& entry : watched.logger.Entries()) {
    if (entry.Message != "⚠️  An update did not start and was rolled back") continue;
    ++logged;
    EXPECT_EQ(CaptureLogger::FieldOf(entry, "failed_version"), "1.4.0");
    EXPECT_EQ(CaptureLogger::FieldOf(entry, "reason"), "it crashed");
  }
  EXPECT_EQ(logged, 1u);
}

}  // namespace
}  // namespace kestrune::commands
