#include <algorithm>

#include "internal/integrations/docker/api_json.h"
#include "internal/integrations/docker/docker.h"

namespace kestrune::docker {
namespace {

struct ActionRow {
  std::string_view Action;
  std::string_view Type;
  std::string_view Status;
};

constexpr ActionRow kActions[] = {
    {"start", "container_start", "running"},     {"stop", "container_stop", "exited"},
    {"die", "container_die", "exited"},          {"pause", "container_pause", "paused"},
    {"unpause", "container_unpause", "running"}, {"kill", "container_kill", "exited"},
    {"destroy", "container_destroy", "removed"},
};

const ActionRow* findAction(std::string_view action) {
  for (const auto& row : kActions) {
    if (row.Action == action) return &row;
  }
  return nullptr;
}

std::string attribute(const models::StringMap& attributes, const std::string& key) {
  const auto found = attributes.find(key);
  return found == attributes.end() ? std::string() : found->second;
}

}  // namespace

std::string mapActionToStatus(const std::string& action) {
  const ActionRow* row = findAction(action);
  return row == nullptr ? "unknown" : std::string(row->Status);
}

models::DockerStatusMessage statusMessage(const models::DockerStatusEvent& event) {
  models::DockerStatusMessage message;
  message.ContainerID = event.ContainerID;
  message.Event = event;
  message.Name = event.Name;
  message.Status = event.Status;
  message.Timestamp = event.Timestamp;
  return message;
}

bool Integration::Monitoring() {
  std::unique_lock lock(monitoringMu_);
  return monitoring_;
}

utils::Status Integration::StartMonitoring(const client::Context& ctx, integrations::EventQueue& queue) {
  {
    std::unique_lock lock(monitoringMu_);
    if (monitoring_) return utils::Error("monitoring already started");
    monitoring_ = true;
  }
  if (!client_ && !IsAvailable()) {
    std::unique_lock lock(monitoringMu_);
    monitoring_ = false;
    return utils::Error("docker is not available");
  }
  const client::Context stream = client::Context::WithCancel(ctx);
  std::thread finished;
  {
    std::unique_lock lock(monitoringMu_);
    stopMonitoring_ = stream;
    finished.swap(loop_);
  }
  if (finished.joinable()) finished.join();  // an earlier loop that has ended
  logger_->Info("Starting Docker event monitoring...");
  std::thread loop([this, stream, &queue] { processEvents(stream, queue); });
  std::unique_lock lock(monitoringMu_);
  loop_ = std::move(loop);
  return {};
}

utils::Status Integration::StopMonitoring() {
  std::unique_lock lock(monitoringMu_);
  if (stopMonitoring_) stopMonitoring_->Cancel();
  return {};
}

bool Integration::readStream(const client::Context& ctx, integrations::EventQueue& queue) {
  bool delivered = false;
  const auto onEvent = [&](std::string_view text) {
    auto event = models::DecodeJSON<APIEvent>(text);
    if (!event.Ok()) {
      logger_->Warn("Skipping undecodable Docker event", {{"error", event.Err()}});
      return;
    }
    delivered = true;
    if (event.Value().Type == "container") handleContainerEvent(event.Value(), queue);
  };
  const auto onSkipped = [&] {
    logger_->Warn("Skipping Docker event larger than the limit", {{"limit_bytes", options_.Limits.MaxEventBytes}});
  };
  const utils::Status ended = client_->Events(ctx, onEvent, onSkipped);
  if (!ctx.Done()) logger_->Error("Docker event error", {{"error", ended.Err()}});
  return delivered;
}

void Integration::processEvents(const client::Context& ctx, integrations::EventQueue& queue) {
  // A failed stream is followed by a pause and a new subscription, for as long as the context
  // lives: a daemon restart must not end the events for good. The pause doubles while streams
  // deliver nothing and starts again from the first after one that did.
  auto pause = options_.EventRetryFirst;
  for (bool subscribed = true;;) {
    if (subscribed && readStream(ctx, queue)) pause = options_.EventRetryFirst;
    if (ctx.Done() || !ctx.Sleep(pause).Ok()) break;
    pause = std::min(pause * 2, options_.EventRetryMost);
    const utils::Status pinged = client_->Ping(ctx, options_.PingTimeout);
    subscribed = pinged.Ok();
    if (subscribed) {
      logger_->Info("Subscribing to Docker events again");
    } else if (!ctx.Done()) {
      logger_->Debug("Failed to ping Docker daemon", {{"error", pinged.Err()}});
    }
  }
  logger_->Debug("Docker event monitoring context cancelled");
  std::unique_lock lock(monitoringMu_);
  monitoring_ = false;
}

void Integration::handleContainerEvent(const APIEvent& event, integrations::EventQueue& queue) {
  const ActionRow* row = findAction(event.Action);
  if (row == nullptr) return;
  models::DockerStatusEvent status;
  status.Type = std::string(row->Type);
  status.ContainerID = event.Actor.ID;
  status.Name = attribute(event.Actor.Attributes, "name");
  status.Image = attribute(event.Actor.Attributes, "image");
  status.Status = mapActionToStatus(event.Action);
  // A time no clock can show is taken as now, so the change is still reported.
  const auto at = localTimeFromUnix(event.Time);
  status.Timestamp = at ? *at
                        : utils::InLocalZone(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  logger_->Info("Docker container event", {{"type", status.Type},
                                           {"container_id", status.ContainerID.substr(0, 12)},
                                           {"name", status.Name},
                                           {"image", status.Image},
                                           {"status", status.Status}});
  if (!queue.TryPut(std::move(status))) logger_->Warn("Event channel full, dropping event");
}

}  // namespace kestrune::docker
