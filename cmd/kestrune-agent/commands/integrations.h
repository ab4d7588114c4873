#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kestrune-agent/commands/agent.h"
#include "internal/client/client.h"
#include "internal/integrations/docker/docker.h"
#include "internal/integrations/integration.h"
#include "pkg/models/docker.h"

namespace kestrune::commands {

// The report run's integration step: collect the enabled integrations on globals' machine and
// upload the Docker inventory. Never fails the run.
void sendIntegrationData(Globals& globals, const client::Options& api, const docker::Options& daemon = {});
void sendDockerData(Globals& globals, client::Client& api, const models::IntegrationData& entry,
                    const std::string& hostname, const std::string& machineID);

// The service's real-time monitoring: the started integrations, kept for as long as the
// handle lives (the service keeps it for the life of the process).
class IntegrationMonitoring {
 public:
  IntegrationMonitoring() = default;
  IntegrationMonitoring(const IntegrationMonitoring&) = delete;
  IntegrationMonitoring& operator=(const IntegrationMonitoring&) = delete;
  // Stops the event loops and joins the start tasks.
  ~IntegrationMonitoring();

 private:
  friend std::unique_ptr<IntegrationMonitoring> startIntegrationMonitoring(Globals&, const utils::Context&,
                                                                           integrations::EventQueue&,
                                                                           const docker::Options&);
  std::vector<std::shared_ptr<integrations::RealtimeIntegration>> integrations_;
  std::vector<std::jthread> starts_;
};

// Starts the monitoring of every enabled real-time integration; returns at once. The queue
// must outlive the handle.
std::unique_ptr<IntegrationMonitoring> startIntegrationMonitoring(Globals& globals, const utils::Context& ctx,
                                                                  integrations::EventQueue& queue,
                                                                  const docker::Options& options = {});

struct RetryPauses {
  std::chrono::milliseconds First;
  std::chrono::milliseconds Most;
};
// Calls StartMonitoring until it succeeds or ctx ends, with sleep(pause) between the attempts,
// the pause doubling from First up to Most; sleep answers false when the wait was cut short
// (the service ends), which ends the attempts.
void startMonitoringWithRetry(integrations::RealtimeIntegration& integration, const utils::Context& ctx,
                              integrations::EventQueue& queue, utils::Logger& logger, RetryPauses pauses,
                              const std::function<bool(std::chrono::milliseconds)>& sleep);

// One connection's Docker status forwarder: sends every event of the queue as a "docker_status"
// text message through write until stop is requested or a write fails. An event is taken only
// while the connection lives, so the events that come after its end wait for the next one.
void forwardDockerEvents(std::stop_token stop, integrations::EventQueue& queue,
                         const std::function<utils::Status(const std::string&)>& write, utils::Logger& logger);

}  // namespace kestrune::commands
