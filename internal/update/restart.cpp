#include "internal/update/restart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "internal/update/paths.h"
#include "internal/utils/deadline.h"
#include "internal/utils/files.h"
#include "internal/utils/text.h"

namespace kestrune::update {
namespace {

using namespace std::chrono_literals;
using utils::Error;
using utils::Wrap;

constexpr std::string_view kHelperScript =
    "#!/bin/sh\n"
    "# Wait a moment for the current process to exit\n"
    "sleep 2\n"
    "# Restart the service\n"
    "rc-service kestrune-agent restart 2>&1 || rc-service kestrune-agent start 2>&1\n"
    "# Clean up this script\n"
    "rm -f \"$0\"\n";

// Removes the file at hostPath; one that is already gone is no failure, and a directory there
// is never removed.
utils::Status removeFile(const utils::Host& host, std::string_view hostPath) {
  const auto there = host.Lstat(hostPath);
  if (!there.Ok()) return there.Err().IsNotFound() ? utils::Status{} : utils::Status(there.Err());
  if (there.Value().Type == utils::FileType::Directory) {
    return Error("remove " + std::string(hostPath) + ": " + utils::ErrnoText(EISDIR));
  }
  if (auto removed = host.Remove(hostPath); !removed.Ok() && !removed.Err().IsNotFound()) return removed;
  return {};
}

std::string resolvedOr(const utils::Host& host, const std::string& path) {
  auto resolved = host.ResolvePath(path);
  return resolved.Ok() ? resolved.Value() : path;
}

// A process ID as a tool prints it.
std::optional<int> pidOf(std::string_view word) {
  const auto value = utils::ParseDecimal(word, 999999999);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

// The systemctl and pkill commands of one restart share one time limit.
class CommandBudget {
 public:
  explicit CommandBudget(std::chrono::milliseconds limit) : deadline_(limit) {}

  // The command's output in output (standard error joined) and its failure as the error.
  utils::Result<std::string> Run(utils::ProcessRunner& runner, const std::string& name,
                                 const std::vector<std::string>& args, std::string& output) const {
    output.clear();
    const auto left = deadline_.Left();
    if (left.count() <= 0) return Error("exec: " + name + ": the restart's time limit ran out");
    auto ran = runner.Exec(name, args, utils::ExecOptions(left, utils::StderrMode::ToStdout));
    if (!ran.Ok()) return ran.Err();
    output = ran.Value().Stdout;
    if (ran.Value().Signal != 0) return Error(std::string("signal: ") + ::strsignal(ran.Value().Signal));
    if (ran.Value().ExitStatus != 0) return Error("exit status " + std::to_string(ran.Value().ExitStatus));
    return output;
  }

 private:
  utils::Deadline deadline_;
};

}  // namespace

Restarter::Restarter(utils::Logger& logger, const system::Machine& machine, Options options)
    : logger_(&logger), machine_(&machine), options_(options) {}

utils::Host& Restarter::host() const { return machine_->Host; }

void Restarter::sleep(std::chrono::milliseconds duration) const { machine_->Sleep(duration); }

void Restarter::exitProcess(int status) const { machine_->Exit(status); }

bool Restarter::runsInsideServiceUnit() const {
  // One line per hierarchy: "0::/system.slice/kestrune-agent.service" (v2) or
  // "1:name=systemd:/system.slice/kestrune-agent.service" (v1).
  const auto cgroups = host().ReadFileHead("/proc/self/cgroup", 64 * 1024);
  if (!cgroups.Ok()) return false;
  bool inside = false;
  (void)utils::ForEachLine(cgroups.Value(), [&](std::string_view line) {
    inside = line.ends_with("/kestrune-agent.service");
    return !inside;
  });
  return inside;
}

InitSystem detectInitSystem(const utils::Host& host) {
  // The running init leaves these behind at boot; a control program on PATH says nothing about
  // which init runs (Debian keeps systemctl installed under OpenRC, and the other way round).
  const auto systemd = host.Stat("/run/systemd/system");
  if (systemd.Ok() && systemd.Value().Type == utils::FileType::Directory) return InitSystem::Systemd;
  if (host.Stat("/run/openrc/softlevel").Ok()) return InitSystem::OpenRC;
  return InitSystem::None;
}

std::set<int> selfAndParents(const utils::Host& host) {
  std::set<int> chain;
  int pid = static_cast<int>(::getpid());
  // A parent's stat holds "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
  while (pid > 0 && chain.insert(pid).second) {
    const auto stat = host.ReadFileHead("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat.Ok()) break;
    const auto close = stat.Value().rfind(')');
    if (close == std::string::npos) break;
    const auto fields = utils::SplitFields(std::string_view(stat.Value()).substr(close + 1));
    const auto parent = fields.size() < 2 ? std::nullopt : pidOf(fields[1]);
    if (!parent) break;
    pid = *parent;
  }
  return chain;
}

utils::Status Restarter::restartService(const std::string& executable) {
  return restart(RestartReason::Update, executable);
}

utils::Status Restarter::restart(RestartReason reason, const std::string& executable) {
  switch (detectInitSystem(host())) {
    case InitSystem::Systemd: return restartSystemd(reason, executable);
    case InitSystem::OpenRC:
      return openRCRestart(reason == RestartReason::Update
                               ? "Exiting to allow OpenRC to restart service with new binary..."
                               : "Exiting to allow OpenRC to restart service with updated config...");
    case InitSystem::None: break;
  }
  return signalOtherAgents(reason);
}

utils::Status Restarter::restartSystemd(RestartReason reason, const std::string& executable) {
  utils::ProcessRunner& runner = host().Runner();
  const CommandBudget budget(options_.RestartCommandTimeout);
  std::string output;
  if (runsInsideServiceUnit()) {
    // Stopping our own unit ends this process, and its systemctl child with it, before any
    // start is sent, leaving the service down. A queued restart job outlives its caller.
    logger_->Debug("Running inside the kestrune-agent unit, using systemctl restart");
    if (auto queued = budget.Run(runner, "systemctl", {"restart", "--no-block", kServiceName}, output); !queued.Ok()) {
      const std::string step =
          reason == RestartReason::Update ? "failed to start service: " : "failed to restart service: ";
      if (reason == RestartReason::Toggle) {
        logger_->Warn("Failed to restart service (this is not critical)", {{"error", queued.Err()}});
      }
      return Error(step + queued.Err().Message() + ", output: " + output);
    }
    logger_->Info(reason == RestartReason::Update ? "Service restart queued - the service manager starts the new binary"
                                                  : "Service restart queued");
    return {};
  }
  if (reason == RestartReason::Toggle) {
    logger_->Debug("Detected systemd, using systemctl restart");
    if (auto restarted = budget.Run(runner, "systemctl", {"restart", kServiceName}, output); !restarted.Ok()) {
      logger_->Warn("Failed to restart service (this is not critical)", {{"error", restarted.Err()}});
      return Error("failed to restart service: " + restarted.Err().Message() + ", output: " + output);
    }
    logger_->Debug("Service restart command completed", {{"output", output}});
    logger_->Info("Service restarted successfully");
    return {};
  }
  logger_->Debug("Detected systemd, using systemctl stop+start");
  logger_->Debug("Stopping kestrune-agent service...");
  if (auto stopped = budget.Run(runner, "systemctl", {"stop", kServiceName}, output); !stopped.Ok()) {
    logger_->Warn("Failed to stop service, trying start anyway", {{"error", stopped.Err()}, {"output", output}});
  } else {
    sleep(1s);
  }
  logger_->Debug("Starting kestrune-agent service...");
  std::string startOutput;
  if (auto started = budget.Run(runner, "systemctl", {"start", kServiceName}, startOutput); !started.Ok()) {
    return Error("failed to start service: " + started.Err().Message() + ", output: " + startOutput);
  }
  logger_->Debug("Verifying service is running...");
  sleep(3s);
  auto active = budget.Run(runner, "systemctl", {"is-active", kServiceName}, output);
  if (!active.Ok() || utils::TrimSpace(output) != "active") {
    return Error("service restart verification failed: status=" + output +
                 ", error=" + (active.Ok() ? std::string("<nil>") : active.Err().Message()));
  }
  logger_->Debug("Verifying running process is using new binary...");
  sleep(2s);
  if (auto verified = verifyRunningBinaryVersion(executable); !verified.Ok()) {
    logger_->Warn("Could not verify running binary version - service restarted but version check failed",
                  {{"error", verified.Err()}});
  }
  logger_->Debug("Service restart command completed", {{"output", startOutput}});
  logger_->Info("Service restarted successfully - new binary is now active");
  return {};
}

utils::Status Restarter::signalOtherAgents(RestartReason reason) {
  logger_->Warn("No known init system detected, attempting to restart via process signal");
  // Matched by process name, as a supervisor started them; this process ends by its own exit
  // after the update or toggle, never by the signal.
  const CommandBudget budget(options_.RestartCommandTimeout);
  std::string output;
  auto listed = budget.Run(host().Runner(), "pgrep", {"-x", kServiceName}, output);
  // pgrep's status 1 means no process matched.
  if (!listed.Ok() && !(listed.Err().Message() == "exit status 1" && utils::TrimSpace(output).empty())) {
    const Error failed = Wrap("failed to restart service: no init system detected and pgrep failed", listed.Err());
    if (reason == RestartReason::Toggle)
      logger_->Warn("Failed to restart service (this is not critical)", {{"error", failed}});
    return failed;
  }
  const std::set<int> skip = selfAndParents(host());
  std::vector<std::string> others;
  for (const auto word : utils::SplitFields(output)) {
    const auto pid = pidOf(word);
    if (pid && skip.count(*pid) == 0) others.emplace_back(word);
  }
  if (others.empty()) {
    logger_->Info("No other agent process to signal");
  } else {
    std::vector<std::string> args{"-HUP"};
    args.insert(args.end(), others.begin(), others.end());
    if (auto signalled = budget.Run(host().Runner(), "kill", args, output); !signalled.Ok()) {
      const Error failed = Wrap("failed to restart service: no init system detected and kill failed", signalled.Err());
      if (reason == RestartReason::Toggle)
        logger_->Warn("Failed to restart service (this is not critical)", {{"error", failed}});
      return failed;
    }
    std::string pids;
    for (const auto& pid : others) pids += (pids.empty() ? "" : " ") + pid;
    logger_->Info("Sent HUP signal to agent process", {{"pids", pids}});
  }
  if (reason == RestartReason::Toggle) {
    // The toggle runs in the service, which only reads its configuration at start: it ends,
    // and whatever supervises it starts it again.
    logger_->Info("Exiting to allow the supervisor to restart service with updated config...");
    exitProcess(0);
  }
  return {};
}

// The helper runs in a session of its own: the service's stop ends what is left of the agent's
// session, and the helper must outlive the stop it runs.
utils::Status Restarter::openRCRestart(std::string_view exitLine) {
  logger_->Debug("Detected OpenRC, scheduling service restart via helper script");
  const std::string helper = host().Path(kRestartHelper);
  utils::Status written = [&]() -> utils::Status {
    if (auto removed = removeFile(host(), kRestartHelper); !removed.Ok()) return removed;
    auto file = host().CreateFile(kRestartHelper, 0755);
    if (!file.Ok()) return file.Err();
    if (auto done = file.Value().Write(kHelperScript); !done.Ok()) return done;
    return file.Value().Commit();
  }();
  if (!written.Ok()) {
    logger_->Warn("Failed to create restart helper script, will exit and rely on OpenRC auto-restart",
                  {{"error", written.Err()}});
  } else if (auto started = host().Runner().Start("setsid", {"sh", "-c", "nohup " + helper + " > /dev/null 2>&1 &"});
             !started.Ok()) {
    logger_->Warn("Failed to start restart helper script, will exit and rely on OpenRC auto-restart",
                  {{"error", started.Err()}});
    if (auto removed = removeFile(host(), kRestartHelper); !removed.Ok()) {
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

utils::Result<int> Restarter::runningServicePID() {
  utils::ProcessRunner& runner = host().Runner();
  if (detectInitSystem(host()) == InitSystem::Systemd) {
    auto shown =
        runner.Output("systemctl", {"show", "-p", "MainPID", "--value", kServiceName}, options_.ValidationTimeout);
    if (!shown.Ok()) return Wrap("could not find running process", shown.Err());
    const std::string_view word = utils::TrimSpace(shown.Value());
    const auto pid = pidOf(word);
    if (!pid) return Error("systemctl printed an invalid process ID: \"" + std::string(word) + "\"");
    if (*pid == 0) return Error("no kestrune-agent process found");
    return *pid;
  }
  // Bounded like the restart's commands, so that a hanging tool cannot stop the update.
  auto listed = runner.Output("pgrep", {"-f", kServiceName}, options_.ValidationTimeout);
  if (!listed.Ok()) return Wrap("could not find running process", listed.Err());
  // This process and the shell that started it match too.
  const std::set<int> skip = selfAndParents(host());
  for (const auto word : utils::SplitFields(listed.Value())) {
    const auto pid = pidOf(word);
    if (!pid) return Error("pgrep printed an invalid process ID: \"" + std::string(word) + "\"");
    if (skip.count(*pid) == 0) return *pid;
  }
  return Error("no kestrune-agent process found");
}

utils::Status Restarter::verifyRunningBinaryVersion(const std::string& executable) {
  auto found = runningServicePID();
  if (!found.Ok()) return found.Err();
  const std::string pid = std::to_string(found.Value());
  const auto target = host().ReadLink("/proc/" + pid + "/exe");
  if (!target.Ok()) {
    auto cmdline = host().ReadFileHead("/proc/" + pid + "/cmdline", 64 * 1024);
    std::string text = cmdline.Ok() ? cmdline.Value() : std::string();
    std::replace(text.begin(), text.end(), '\0', ' ');
    logger_->Debug("Could not read process exe link, using cmdline", {{"cmdline", text}});
    return {};
  }
  const std::string actual = resolvedOr(host(), target.Value());
  const std::string expected = resolvedOr(host(), executable);
  if (actual != expected) {
    logger_->Warn("Running process binary path does not match expected path",
                  {{"expected", expected}, {"actual", actual}});
    return Error("binary path mismatch: expected " + expected + ", got " + actual);
  }
  logger_->Debug("Verified running process is using correct binary");
  return {};
}

utils::Status Restarter::toggleIntegration(config::Manager& config, const std::string& name, bool enabled) {
  logger_->Info("Toggling integration", {{"integration", name}, {"enabled", enabled}});
  config.SetIntegrationEnabled(name, enabled);
  if (auto saved = config.SaveConfig(); !saved.Ok()) return Wrap("failed to update config", saved.Err());
  logger_->Info("Config updated, restarting kestrune-agent service...");
  return restart(RestartReason::Toggle, "");
}

void handleIntegrationToggle(Restarter& restarter, config::Manager& config, const std::string& name, bool enabled) {
  if (auto toggled = restarter.toggleIntegration(config, name, enabled); !toggled.Ok()) {
    restarter.Logger().Warn("integration_toggle failed", {{"error", toggled.Err()}});
    return;
  }
  restarter.Logger().Info("Integration toggled successfully, service will restart",
                          {{"integration", name}, {"enabled", enabled}});
}

}  // namespace kestrune::update
