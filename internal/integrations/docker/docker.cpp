/*
 * Probes the Docker daemon, keeps a client for it and gathers the inventory in one result.
 * IsAvailable builds a client from the environment and stores it once a ping succeeds; Collect
 * probes only when no client is stored yet, then runs the listings one after another. A listing
 * that fails costs its own part of the data and a warning, not the result. The destructor stops
 * monitoring before it joins the loop thread.
 */
#include "internal/integrations/docker/docker.h"

#include "internal/integrations/docker/api_json.h"
#include "internal/utils/timezone.h"

namespace kestrune::docker {
namespace {

// One listing of the inventory, logged with its count; a listing that fails stays empty, is
// logged, and the others are still collected.
template <typename T>
void keepListing(utils::Logger& logger, utils::Result<std::vector<T>> listing, std::vector<T>& into,
                 std::string_view collected, std::string_view failed) {
  if (!listing.Ok()) {
    logger.Warn(failed, {{"error", listing.Err()}});
    return;
  }
  into = std::move(listing).Value();
  logger.Info(collected, {{"count", into.size()}});
}

}  // namespace

std::unique_ptr<Integration> New(utils::Logger& logger, Options options) {
  return New(logger, system::SystemMachine(), options);
}

std::unique_ptr<Integration> New(utils::Logger& logger, const system::Machine& machine, Options options) {
  return std::make_unique<Integration>(logger, machine, options);
}

// The logger and the host are kept by address and must outlive the integration; the environment
// lookup is copied.
Integration::Integration(utils::Logger& logger, const system::Machine& machine, Options options)
    : logger_(&logger), host_(&machine.Host), env_(machine.Env), options_(options) {}

Integration::~Integration() {
  (void)StopMonitoring();
  std::thread loop;
  {
    // The thread is swapped out under the lock and joined after its release, so nobody waits for
    // monitoringMu_ while the loop winds down.
    std::unique_lock lock(monitoringMu_);
    loop.swap(loop_);
  }
  if (loop.joinable()) loop.join();
}

std::string trimSHA256(std::string_view id) {
  // "sha256:abc" becomes "abc"; an ID without the prefix passes unchanged.
  if (id.rfind("sha256:", 0) == 0) id.remove_prefix(7);
  return std::string(id);
}

bool Integration::IsAvailable() {
  const Environment env = Environment::From(env_);
  // Without DOCKER_HOST the default socket must exist; a unix:// DOCKER_HOST names the socket
  // to look at instead, and a TCP daemon is left to the ping.
  std::string socketPath;
  if (env.Host.empty()) {
    socketPath = kDefaultSocket;
  } else if (env.Host.rfind("unix://", 0) == 0) {
    socketPath = env.Host.substr(7);
  }
  if (!socketPath.empty()) {
    // Only a missing socket ends the probe here. Another lookup error, such as a denied
    // permission, goes on to the ping, whose failure then gives the reason.
    if (const auto found = host_->Stat(socketPath); !found.Ok() && found.Err().IsNotFound()) {
      logger_->Debug("Docker socket not found");
      return false;
    }
  }
  auto created = EngineClient::New(env, host_->Root(), options_.Limits);
  if (!created.Ok()) {
    logger_->Debug("Failed to create Docker client", {{"error", created.Err()}});
    return false;
  }
  std::shared_ptr<EngineClient> engine = std::move(created).Value();
  const utils::Status pinged = engine->Ping(utils::Context::Background(), options_.PingTimeout);
  if (!pinged.Ok()) {
    logger_->Debug("Failed to ping Docker daemon", {{"error", pinged.Err()}});
    engine->CloseIdle();
    return false;
  }
  // Stored last, so a failed probe leaves client_ as it was and a stored client has answered a
  // ping at least once.
  client_ = std::move(engine);
  return true;
}

utils::Status Integration::Close() {
  if (client_) client_->CloseIdle();
  return {};
}

utils::Result<models::IntegrationData> Integration::Collect(const utils::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  // A stored client is used without a new ping. When the daemon has gone since, the listings fail
  // one by one and the result still comes back, with empty parts.
  if (!client_ && !IsAvailable()) return utils::Error("docker is not available");
  logger_->Info("Collecting Docker data...");
  models::DockerData data;

  keepListing(*logger_, collectContainers(ctx), data.Containers, "Collected containers",
              "Failed to collect containers");
  keepListing(*logger_, collectImages(ctx), data.Images, "Collected images", "Failed to collect images");
  keepListing(*logger_, collectVolumes(ctx), data.Volumes, "Collected volumes", "Failed to collect volumes");
  keepListing(*logger_, collectNetworks(ctx), data.Networks, "Collected networks", "Failed to collect networks");
  if (auto daemon = collectDaemonInfo(ctx); daemon.Ok()) {
    data.DaemonInfo = std::move(daemon).Value();
  } else {
    logger_->Warn("Failed to collect daemon info", {{"error", daemon.Err()}});
  }

  models::IntegrationData result;
  result.Name = "docker";
  result.Enabled = true;
  result.Data = std::move(data);
  result.CollectedAt = utils::GetCurrentTimeUTC();
  // Measured from before the probe on the steady clock, so a change of the wall clock cannot
  // distort it.
  result.ExecutionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

utils::Result<models::DockerDaemonInfo> Integration::collectDaemonInfo(const utils::Context& ctx) {
  auto info = get<APIInfo>(ctx, "/info");
  if (!info.Ok()) return utils::Wrap("failed to get daemon info", info.Err());
  auto version = get<APIVersion>(ctx, "/version");
  // The record needs both answers: when /version fails, what /info returned is dropped as well.
  if (!version.Ok()) return utils::Wrap("failed to get server version", version.Err());
  models::DockerDaemonInfo daemon;
  daemon.Version = version.Value().Version;
  daemon.APIVersion = version.Value().ApiVersion;
  daemon.OS = info.Value().OperatingSystem;
  daemon.Architecture = info.Value().Architecture;
  daemon.KernelVersion = info.Value().KernelVersion;
  daemon.TotalMemory = info.Value().MemTotal;
  daemon.NCPU = info.Value().NCPU;
  return daemon;
}

}  // namespace kestrune::docker
