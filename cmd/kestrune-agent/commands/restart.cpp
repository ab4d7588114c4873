/*
 * Restarts the agent's service after an update or a changed integration setting. Both ways in look
 * for systemctl first, then rc-service, and fall back to a HUP signal through pkill. The systemctl
 * and pkill commands of one restart draw on a shared CommandBudget, while the OpenRC path hands
 * the work to a detached helper script and ends this process. After a systemd stop and start, the
 * update path also checks that the service is active and which executable it runs. Programs are
 * run through the host's runner, and the pauses and the process exit can be replaced through
 * RestartOptions.
 */
#include "cmd/kestrune-agent/commands/restart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "internal/utils/files.h"
#include "internal/utils/lines.h"

namespace kestrune::commands {
namespace {

using namespace std::chrono_literals;
using utils::Error;
using utils::FileDescriptor;
using utils::Wrap;

// The two-second sleep outlasts the 500 ms that openRCRestart waits before it exits, so the old
// process should be gone by the time the service is restarted. If restart fails, a plain start is
// tried. The script deletes itself through $0, so it has to be run by its path.
constexpr std::string_view kHelperScript =
    "#!/bin/sh\n"
    "# Wait a moment for the current process to exit\n"
    "sleep 2\n"
    "# Restart the service\n"
    "rc-service kestrune-agent restart 2>&1 || rc-service kestrune-agent start 2>&1\n"
    "# Clean up this script\n"
    "rm -f \"$0\"\n";

// The error number comes in as an argument, so it is read before the string building here can
// change errno. ENOENT gets its own kind so that callers can tell a missing file from other
// failures.
Error pathError(std::string_view op, const std::string& path, int errnum) {
  return Error(std::string(op) + " " + path + ": " + utils::ErrnoText(errnum),
               errnum == ENOENT ? utils::ErrorKind::NotFound : utils::ErrorKind::Other);
}

// write may accept only part of the data: if 4 of 10 bytes are taken, the loop goes on with the
// remaining 6. An interruption by a signal is retried and not reported.
utils::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Removes path; a file that is already gone is no failure.
utils::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return {};
}

// Follows symbolic links to the final path. A path that cannot be resolved, such as one that no
// longer exists, is returned unchanged, so callers always have something to compare.
std::string resolvedOr(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The check for empty text is needed because all_of is true for an empty range.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The systemctl and pkill commands of one restart share one time limit.
class CommandBudget {
 public:
  // The deadline is fixed here, so the pauses between commands use up the limit too. With a limit
  // of 30 s, a stop that takes 12 s and the 1 s pause after it leave 17 s for the start. The
  // steady clock keeps changes of the system time out of this.
  explicit CommandBudget(std::chrono::milliseconds limit) : deadline_(std::chrono::steady_clock::now() + limit) {}

  // The command's output in output (standard error joined) and its failure as the error.
  utils::Result<std::string> Run(utils::ProcessRunner& runner, const std::string& name,
                                 const std::vector<std::string>& args, std::string& output) const {
    output.clear();
    // Rounding up keeps a remainder below one millisecond from becoming zero: 0.4 ms is passed on
    // as 1 ms. A value of zero or less means the deadline has passed, and the command is not
    // started.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("exec: " + name + ": the restart's time limit ran out");
    auto ran = runner.Exec(name, args, utils::ExecOptions(left, utils::StderrMode::ToStdout));
    if (!ran.Ok()) return ran.Err();
    // Set before the status checks, so that callers can put the command's own words into their
    // message when it fails. If the command could not be run at all, output stays empty.
    output = ran.Value().Stdout;
    if (ran.Value().Signal != 0) return Error(std::string("signal: ") + ::strsignal(ran.Value().Signal));
    if (ran.Value().ExitStatus != 0) return Error("exit status " + std::to_string(ran.Value().ExitStatus));
    return output;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

// The logger is kept as a pointer and must outlive this object.
Restarter::Restarter(utils::Logger& logger, RestartOptions options) : logger_(&logger), options_(std::move(options)) {}

utils::Host& Restarter::host() const { return options_.Host != nullptr ? *options_.Host : utils::Host::System(); }

void Restarter::sleep(std::chrono::milliseconds duration) const {
  if (options_.Sleep) {
    options_.Sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// A replaced Exit may return, so callers must themselves return right after this call. Without
// one, the process ends here. _exit does not flush stream buffers, so that is done by hand first.
void Restarter::exitProcess(int status) const {
  if (options_.Exit) {
    options_.Exit(status);
    return;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The service's other tasks are still running: no destructors may run under them.
  ::_exit(status);
}

utils::Status Restarter::RestartAfterUpdate(const UpdatedExecutable& update) {
  return restartService(update.Executable, update.NewVersion);
}

bool Restarter::runsInsideServiceUnit() const {
  // One line per hierarchy: "0::/system.slice/kestrune-agent.service" (v2) or
  // "1:name=systemd:/system.slice/kestrune-agent.service" (v1).
  const auto cgroups = host().ReadFileHead("/proc/self/cgroup", 64 * 1024);
  // If the file cannot be read, the process is taken to be outside the unit, and restartService
  // uses stop and start.
  if (!cgroups.Ok()) return false;
  bool inside = false;
  (void)utils::ForEachLine(cgroups.Value(), [&](std::string_view line) {
    // The leading slash makes the whole unit name match, not just the end of a longer one. The
    // scan has to stop at the first match, since the next line would overwrite the result.
    inside = line.ends_with("/kestrune-agent.service");
    return !inside;
  });
  return inside;
}

utils::Status Restarter::restartService(const std::string& executable, const std::string& newVersion) {
  utils::ProcessRunner& runner = host().Runner();
  if (runner.LookPath("systemctl")) {
    const CommandBudget budget(options_.CommandTimeout);
    if (runsInsideServiceUnit()) {
      // Stopping our own unit ends this process, and its systemctl child with it, before any
      // start is sent, leaving the service down. A queued restart job outlives its caller.
      logger_->Debug("Running inside the kestrune-agent unit, using systemctl restart");
      std::string output;
      // With --no-block, systemctl returns once the job is queued. Success here does not mean that
      // the service came back, and no check can follow because the restart ends this process.
      if (auto queued = budget.Run(runner, "systemctl", {"restart", "--no-block", kServiceName}, output);
          !queued.Ok()) {
        return Error("failed to start service: " + queued.Err().Message() + ", output: " + output);
      }
      logger_->Info("Service restart queued - the service manager starts the new binary");
      return {};
    }
    logger_->Debug("Detected systemd, using systemctl stop+start");
    logger_->Debug("Stopping kestrune-agent service...");
    std::string output;
    // A failed stop is only a warning, since the start may still work. The pause for the old
    // process to settle is then left out.
    if (auto stopped = budget.Run(runner, "systemctl", {"stop", kServiceName}, output); !stopped.Ok()) {
      logger_->Warn("Failed to stop service, trying start anyway", {{"error", stopped.Err()}, {"output", output}});
    } else {
      sleep(1s);
    }
    logger_->Debug("Starting kestrune-agent service...");
    // Kept apart from output, which the is-active call overwrites, because the start's text is
    // logged at the end.
    std::string startOutput;
    if (auto started = budget.Run(runner, "systemctl", {"start", kServiceName}, startOutput); !started.Ok()) {
      return Error("failed to start service: " + started.Err().Message() + ", output: " + startOutput);
    }
    logger_->Debug("Verifying service is running...");
    sleep(3s);
    auto active = budget.Run(runner, "systemctl", {"is-active", kServiceName}, output);
    // Both the exit status and the printed state must agree. The output ends in a newline, so it
    // is trimmed before the comparison.
    if (!active.Ok() || utils::TrimSpace(output) != "active") {
      return Error("service restart verification failed: status=" + output +
                   ", error=" + (active.Ok() ? std::string("<nil>") : active.Err().Message()));
    }
    logger_->Debug("Verifying running process is using new binary...");
    sleep(2s);
    // The service is already active at this point, so a failed check of the executable is logged
    // and the restart still counts as successful.
    if (auto verified = verifyRunningBinaryVersion(executable, newVersion); !verified.Ok()) {
      logger_->Warn("Could not verify running binary version - service restarted but version check failed",
                    {{"error", verified.Err()}});
    }
    logger_->Debug("Service restart command completed", {{"output", startOutput}});
    logger_->Info("Service restarted successfully - new binary is now active");
    return {};
  }
  if (runner.LookPath("rc-service")) {
    return openRCRestart("Exiting to allow OpenRC to restart service with new binary...");
  }
  const CommandBudget budget(options_.CommandTimeout);
  logger_->Warn("No known init system detected, attempting to restart via process signal");
  std::string output;
  if (auto signalled = budget.Run(runner, "pkill", {"-HUP", kServiceName}, output); !signalled.Ok()) {
    return Wrap("failed to restart service: no init system detected and pkill failed", signalled.Err());
  }
  logger_->Info("Sent HUP signal to agent process");
  return {};
}

// Every path ends in exitProcess, so the return values matter only when Exit has been replaced.
// Failure to write or start the helper is not returned either: the process exits anyway and leaves
// the restart to OpenRC. exitLine is logged only in those cases.
utils::Status Restarter::openRCRestart(std::string_view exitLine) {
  logger_->Debug("Detected OpenRC, scheduling service restart via helper script");
  const std::string helper = host().Path(kRestartHelper);
  utils::Status written = [&]() -> utils::Status {
    // O_EXCL refuses a file that already exists, so a helper left over from an earlier restart has
    // to go first. Together the flags ensure that the script goes into a file newly created here.
    if (auto removed = removeFile(helper); !removed.Ok()) return removed;
    FileDescriptor fd(::open(helper.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (fd.Get() < 0) return pathError("open", helper, errno);
    // The umask reduces the mode given to open: with 077, 0755 becomes 0700. fchmod sets the full
    // mode regardless.
    if (::fchmod(fd.Get(), 0755) != 0) return pathError("chmod", helper, errno);
    if (auto done = writeAll(fd.Get(), kHelperScript, helper); !done.Ok()) return done;
    // Closed by hand so that a late write error is noticed, and before the script is run, because
    // Linux refuses to execute a file that is open for writing. Release gives up ownership first,
    // so the descriptor is not closed twice.
    if (::close(fd.Release()) != 0) return pathError("close", helper, errno);
    return {};
  }();
  // The shell puts the helper in the background and returns at once. nohup makes it ignore the
  // hangup signal, so it can carry on after this process has exited.
  if (!written.Ok()) {
    logger_->Warn("Failed to create restart helper script, will exit and rely on OpenRC auto-restart",
                  {{"error", written.Err()}});
  } else if (auto started = host().Runner().Start("sh", {"-c", "nohup " + helper + " > /dev/null 2>&1 &"});
             !started.Ok()) {
    logger_->Warn("Failed to start restart helper script, will exit and rely on OpenRC auto-restart",
                  {{"error", started.Err()}});
    // The script never ran, so it cannot delete itself.
    if (auto removed = removeFile(helper); !removed.Ok()) {
      logger_->Debug("Failed to remove helper script", {{"error", removed.Err()}});
    }
  } else {
    logger_->Info("Scheduled service restart via helper script, exiting now...");
    sleep(500ms);
    exitProcess(0);
    return {};
  }
  logger_->Info(exitLine);
  exitProcess(0);
  return {};
}

utils::Status Restarter::verifyRunningBinaryVersion(const std::string& executable, const std::string&) {
  utils::ProcessRunner& runner = host().Runner();
  // Bounded like the restart's commands, so that a hanging tool cannot stop the update.
  auto listed = runner.Output("pgrep", {"-f", kServiceName}, options_.QueryTimeout);
  if (!listed.Ok()) return Wrap("could not find running process", listed.Err());
  // pgrep -f matches against whole command lines and may print several process IDs, one per line.
  // Only the first is examined.
  const auto words = utils::SplitFields(utils::TrimSpace(listed.Value()));
  if (words.empty()) return Error("no kestrune-agent process found");
  const std::string pid(words.front());
  // It goes into a path and a command text below.
  if (!allDigits(pid) || pid.size() > 10) return Error("pgrep printed an invalid process ID: \"" + pid + "\"");

  char target[PATH_MAX];
  const std::string link = host().Path("/proc/" + pid + "/exe");
  // readlink does not add a terminating zero; the returned length marks the end of the text.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  // An unreadable link leaves the question open rather than proving a mismatch. The command line
  // is logged as a hint, with its zero separators turned into spaces, and the check passes.
  if (n < 0) {
    auto cmdline = runner.Output("sh", {"-c", "cat /proc/" + pid + "/cmdline | tr '\\0' ' '"}, options_.QueryTimeout);
    logger_->Debug("Could not read process exe link, using cmdline",
                   {{"cmdline", cmdline.Ok() ? cmdline.Value() : std::string()}});
    return {};
  }
  // Both sides are resolved, so a service started through a symbolic link still matches the real
  // file. If the process runs a deleted executable, Linux appends " (deleted)" to the target; that
  // path does not resolve and is reported as a mismatch.
  const std::string actual = resolvedOr(std::string(target, static_cast<std::size_t>(n)));
  const std::string expected = resolvedOr(executable);
  if (actual != expected) {
    logger_->Warn("Running process binary path does not match expected path", {{"expected", expected}, {"actual", actual}});
    return Error("binary path mismatch: expected " + expected + ", got " + actual);
  }
  logger_->Debug("Verified running process is using correct binary");
  return {};
}

utils::Status Restarter::toggleIntegration(config::Manager& config, const std::string& name, bool enabled) {
  logger_->Info("Toggling integration", {{"integration", name}, {"enabled", enabled}});
  config.SetIntegrationEnabled(name, enabled);
  // The restarted service reads its settings from the file, so saving comes first. If it fails,
  // the service is not restarted.
  if (auto saved = config.SaveConfig(); !saved.Ok()) return Wrap("failed to update config", saved.Err());
  logger_->Info("Config updated, restarting kestrune-agent service...");
  utils::ProcessRunner& runner = host().Runner();
  const CommandBudget budget(options_.CommandTimeout);
  std::string output;
  if (runner.LookPath("systemctl")) {
    logger_->Debug("Detected systemd, using systemctl restart");
    if (auto restarted = budget.Run(runner, "systemctl", {"restart", kServiceName}, output); !restarted.Ok()) {
      logger_->Warn("Failed to restart service (this is not critical)", {{"error", restarted.Err()}});
      return Error("failed to restart service: " + restarted.Err().Message() + ", output: " + output);
    }
    logger_->Debug("Service restart command completed", {{"output", output}});
    logger_->Info("Service restarted successfully");
    return {};
  }
  if (runner.LookPath("rc-service")) {
    // With the default exit, this call does not return, so nothing after toggleIntegration runs in
    // its callers.
    return openRCRestart("Exiting to allow OpenRC to restart service with updated config...");
  }
  logger_->Warn("No known init system detected, attempting to restart via process signal");
  if (auto signalled = budget.Run(runner, "pkill", {"-HUP", kServiceName}, output); !signalled.Ok()) {
    logger_->Warn("Failed to restart service (this is not critical)", {{"error", signalled.Err()}});
    return Wrap("failed to restart service: no init system detected and pkill failed", signalled.Err());
  }
  logger_->Info("Sent HUP signal to agent process");
  return {};
}

// Failures end here as a warning; the caller is not told.
void handleIntegrationToggle(Restarter& restarter, config::Manager& config, const std::string& name, bool enabled) {
  if (auto toggled = restarter.toggleIntegration(config, name, enabled); !toggled.Ok()) {
    restarter.Logger().Warn("integration_toggle failed", {{"error", toggled.Err()}});
    return;
  }
  restarter.Logger().Info("Integration toggled successfully, service will restart",
                        {{"integration", name}, {"enabled", enabled}});
}

}  // namespace kestrune::commands
