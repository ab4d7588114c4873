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
  hardware::Manager hardwareManager = hardware::New(logger, machine.Host, machine.Kernel);
  network::Manager networkManager = network::New(logger, machine.Host, machine.Kernel);
  // The package tools take most of a report's time, so they run beside the other facts once
  // the host is known; what they log is held and logged at the package step.
  utils::HeldLog packageLog(logger);
  packages::Manager packageManager = packages::New(packageLog.Get(), machine.Host);
  // Whatever asks for reports, the host's package indexes are refreshed at most once per window.
  packageManager.LimitIndexRefresh(packages::RefreshLimit(machine.Host));
  repositories::Manager repositoryManager = repositories::New(logger, machine.Host);

  logger.Info("Detecting operating system...");
  const auto os = detector.DetectOS();
  if (!os.Ok()) return Wrap("failed to detect OS", os.Err());
  logger.Info("Detected OS", {{"osType", os.Value().Type}, {"osVersion", os.Value().Version}});

  logger.Info("Collecting system information...");
  const auto hostname = detector.GetHostname();
  if (!hostname.Ok()) return Wrap("failed to get hostname", hostname.Err());
  // On a thread of its own, or at the package step when no thread can be started.
  auto pendingPackages = std::async(std::launch::async | std::launch::deferred,
                                    [&packageManager] { return packageManager.GetPackages(); });
  // The HTTP library opens meanwhile. Not earlier: the host queries start threads, and a
  // thread started while a library opens waits for the loader.
  const transfer::CurlPreload http;
  const std::string architecture = detector.GetArchitecture();
  const system::SystemInfo systemInfo = detector.GetSystemInfo();
  // One pass over the links and addresses serves both the primary address and the inventory.
  const system::InterfaceList interfaces = machine.Kernel.Interfaces();
  const std::string ip = detector.GetIPAddress(interfaces);

  logger.Info("Collecting hardware information...");
  hardware::HardwareInfo hardwareInfo = hardwareManager.GetHardwareInfo();

  logger.Info("Collecting network information...");
  network::NetworkInfo networkInfo = networkManager.GetNetworkInfo(interfaces);

  logger.Info("Checking reboot status...");
  // Worked out once: the reboot check and the report both need it.
  const std::string installedKernel = detector.GetLatestInstalledKernel();
  const system::RebootStatus reboot = detector.CheckRebootRequired(installedKernel);
  logger.Info("Reboot status check completed", {{"needs_reboot", reboot.Required},
                                                {"reason", reboot.Reason},
                                                {"installed_kernel", installedKernel},
                                                {"running_kernel", systemInfo.KernelVersion}});

  logger.Info("Collecting package information...");
  auto packages = pendingPackages.get();
  packageLog.Release();
  if (!packages.Ok()) return Wrap("failed to get packages", packages.Err());
  logPackages(logger, packages.Value());

  logger.Info("Collecting repository information...");
  auto repositories = repositoryManager.GetRepositories();
  std::optional<std::vector<models::Repository>> repositoryList;
  if (repositories.Ok()) {
    repositoryList = std::move(repositories.Value());
  } else {
    logger.Warn("Failed to get repositories", {{"error", repositories.Err()}});
    repositoryList.emplace();
  }
  logRepositories(logger, repositoryList);

  const double executionTime = secondsSince(start);
  logger.Debug("Data collection completed", {{"execution_time_seconds", executionTime}});

  models::ReportPayload payload;
  payload.Packages = std::move(packages.Value());
  payload.Repositories = std::move(repositoryList);
  payload.OSType = os.Value().Type;
  payload.OSVersion = os.Value().Version;
  payload.Hostname = hostname.Value();
  payload.IP = ip;
  payload.Architecture = architecture;
  payload.AgentVersion = std::string(version::Version);
  payload.MachineID = detector.GetMachineID();
  payload.KernelVersion = systemInfo.KernelVersion;
  payload.InstalledKernelVersion = installedKernel;
  payload.SELinuxStatus = systemInfo.SELinuxStatus;
  payload.SystemUptime = systemInfo.Uptime;
  payload.LoadAverage.assign(systemInfo.LoadAverages.begin(), systemInfo.LoadAverages.end());
  payload.CPUModel = hardwareInfo.CPUModel;
  payload.CPUCores = hardwareInfo.CPUCores;
  payload.RAMInstalled = hardwareInfo.RAM;
  payload.SwapSize = hardwareInfo.Swap;
  payload.DiskDetails = std::move(hardwareInfo.Disks);
  payload.GatewayIP = networkInfo.Gateway;
  payload.DNSServers = std::move(networkInfo.DNSServers);
  payload.NetworkInterfaces = std::move(networkInfo.Interfaces);
  payload.ExecutionTime = executionTime;
  payload.NeedsReboot = reboot.Required;
  payload.RebootReason = reboot.Reason;

  logger.Info("Sending report to Kestrune server...");
  client::Client api = client::Client::New(globals.Config, logger, options);
  const auto answer = api.SendUpdate(utils::Context::Background(), payload);
  if (!answer.Ok()) return Wrap("failed to send report", answer.Err());
  logger.Info("Report sent successfully");
  logger.Info("Processed packages", {{"count", answer.Value().PackagesProcessed}});

  // After-report actions plug in here, in this order, and never fail the run: the update
  // triggers (an update the server ordered, else a version check a little later), then the
  // integration step (collect and send the Docker data). The crontab record is never acted on.
  update::Updater updater = newUpdater(globals, updates);
  if (update::runAfterReportUpdate(updater, answer.Value(), globals.Checks)) return {};

  // Integration step.
  sendIntegrationData(globals, options);

  logger.Debug("Report process completed");
  return {};
}

}  // namespace kestrune::commands
