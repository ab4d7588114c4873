#include "cmd/kestrune-agent/commands/report.h"

#include <chrono>
#include <future>

#include "cmd/kestrune-agent/commands/integrations.h"
#include "internal/hardware/hardware.h"
#include "internal/network/network.h"
#include "internal/packages/packages.h"
#include "internal/repositories/repositories.h"
#include "internal/system/system.h"
#include "internal/transfer/transfer.h"
#include "internal/version/version.h"

namespace kestrune::commands {
namespace {

using utils::Wrap;

struct PackageCounts {
  std::size_t Updates = 0;
  std::size_t Security = 0;
};

// Updates and security updates are counted independently of each other.
PackageCounts countPackages(const std::vector<models::Package>& packages) {
  PackageCounts counts;
  for (const auto& package : packages) {
    if (package.NeedsUpdate) ++counts.Updates;
    if (package.IsSecurityUpdate) ++counts.Security;
  }
  return counts;
}

void logPackages(utils::Logger& logger, const std::vector<models::Package>& packages) {
  logger.Info("Found packages", {{"count", packages.size()}});
  if (logger.Enabled(utils::Level::Debug)) {
    for (const auto& package : packages) {
      logger.Debug("Package info", {{"name", package.Name},
                                    {"version", package.CurrentVersion},
                                    {"status", package.NeedsUpdate ? "update available" : "latest"}});
    }
  }
  const PackageCounts counts = countPackages(packages);
  logger.Debug("Package summary", {{"total_updates", counts.Updates}, {"security_updates", counts.Security}});
}

void logRepositories(utils::Logger& logger, const std::optional<std::vector<models::Repository>>& repositories) {
  const std::size_t count = repositories ? repositories->size() : 0;
  logger.Info("Found repositories", {{"count", count}});
  if (!repositories || !logger.Enabled(utils::Level::Debug)) return;
  for (const auto& repository : *repositories) {
    logger.Debug("Repository info", {{"name", repository.Name},
                                     {"type", repository.RepoType},
                                     {"url", repository.URL},
                                     {"enabled", repository.IsEnabled}});
  }
}

// The host's own facts, gathered while the package tools run.
struct HostFacts {
  std::string Architecture;
  system::SystemInfo System;
  std::string IP;
  hardware::HardwareInfo Hardware;
  network::NetworkInfo Network;
  std::string InstalledKernel;
  system::RebootStatus Reboot;
};

HostFacts collectHostFacts(utils::Logger& logger, const system::Machine& machine, system::Detector& detector) {
  HostFacts facts;
  facts.Architecture = detector.GetArchitecture();
  facts.System = detector.GetSystemInfo();
  // One pass over the links and addresses serves both the primary address and the inventory.
  const system::InterfaceList interfaces = machine.Kernel.Interfaces();
  facts.IP = detector.GetIPAddress(interfaces);

  logger.Info("Collecting hardware information...");
  facts.Hardware = hardware::New(logger, machine.Host, machine.Kernel).GetHardwareInfo();

  logger.Info("Collecting network information...");
  facts.Network = network::New(logger, machine.Host, machine.Kernel).GetNetworkInfo(interfaces);

  logger.Info("Checking reboot status...");
  // Worked out once: the reboot check and the report both need it.
  facts.InstalledKernel = detector.GetLatestInstalledKernel();
  facts.Reboot = detector.CheckRebootRequired(facts.InstalledKernel);
  logger.Info("Reboot status check completed", {{"needs_reboot", facts.Reboot.Required},
                                                {"reason", facts.Reboot.Reason},
                                                {"installed_kernel", facts.InstalledKernel},
                                                {"running_kernel", facts.System.KernelVersion}});
  return facts;
}

// A failed repository read leaves an empty list in the report, not a failed report.
std::optional<std::vector<models::Repository>> collectRepositories(utils::Logger& logger,
                                                                   const system::Machine& machine) {
  logger.Info("Collecting repository information...");
  auto repositories = repositories::New(logger, machine.Host).GetRepositories();
  std::optional<std::vector<models::Repository>> list;
  if (repositories.Ok()) {
    list = std::move(repositories.Value());
  } else {
    logger.Warn("Failed to get repositories", {{"error", repositories.Err()}});
    list.emplace();
  }
  logRepositories(logger, list);
  return list;
}

// The host as the detector first found it: its OS and name.
struct HostIdentity {
  system::OSInfo OS;
  std::string Hostname;
};

void fillPayload(models::ReportPayload& payload, const HostIdentity& identity, HostFacts& facts) {
  payload.OSType = identity.OS.Type;
  payload.OSVersion = identity.OS.Version;
  payload.Hostname = identity.Hostname;
  payload.IP = facts.IP;
  payload.Architecture = facts.Architecture;
  payload.AgentVersion = std::string(version::Version);
  payload.KernelVersion = facts.System.KernelVersion;
  payload.InstalledKernelVersion = facts.InstalledKernel;
  payload.SELinuxStatus = facts.System.SELinuxStatus;
  payload.SystemUptime = facts.System.Uptime;
  payload.LoadAverage.assign(facts.System.LoadAverages.begin(), facts.System.LoadAverages.end());
  payload.CPUModel = facts.Hardware.CPUModel;
  payload.CPUCores = facts.Hardware.CPUCores;
  payload.RAMInstalled = facts.Hardware.RAM;
  payload.SwapSize = facts.Hardware.Swap;
  payload.DiskDetails = std::move(facts.Hardware.Disks);
  payload.GatewayIP = facts.Network.Gateway;
  payload.DNSServers = std::move(facts.Network.DNSServers);
  payload.NetworkInterfaces = std::move(facts.Network.Interfaces);
  payload.NeedsReboot = facts.Reboot.Required;
  payload.RebootReason = facts.Reboot.Reason;
}

utils::Result<HostIdentity> identifyHost(utils::Logger& logger, system::Detector& detector) {
  logger.Info("Detecting operating system...");
  auto os = detector.DetectOS();
  if (!os.Ok()) return Wrap("failed to detect OS", os.Err());
  logger.Info("Detected OS", {{"osType", os.Value().Type}, {"osVersion", os.Value().Version}});

  logger.Info("Collecting system information...");
  auto hostname = detector.GetHostname();
  if (!hostname.Ok()) return Wrap("failed to get hostname", hostname.Err());
  return HostIdentity{std::move(os.Value()), std::move(hostname.Value())};
}

// The report sent, then the after-report actions, which never fail the run.
utils::Status deliverReport(Globals& globals, const client::Options& options, const update::Options& updates,
                            const models::ReportPayload& payload) {
  utils::Logger& logger = globals.Logger;
  logger.Info("Sending report to Kestrune server...");
  client::Client api = client::Client::New(globals.Config, logger, options);
  const auto answer = api.SendUpdate(utils::Context::Background(), payload);
  if (!answer.Ok()) return Wrap("failed to send report", answer.Err());
  logger.Info("Report sent successfully");
  logger.Info("Processed packages", {{"count", answer.Value().PackagesProcessed}});

  // In this order: the update triggers (an update the server ordered, else a version check a
  // little later), then the integration step (collect and send the Docker data). The crontab
  // record is never acted on.
  update::Updater updater = newUpdater(globals, updates);
  if (update::runAfterReportUpdate(updater, answer.Value(), globals.Checks)) return {};
  sendIntegrationData(globals, options);

  logger.Debug("Report process completed");
  return {};
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double>(elapsed).count();
}

}  // namespace

utils::Status sendReport(Globals& globals) { return sendReport(globals, client::Options{}, update::Options{}); }

utils::Status sendReport(Globals& globals, const client::Options& options, const update::Options& updates) {
  utils::Logger& logger = globals.Logger;
  const system::Machine& machine = globals.Machine;
  const auto start = std::chrono::steady_clock::now();
  logger.Debug("Starting report process");
  logger.Debug("Loading API credentials");
  utils::Status credentials = globals.Config.LoadCredentials();
  if (!credentials.Ok()) {
    logger.Debug("Failed to load credentials", {{"error", credentials.Err()}});
    return credentials;
  }

  system::Detector detector = system::New(logger, machine.Host, machine.Kernel);
  // The package tools take most of a report's time, so they run beside the other facts once
  // the host is known; what they log is held and logged at the package step.
  utils::HeldLog packageLog(logger);
  packages::Manager packageManager = packages::New(packageLog.Get(), machine.Host);
  // Whatever asks for reports, the host's package indexes are refreshed at most once per window.
  packageManager.LimitIndexRefresh(packages::RefreshLimit(machine.Host));
  const auto identity = identifyHost(logger, detector);
  if (!identity.Ok()) return identity.Err();
  // On a thread of its own, or at the package step when no thread can be started.
  auto pendingPackages = std::async(std::launch::async | std::launch::deferred,
                                    [&packageManager] { return packageManager.GetPackages(); });
  // The HTTP library opens meanwhile. Not earlier: the host queries start threads, and a
  // thread started while a library opens waits for the loader.
  const transfer::CurlPreload http;
  HostFacts facts = collectHostFacts(logger, machine, detector);

  logger.Info("Collecting package information...");
  auto packages = pendingPackages.get();
  packageLog.Release();
  if (!packages.Ok()) return Wrap("failed to get packages", packages.Err());
  logPackages(logger, packages.Value());
  auto repositories = collectRepositories(logger, machine);

  models::ReportPayload payload;
  payload.ExecutionTime = secondsSince(start);
  logger.Debug("Data collection completed", {{"execution_time_seconds", payload.ExecutionTime}});
  payload.Packages = std::move(packages.Value());
  payload.Repositories = std::move(repositories);
  payload.MachineID = detector.GetMachineID();
  fillPayload(payload, identity.Value(), facts);
  return deliverReport(globals, options, updates, payload);
}

}  // namespace kestrune::commands
