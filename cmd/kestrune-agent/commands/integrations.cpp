/*
 * Gathers the integrations' data for a report and uploads the Docker part, and for the service
 * keeps real-time monitoring going and passes its events on. A report run goes from collection to
 * a single upload, and failures on that path end in the log. The monitoring side starts each
 * integration on its own thread, which retries until the start succeeds or the service ends.
 * Started integrations and forwardDockerEvents meet only at the event queue, so monitoring can
 * outlast any one connection.
 */
#include "cmd/kestrune-agent/commands/integrations.h"

#include "internal/integrations/manager.h"
#include "internal/json/json.h"
#include "internal/system/system.h"
#include "internal/version/version.h"

namespace kestrune::commands {
namespace {

using namespace std::chrono_literals;

}  // namespace

void sendIntegrationData(Globals& globals, const client::Options& api, const docker::Options& daemon) {
  utils::Logger& logger = globals.Logger;
  logger.Debug("Starting integration data collection");
  // A failed load does not end the step: the settings below are then built from what the config
  // object already holds.
  if (const utils::Status loaded = globals.Config.LoadConfig(); !loaded.Ok()) {
    logger.Debug("Failed to load config for integration check", {{"error", loaded.Err()}});
  }
  const integrations::ConfigSettings settings(globals.Config);
  integrations::Manager manager = integrations::NewManager(logger, settings);
  manager.Register(docker::New(logger, globals.Machine, daemon));

  // One 60 s limit covers the whole CollectAll call; the upload later gets a limit of its own.
  const utils::Context collection = utils::Context::WithTimeout(60s);
  const auto results = manager.CollectAll(collection);
  if (results.empty()) {
    logger.Debug("No integration data to send");
    return;
  }
  system::Detector detector = system::New(logger, globals.Machine.Host, globals.Machine.Kernel);
  const auto hostname = detector.GetHostname();
  const std::string machineID = detector.GetMachineID();
  client::Client client = client::Client::New(globals.Config, logger, api);
  const auto docker = results.find("docker");
  // An entry that carries an error is not uploaded. A failed hostname lookup does not hold the
  // upload back: the payload then has an empty name.
  if (docker != results.end() && docker->second.Error.empty()) {
    sendDockerData(globals, client, docker->second, hostname.Ok() ? hostname.Value() : "", machineID);
  }
}

void sendDockerData(Globals& globals, client::Client& api, const models::IntegrationData& entry,
                    const std::string& hostname, const std::string& machineID) {
  utils::Logger& logger = globals.Logger;
  // The pointer form of any_cast gives null for another type instead of throwing. The result
  // points into entry, so nothing is copied yet.
  const auto* data = std::any_cast<models::DockerData>(&entry.Data);
  if (data == nullptr) {
    logger.Warn("Failed to extract Docker data from integration");
    return;
  }
  models::DockerPayload payload;
  // Assigning through the base reference copies the whole collected inventory at once; the fields
  // that identify the host and agent are filled in after it.
  static_cast<models::DockerData&>(payload) = *data;
  payload.Hostname = hostname;
  payload.MachineID = machineID;
  payload.AgentVersion = std::string(version::Version);
  logger.Info("Sending Docker data to server...", {{"containers", data->Containers.size()},
                                                   {"images", data->Images.size()},
                                                   {"volumes", data->Volumes.size()},
                                                   {"networks", data->Networks.size()},
                                                   {"updates", data->Updates.size()}});
  // The 30 s start here, however long the collection took.
  const auto answer = api.SendDockerData(utils::Context::WithTimeout(30s), payload);
  if (!answer.Ok()) {
    logger.Warn("Failed to send Docker data (will retry on next report)", {{"error", answer.Err()}});
    return;
  }
  // These counts come from the server's answer, so they can be compared with the ones logged
  // before sending.
  logger.Info("Docker data sent successfully", {{"containers", answer.Value().ContainersReceived},
                                                {"images", answer.Value().ImagesReceived},
                                                {"volumes", answer.Value().VolumesReceived},
                                                {"networks", answer.Value().NetworksReceived},
                                                {"updates", answer.Value().UpdatesFound}});
}

IntegrationMonitoring::~IntegrationMonitoring() {
  // Clearing the vector requests stop on each thread and joins it, which also cuts a retry pause
  // short. It must come before the loop below: a start that succeeded after StopMonitoring would
  // leave its monitoring running.
  starts_.clear();  // joins: a start that is still probing finishes first
  for (const auto& integration : integrations_) (void)integration->StopMonitoring();
}

std::unique_ptr<IntegrationMonitoring> startIntegrationMonitoring(Globals& globals, const utils::Context& ctx,
                                                                  integrations::EventQueue& queue,
                                                                  const docker::Options& options) {
  utils::Logger& logger = globals.Logger;
  auto monitoring = std::make_unique<IntegrationMonitoring>();
  const integrations::ConfigSettings settings(globals.Config);
  integrations::Manager manager = integrations::NewManager(logger, settings);
  manager.Register(docker::New(logger, globals.Machine, options));
  for (auto& integration : manager.GetRealtimeIntegrations()) {
    logger.Info("Starting real-time monitoring", {{"integration", integration->Name()}});
    // The manager is local to this function, so the handle's shared pointer keeps the integration
    // for the destructor to stop.
    monitoring->integrations_.push_back(integration);
    const RetryPauses pauses{options.EventRetryFirst, options.EventRetryMost};
    // The thread has its own copies of the integration pointer, context and pauses, but only
    // references to the queue and the logger, so the logger too must outlive the handle.
    monitoring->starts_.emplace_back([integration, ctx, &queue, &logger, pauses](std::stop_token stop) {
      // Woken by the handle's end as well as by the context's.
      const auto sleep = [&](std::chrono::milliseconds pause) {
        const utils::Context wait = utils::Context::WithCancel(ctx);
        // If stop was requested already, the callback runs right here and the sleep below ends
        // early. Cancelling the child context leaves ctx itself alone.
        const std::stop_callback wake(stop, [&] { wait.Cancel(); });
        return wait.Sleep(pause).Ok();
      };
      startMonitoringWithRetry(*integration, ctx, queue, logger, pauses, sleep);
    });
  }
  return monitoring;
}

void startMonitoringWithRetry(integrations::RealtimeIntegration& integration, const utils::Context& ctx,
                              integrations::EventQueue& queue, utils::Logger& logger, RetryPauses pauses,
                              const std::function<bool(std::chrono::milliseconds)>& sleep) {
  // The daemon may come up after the service (at boot, or installed later): the start is tried
  // again for as long as the service runs, logged once as a warning and then at debug level.
  auto pause = pauses.First;
  // The context is checked before each attempt, so one that has already ended means no attempt at
  // all.
  for (bool first = true; !ctx.Done(); first = false) {
    const utils::Status started = integration.StartMonitoring(ctx, queue);
    if (started.Ok()) return;
    if (first) {
      logger.Warn("Failed to start integration monitoring", {{"error", started.Err()}});
    } else {
      logger.Debug("Failed to start integration monitoring", {{"error", started.Err()}});
    }
    if (!sleep(pause)) return;
    // With 5 s and 60 s the pauses run 5, 10, 20, 40, then 60 each time, since 80 is over the
    // limit.
    pause = docker::nextRetryPause(pause, pauses.Most);
  }
}

void forwardDockerEvents(std::stop_token stop, integrations::EventQueue& queue,
                         const std::function<utils::Status(const std::string&)>& write, utils::Logger& logger) {
  for (;;) {
    auto event = queue.Take(stop);
    if (!event) return;  // the connection ended; the queue keeps what came after
    auto text = json::EncodeJSON(docker::statusMessage(*event));
    if (!text.Ok()) {
      logger.Warn("Failed to marshal Docker event", {{"error", text.Err()}});
      // An event that cannot be encoded is dropped; the connection is still good, so the loop goes
      // on.
      continue;
    }
    // The event has left the queue by now, so a failed write loses this one.
    if (const utils::Status sent = write(text.Value()); !sent.Ok()) {
      logger.Debug("Failed to send Docker event via WebSocket", {{"error", sent.Err()}});
      return;
    }
  }
}

}  // namespace kestrune::commands
