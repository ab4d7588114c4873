/*
 * Runs Watcher against a temporary directory that stands for the host's root, with a runner that
 * gives scripted answers to systemctl, rc-service, pgrep and setsid. WatchedHost lays out the
 * state of a half-finished update, and its replaced Sleep adds up the waits and calls onSleep, so
 * a test changes the host between two looks of the watch and a 90 s timeout passes at once. Tests
 * set up files and answers first, then call Watch or Arm, then check which build is in place,
 * which records are left, what was logged and which commands ran. The last tests cover the list of
 * refused versions and the service's own start-up record and rollback notice, which the watch
 * reads or writes.
 */
#include "internal/update/watch.h"

#include "internal/update/paths.h"
#include "internal/update/refused.h"
#include "internal/update/startup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// Built with runFile, as the watcher builds them, so the files a test writes are the ones the
// watch looks at.
const std::string kStartupState = runFile("started");
const std::string kUpdateWatch = runFile("update-watch");
const std::string kRollbackNotice = runFile("rolled-back");
const std::string kExitRecord = runFile("exited");
constexpr const char* kExecutable = "/usr/bin/kestrune-agent";
constexpr const char* kBackup = "/usr/bin/kestrune-agent.backup.20251219_051500";

// The service as the init runs it: the restart of the restored build makes it finish its
// start-up, unless it is told not to.
class ServiceRunner : public FakeRunner {
 public:
  // Keeps a reference, so the directory must outlive the runner; WatchedHost declares dir first
  // for that.
  explicit ServiceRunner(const TempDir& dir) : dir_(dir) {}
  bool restoredStarts = true;

  // Writes the start-up record before the command is answered. rollBack removes that record just
  // before it restarts the service, so one written earlier would be lost; written here, rollBack's
  // first check finds it and the rollback adds no sleep.
  utils::Result<utils::ProcessResult> Exec(const std::string& name, const std::vector<std::string>& args,
                                           const utils::ExecOptions& options = {}) override {
    // With no init system the restart goes through pgrep, so that call stands for it. The
    // arguments are looked at for systemctl alone, because its show and reset-failed calls must
    // not count as a restart.
    const bool restart =
        (name == "systemctl" && args.front() == "restart") || (name == "rc-service") || name == "pgrep";
    // The version must equal old_version in the watched record, since startupFinished compares
    // nothing else; the pid is not checked.
    if (restart && restoredStarts) dir_.Write(kStartupState, "version=1.3.6\npid=888\n");
    return FakeRunner::Exec(name, args, options);
  }

 private:
  const TempDir& dir_;
};

// A host in the middle of a watched update from 1.3.6 to 1.4.0.
struct WatchedHost {
  // A name other than systemd or openrc leaves both markers out, and the watch then looks for
  // service processes under /proc.
  explicit WatchedHost(const std::string& init) {
    if (init == "systemd") dir.Mkdir("/run/systemd/system");
    if (init == "openrc") dir.Write("/run/openrc/softlevel", "default\n");
    dir.Write(kExecutable, "new build");
    dir.Write(kBackup, "old build");
    // Process 500 is the one that ran before the update, so what systemd or OpenRC says of it is
    // not held against 1.4.0. There is no updater_pid, so restartDone has no updater process to
    // wait for.
    dir.Write(kUpdateWatch, std::string("executable=") + kExecutable + "\nbackup=" + kBackup +
                                "\nold_version=1.3.6\nnew_version=1.4.0\nold_pid=500\ntimeout_ms=90000\n");
    // The two calls restartRestored makes under systemd; reset-failed comes first there.
    for (const char* verb : {"restart", "reset-failed"}) runner.Answer({"systemctl", verb, "kestrune-agent"}, "");
    runner.Answer({"rc-service", "kestrune-agent", "restart"}, "");
    // Exit status 1 is how pgrep says that nothing matched, so there is no running agent to
    // signal.
    runner.Answer({"pgrep", "-x", "kestrune-agent"}, "", 1);
    // The waits counted, and a test's step taken at each.
    machine.Sleep = [this](std::chrono::milliseconds d) {
      // Added before the step runs, so onSleep sees the total including the present wait. The
      // lambda holds this, so a WatchedHost must stay where it was built.
      slept += d;
      if (onSleep) onSleep();
    };
  }
  // The arguments must match those of Watcher::mainProcess word for word and in order. A later
  // call replaces the answer, which is how a test lets systemd's view change during a watch.
  void systemdShows(const std::string& main) {
    runner.Answer({"systemctl", "show", "-p", "ExecMainPID", "-p", "ExecMainCode", "-p", "ExecMainStatus", "-p",
                   "ActiveState", "-p", "Job", "kestrune-agent"},
                  main);
  }
  bool exists(const std::string& path) const { return std::filesystem::exists(dir.At(path)); }

  // The order of these members matters: runner refers to dir, host is built from dir and runner,
  // and machine from host and kernel, and members are built in the order they are declared.
  TempDir dir;
  ServiceRunner runner{dir};
  utils::Host host{dir.Root(), runner};
  std::chrono::milliseconds slept{0};
  std::function<void()> onSleep;
  CaptureLogger logger;
  system::FakeKernel kernel;
  system::Machine machine = system::TestMachine(host, kernel, kExecutable);
};

// Watcher can be neither copied nor moved, so this relies on the returned object being built in
// the caller's place. It keeps pointers to the logger and the machine, so watched must outlive it.
Watcher watcher(WatchedHost& watched) {
  return Watcher(watched.logger, watched.machine, {}, config::kDefaultConfigFile);
}

// Process 777 runs with code 0, so the first look is pending; after one sleep the start-up record
// names 1.4.0, which observe checks before it asks systemd.
TEST(WatchUpdate, ANewVersionThatFinishesItsStartUpStays) {
  WatchedHost watched("systemd");
  watched.systemdShows("ExecMainPID=777\nExecMainCode=0\nExecMainStatus=0\nActiveState=active\n");
  // An earlier refusal of the same version, so that allow has something to take away when the
  // start is confirmed.
  watched.dir.Write(kFailedUpdate, "version=1.4.0\nreason=earlier\ntime=2025-12-19T05:15:00Z\n");
  // The first look finds it still starting, the second finished.
  watched.onSleep = [&] { watched.dir.Write(kStartupState, "version=1.4.0\npid=777\n"); };
  const auto result = watcher(watched).Watch();
  EXPECT_TRUE(result.Ok()) << result.Err().Message();
  EXPECT_EQ(watched.dir.Read(kExecutable), "new build");
  EXPECT_FALSE(watched.exists(kUpdateWatch));
  // Once it has started here it is no longer refused.
  EXPECT_FALSE(watched.exists(kFailedUpdate));
  EXPECT_NE(watched.logger.Find("Update confirmed: the new version finished its start-up"), nullptr);
}

// Goes through the ways a start can fail under each init and checks the whole rollback: the build
// put back, the version refused, the notice left and the service restarted.
TEST(WatchUpdate, AFailedStartIsRolledBack) {
  struct Row {
    const char* name;
    std::string init;
    std::string shown;  // systemd's view of the main process
    bool process;       // a new service process shows under /proc and is gone after the first look
    // The full text, which must come out the same in the log, the list of refused versions and the
    // rollback notice.
    std::string reason;
    FakeRunner::Argv restart;
    std::chrono::milliseconds slept;  // until the failure was plain
  };
  using std::chrono::milliseconds;
  // In the first row process 777 is not the old 500 and code 1 means it exited, so status 3 fails
  // the first look with nothing slept. Code 2 with status 11 is a death by signal, but not by
  // SIGTERM, so it is no stop. In the third row the pid is still 500, so the looks stay pending
  // for 180 sleeps of 500 ms, which makes 90000 ms.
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
      // supervise-daemon's child ended on its own while the service counts as started; the
      // build recorded its error.
      {"OpenRC: exited",
       "openrc",
       "",
       true,
       "version 1.4.0 (process 777) exited with status 1 (failed to load credentials: no file) before finishing its "
       "start-up",
       {"rc-service", "kestrune-agent", "restart"},
       milliseconds(500)},
      {"none: exited",
       "none",
       "",
       true,
       "version 1.4.0 (process 777) exited (its exit status was not recorded) before finishing its start-up",
       {"pgrep", "-x", "kestrune-agent"},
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
    // OpenRC's view of a started service with child 777. The first look finds 777 alive and stays
    // pending; the next finds it gone and takes the reason from the exit record, whose pid must be
    // 777 too.
    if (row.process && row.init == "openrc") {
      watched.dir.Write("/run/openrc/started/kestrune-agent", "");
      watched.dir.Write("/run/openrc/options/kestrune-agent/child_pid", "777");
      watched.dir.Write(kExitRecord, "error=failed to load credentials: no file\npid=777\nstatus=1\nversion=1.4.0\n");
    }
    if (row.process) {
      // servicesRunning wants both: the exe link equal to the recorded executable and "serve" as
      // an argument of its own.
      watched.dir.Symlink(kExecutable, "/proc/777/exe");
      // The length is given because the literal begins with a NUL and would otherwise be read as
      // empty: 1 + 5 + 1 = 7.
      watched.dir.Write("/proc/777/cmdline", std::string(kExecutable) + std::string("\0serve\0", 7));
      // A command run by hand from the new file is no service.
      watched.dir.Symlink(kExecutable, "/proc/778/exe");
      watched.dir.Write("/proc/778/cmdline", std::string(kExecutable) + std::string("\0diagnostics\0", 13));
      // The first look must see the process before it goes, or the watch would have nothing to
      // miss; hence the removal at a sleep and not before Watch.
      watched.onSleep = [&] { std::filesystem::remove_all(watched.dir.At("/proc/777")); };
    }
    const auto result = watcher(watched).Watch();
    // A failed update that was rolled back is a success of Watch; an error is kept for a rollback
    // that did not work.
    EXPECT_TRUE(result.Ok()) << result.Err().Message();
    EXPECT_EQ(watched.dir.Read(kExecutable), "old build");
    // The backup is copied to this name and then renamed over the executable, so nothing may be
    // left under it.
    EXPECT_FALSE(watched.exists("/usr/bin/kestrune-agent.rollback"));
    const auto* rolled = watched.logger.Find("Update failed to start, rolling back");
    ASSERT_NE(rolled, nullptr);
    EXPECT_EQ(CaptureLogger::FieldOf(*rolled, "reason"), row.reason);
    EXPECT_EQ(CaptureLogger::FieldOf(*rolled, "failed_version"), "1.4.0");
    // Compared up to "time=" because the time comes from the clock; rfind with position 0 tests
    // for a prefix.
    EXPECT_EQ(watched.dir.Read(kFailedUpdate).rfind("version=1.4.0\nreason=" + row.reason + "\ntime=", 0), 0u)
        << watched.dir.Read(kFailedUpdate);
    // The fields come out sorted by name, not in the order rollBack lists them.
    EXPECT_EQ(watched.dir.Read(kRollbackNotice),
              "failed_version=1.4.0\nreason=" + row.reason + "\nrestored_version=1.3.6\n");
    EXPECT_FALSE(watched.exists(kUpdateWatch));
    const auto& calls = watched.runner.Calls();
    // Searched for rather than compared with the whole list, as show and reset-failed calls are
    // recorded beside it under systemd.
    EXPECT_NE(std::find(calls.begin(), calls.end(), row.restart), calls.end());
    EXPECT_NE(watched.logger.Find("Rollback finished: the restored version is running"), nullptr);
    // The restored version is confirmed at rollBack's first check, so this is purely the time
    // until the failure was seen.
    EXPECT_EQ(watched.slept, row.slept);
  }
}

// With no syslog daemon the watcher hears supervise-daemon's line itself, the only place the
// exit status of a build that ends at once goes.
TEST(WatchUpdate, UnderOpenRCTheExitStatusComesFromSuperviseDaemonsLine) {
  WatchedHost watched("openrc");
  // The listener binds its socket in this directory; without it the bind fails and the watch hears
  // nothing.
  watched.dir.Mkdir("/dev");
  watched.dir.Write("/run/openrc/started/kestrune-agent", "");
  watched.dir.Write("/run/openrc/options/kestrune-agent/child_pid", "777");
  // An empty directory is enough for the process to count as alive, since under OpenRC this check
  // asks just whether /proc/777 exists.
  watched.dir.Mkdir("/proc/777");
  watched.onSleep = [&] {
    // Sends the line once: after the first sleep the process is gone.
    if (!std::filesystem::exists(watched.dir.At("/proc/777"))) return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // In a lambda a failed ASSERT leaves the lambda, not the test, so the checks after Watch still
    // run.
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = watched.dir.At("/dev/log");
    // The listener refuses a path of this length as well, since the terminating NUL needs a place;
    // the copy below does not write one and relies on the zeroed address.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    // statusIn looks for ", pid 777, exited with return code " and takes the digits after it, here
    // 3.
    const std::string line =
        "<27>Jan  4 22:00:01 supervise-daemon[90]: /usr/bin/kestrune-agent, pid 777, exited with "
        "return code 3";
    // The socket is there by now because Watch makes the listener before its first look. The
    // datagram waits in the socket until the next look drains it.
    EXPECT_EQ(::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(line.size()));
    ::close(fd);
    // Gone after the line was sent, so the look that misses the process has already read its exit
    // status.
    std::filesystem::remove_all(watched.dir.At("/proc/777"));
  };
  // The Watcher is a temporary and dies at the end of this statement; its listener then closes and
  // unlinks the socket, which the last check needs.
  const auto result = watcher(watched).Watch();
  EXPECT_TRUE(result.Ok()) << result.Err().Message();
  const auto* rolled = watched.logger.Find("Update failed to start, rolling back");
  ASSERT_NE(rolled, nullptr);
  // No exit record and no syslog file exist here, so status 3 can have come from the socket alone.
  EXPECT_EQ(CaptureLogger::FieldOf(*rolled, "reason"),
            "version 1.4.0 (process 777) exited with status 3 before finishing its start-up");
  // The socket goes with the watch.
  EXPECT_FALSE(std::filesystem::exists(watched.dir.At("/dev/log")));
}

// A new version that still runs when the time is up has longer; only its end counts then.
TEST(WatchUpdate, ASlowStartUpIsWaitedFor) {
  struct Row {
    const char* name;
    std::string later;  // what systemd shows 100 s in, or empty when the start-up finishes then
    bool rolledBack;
  };
  // The first wait ends pending at 90 s. The new build still runs, so a second wait follows, and
  // the change at 100 s falls into it.
  for (const Row& row :
       {Row{"finishes in the end", "", false},
        Row{"exits in the end", "ExecMainPID=777\nExecMainCode=1\nExecMainStatus=1\nActiveState=activating\n", true}}) {
    SCOPED_TRACE(row.name);
    WatchedHost watched("systemd");
    watched.systemdShows("ExecMainPID=777\nExecMainCode=0\nExecMainStatus=0\nActiveState=active\n");
    // newVersionRunning compares this link with the recorded executable; without it the update
    // would be rolled back at 90 s.
    watched.dir.Symlink(kExecutable, "/proc/777/exe");
    watched.onSleep = [&] {
      // An exact match is reached because the waits are 500 ms long: the 200th brings the total to
      // 100 s, 180 of them in the first wait and 20 in the second.
      if (watched.slept != std::chrono::seconds(100)) return;
      if (row.later.empty()) {
        watched.dir.Write(kStartupState, "version=1.4.0\npid=777\n");
      } else {
        watched.systemdShows(row.later);
      }
    };
    const auto result = watcher(watched).Watch();
    EXPECT_TRUE(result.Ok()) << result.Err().Message();
    EXPECT_NE(watched.logger.Find("The new version runs but has not finished its start-up yet, still watching"),
              nullptr);
    EXPECT_EQ(watched.dir.Read(kExecutable), row.rolledBack ? "old build" : "new build");
    EXPECT_EQ(watched.logger.Find("Update failed to start, rolling back") != nullptr, row.rolledBack);
  }
}

// Nothing ever runs from the new file here, so the watch times out after 90 s and the rollback
// begins; the rows then break the rollback at its copy and at its last wait.
TEST(WatchUpdate, RollbackFailures) {
  struct Row {
    const char* name;
    bool backupThere;
    bool restoredStarts;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"backup gone", false, true, "failed to put the backup back: "},
      {"restored version does not start", true, false, "restored version 1.3.6 did not finish its start-up within 90s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WatchedHost watched("none");
    if (!row.backupThere) std::filesystem::remove(watched.dir.At(kBackup));
    // When false, the restart writes no start-up record, and rollBack waits out the 90 s from the
    // watch's record again before it gives up.
    watched.runner.restoredStarts = row.restoredStarts;
    const auto result = watcher(watched).Watch();
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Err().Message().rfind(row.error, 0), 0u) << result.Err().Message();
    // The copy fails before the rename, so the new build stays untouched; a restored build that
    // does not start is left in place.
    EXPECT_EQ(watched.dir.Read(kExecutable), row.backupThere ? "old build" : "new build");
    EXPECT_FALSE(watched.exists("/usr/bin/kestrune-agent.rollback"));
  }
  // Nothing to watch.
  WatchedHost idle("none");
  // Without the record Watch returns right after taking its lock, before it looks at any process.
  std::filesystem::remove(idle.dir.At(kUpdateWatch));
  const auto nothing = watcher(idle).Watch();
  ASSERT_FALSE(nothing.Ok());
  EXPECT_EQ(nothing.Err().Message().rfind("no update to watch: ", 0), 0u) << nothing.Err().Message();
}

TEST(RefusedVersions, EveryRolledBackVersionIsRefused) {
  WatchedHost watched("none");
  EXPECT_TRUE(checkNotRefused(watched.host, "1.4.0").Ok());
  // The form that kept one version is read as that version.
  watched.dir.Write(kFailedUpdate,
                    "reason=version 1.4.0 did not finish its start-up within 90s\n"
                    "time=2025-12-19T05:15:00Z\nversion=1.4.0\n");
  const auto refused = checkNotRefused(watched.host, "1.4.0");
  ASSERT_FALSE(refused.Ok());
  // The message carries the reason and time from the file and names the file to remove, so its
  // text is fixed here in full.
  EXPECT_EQ(refused.Err().Message(),
            "version 1.4.0 was rolled back after a failed start (version 1.4.0 did not finish its start-up within 90s, "
            "2025-12-19T05:15:00Z); remove /etc/kestrune/.failed_update to allow it again");
  EXPECT_TRUE(checkNotRefused(watched.host, "1.4.1").Ok());

  // Two broken versions one after the other: both stay refused, the newest also in the lines the
  // one-version form has.
  ASSERT_TRUE(refuse(watched.host, {"1.4.1", "2025-12-20T00:00:00Z", "it crashed"}).Ok());
  EXPECT_FALSE(checkNotRefused(watched.host, "1.4.0").Ok());
  EXPECT_FALSE(checkNotRefused(watched.host, "1.4.1").Ok());
  EXPECT_EQ(watched.dir.Read(kFailedUpdate).rfind("version=1.4.1\nreason=it crashed\ntime=2025-12-20T00:00:00Z\n", 0),
            0u)
      << watched.dir.Read(kFailedUpdate);
  // A version that starts later is allowed again; the others stay.
  allow(watched.host, "1.4.0");
  EXPECT_TRUE(checkNotRefused(watched.host, "1.4.0").Ok());
  EXPECT_FALSE(checkNotRefused(watched.host, "1.4.1").Ok());

  // Bounded: the oldest goes first.
  for (std::size_t i = 0; i < kMaxRefusedVersions; ++i) {
    // The list holds 1.4.1 at this point, so the last of these additions goes one over the limit
    // and pushes it out.
    ASSERT_TRUE(refuse(watched.host, {"2.0." + std::to_string(i), "t", "r"}).Ok());
  }
  const auto kept = readRefused(watched.host);
  ASSERT_EQ(kept.size(), kMaxRefusedVersions);
  // The oldest entry comes first, and 2.0.0 is the first one this loop added.
  EXPECT_EQ(kept.front().Version, "2.0.0");
  EXPECT_TRUE(checkNotRefused(watched.host, "1.4.1").Ok());
}

// A stop or restart asked for during the watch is no failed start: nothing is put back or
// refused, and nothing starts the service against the stop.
TEST(WatchUpdate, AStopOrRestartAskedForIsNoFailure) {
  struct Row {
    const char* name;
    std::string init;
    std::function<void(WatchedHost&)> during;  // what the administrator does, at the first look
    bool confirmed;                            // the restart's new process finished its start-up
  };
  const std::vector<Row> rows = {
      {"systemd: stop", "systemd",
       [](WatchedHost& w) {
         // Code 2 with status 15 is an end by SIGTERM, and the unit is inactive with no job
         // queued: that is a stop, seen at the first look.
         w.systemdShows("ExecMainPID=777\nExecMainCode=2\nExecMainStatus=15\nActiveState=inactive\nJob=\n");
       },
       false},
      // The old process stopped before the update's restart started the new one.
      {"systemd: stop before the new version ran", "systemd",
       [](WatchedHost& w) {
         // The pid is still the old 500, which would otherwise mean pending; observeSystemd tests
         // for a stop before it compares pids.
         w.systemdShows("ExecMainPID=500\nExecMainCode=2\nExecMainStatus=15\nActiveState=inactive\nJob=\n");
       },
       false},
      {"systemd: restart", "systemd",
       [](WatchedHost& w) {
         // The first new process ended by the restart's stop, the restart's job still queued.
         w.systemdShows("ExecMainPID=777\nExecMainCode=2\nExecMainStatus=15\nActiveState=activating\nJob=42\n");
         // Until this step the unit is activating and its process ended by SIGTERM, which is
         // pending and not failed. Then process 778 finishes its start-up and confirms the update.
         w.onSleep = [&w] {
           w.systemdShows("ExecMainPID=778\nExecMainCode=0\nExecMainStatus=0\nActiveState=active\nJob=\n");
           w.dir.Write(runFile("started"), "version=1.4.0\npid=778\n");
         };
       },
       true},
      {"OpenRC: stop", "openrc",
       [](WatchedHost& w) { w.dir.Write("/run/openrc/options/kestrune-agent/child_pid", "777"); }, false},
      {"OpenRC: restart", "openrc",
       [](WatchedHost& w) {
         // While this entry exists the service is changing, so the dead child 777 is not taken for
         // a failed start.
         w.dir.Write("/run/openrc/stopping/kestrune-agent", "");
         w.dir.Write("/run/openrc/options/kestrune-agent/child_pid", "777");
         w.onSleep = [&w] {
           std::filesystem::remove(w.dir.At("/run/openrc/stopping/kestrune-agent"));
           w.dir.Write("/run/openrc/started/kestrune-agent", "");
           w.dir.Write("/run/openrc/options/kestrune-agent/child_pid", "778");
           w.dir.Mkdir("/proc/778");
           w.dir.Write(runFile("started"), "version=1.4.0\npid=778\n");
         };
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WatchedHost watched(row.init);
    // Done before Watch, so the very first look already sees the stop or the restart.
    row.during(watched);
    const auto result = watcher(watched).Watch();
    EXPECT_TRUE(result.Ok()) << result.Err().Message();
    EXPECT_EQ(watched.dir.Read(kExecutable), "new build");
    EXPECT_FALSE(watched.exists(kFailedUpdate));
    EXPECT_FALSE(watched.exists(kUpdateWatch));
    EXPECT_EQ(watched.logger.Find("Update failed to start, rolling back"), nullptr);
    for (const auto& call : watched.runner.Calls()) {
      // Asking systemd for its view is the one command allowed; a restart or reset-failed here
      // would work against the administrator.
      EXPECT_TRUE(call[0] == "systemctl" && call[1] == "show") << call[0] << " " << call[1];
    }
    EXPECT_NE(
        watched.logger.Find(row.confirmed ? "Update confirmed: the new version finished its start-up"
                                          : "The service was stopped during the update watch: nothing is rolled back"),
        nullptr);
  }
}

// The package's removal ends the watch (its prerm takes the record away): nothing is put back
// over what dpkg removes.
TEST(WatchUpdate, TheRecordsRemovalEndsTheWatch) {
  WatchedHost watched("systemd");
  watched.systemdShows("ExecMainPID=777\nExecMainCode=0\nExecMainStatus=0\nActiveState=activating\nJob=\n");
  // waitFor looks for the record before it observes, so the look after this sleep ends the watch
  // whatever the service does.
  watched.onSleep = [&] { std::filesystem::remove(watched.dir.At(kUpdateWatch)); };
  const auto result = watcher(watched).Watch();
  EXPECT_TRUE(result.Ok()) << result.Err().Message();
  EXPECT_EQ(watched.dir.Read(kExecutable), "new build");
  EXPECT_FALSE(watched.exists(kFailedUpdate));
  EXPECT_NE(watched.logger.Find("The update watch was ended, nothing is put back"), nullptr);
}

// Checks the exact commands and record of Arm. The default configuration file is left off the
// watcher's command line, another one is passed with --config.
TEST(ArmWatcher, FromTheBackupOutsideTheServiceWithTheServicesConfiguration) {
  // Arm runs in the test's own process, so this is the updater_pid it records.
  const std::string self = std::to_string(::getpid());
  struct Row {
    const char* name;
    std::string init;
    std::string configFile;
    std::vector<FakeRunner::Argv> calls;
    // The whole line with its newline, as it stands between new_version and old_version, or empty
    // where Arm records no old process.
    std::string oldPID;
  };
  const std::vector<Row> rows = {
      // A unit left by an earlier watcher is stopped and cleared first.
      {"systemd: a transient unit",
       "systemd",
       "/etc/kestrune/config.yml",
       {{"systemctl", "stop", "kestrune-agent-update-watch.service"},
        {"systemctl", "reset-failed", "kestrune-agent-update-watch.service"},
        {"systemctl", "show", "-p", "ExecMainPID", "-p", "ExecMainCode", "-p", "ExecMainStatus", "-p", "ActiveState",
         "-p", "Job", "kestrune-agent"},
        {"systemd-run", "--unit", "kestrune-agent-update-watch", "--collect", "--quiet", kBackup, "watch-update"}},
       "old_pid=500\n"},
      {"OpenRC: a session of its own, another configuration",
       "openrc",
       "/srv/agent.yml",
       {{"setsid", kBackup, "--config", "/srv/agent.yml", "watch-update"}},
       "old_pid=0\n"},
      {"none: a session of its own", "none", "/etc/kestrune/config.yml", {{"setsid", kBackup, "watch-update"}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WatchedHost watched(row.init);
    // WatchedHost has already written a record; it goes, so that the one read below is Arm's own.
    std::filesystem::remove(watched.dir.At(kUpdateWatch));
    watched.dir.Write(kStartupState, "version=1.3.6\npid=500\n");
    watched.systemdShows("ExecMainPID=500\nExecMainCode=0\nExecMainStatus=0\nActiveState=active\n");
    for (const auto& call : row.calls) watched.runner.Answer(call, "");
    // The loop has just given the show call an empty answer; this puts the real one back, from
    // which Arm takes old_pid 500.
    watched.systemdShows("ExecMainPID=500\nExecMainCode=0\nExecMainStatus=0\nActiveState=active\n");
    Watcher armer(watched.logger, watched.machine, {}, row.configFile);
    const auto armed = armer.Arm({kExecutable, kBackup, "1.3.6", "1.4.0"});
    EXPECT_TRUE(armed.Ok()) << armed.Err().Message();
    // The whole list in order: an earlier unit must be stopped and cleared before systemd-run
    // takes the same unit name again.
    EXPECT_EQ(watched.runner.Calls(), row.calls);
    EXPECT_EQ(watched.dir.Read(kUpdateWatch), "backup=" + std::string(kBackup) + "\nexecutable=" + kExecutable +
                                                  "\nnew_version=1.4.0\n" + row.oldPID +
                                                  "old_version=1.3.6\ntimeout_ms=90000\nupdater_pid=" + self + "\n");
    // The old version's record goes, so only a process started now confirms the update.
    EXPECT_FALSE(watched.exists(kStartupState));
    EXPECT_NE(watched.logger.Find("Update watcher started"), nullptr);
  }
  // No watcher, no watch: the update is told so and undoes itself.
  WatchedHost unwatched("none");
  std::filesystem::remove(unwatched.dir.At(kUpdateWatch));
  unwatched.runner.FailToStart({"setsid", kBackup, "watch-update"}, "exec: setsid: not found");
  Watcher armer(unwatched.logger, unwatched.machine, {}, "/etc/kestrune/config.yml");
  const auto armed = armer.Arm({kExecutable, kBackup, "1.3.6", "1.4.0"});
  ASSERT_FALSE(armed.Ok());
  EXPECT_EQ(armed.Err().Message().rfind("failed to start the update watcher: ", 0), 0u) << armed.Err().Message();
  // Arm writes the record before it starts the watcher, so after a failed start it has to take the
  // record away again.
  EXPECT_FALSE(unwatched.exists(kUpdateWatch));
}

TEST(ServiceStartup, RecordsItsEndAndLogsARollbackOnce) {
  WatchedHost watched("none");
  markStartupFinished(watched.logger, watched.host);
  EXPECT_EQ(watched.dir.Read(kStartupState),
            "pid=" + std::to_string(::getpid()) + "\nversion=" + std::string(version::Version) + "\n");
  // The notice as rollBack leaves it, for the restored build to report when it starts.
  watched.dir.Write(kRollbackNotice, "failed_version=1.4.0\nreason=it crashed\nrestored_version=1.3.6\n");
  logRollbackNotice(watched.logger, watched.host);
  // The second call must find nothing more to report, so that later starts do not log the same
  // rollback again.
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
}  // namespace kestrune::update
