#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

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

std::int64_t nowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The daemon's time of an event in Unix nanoseconds; none when it sent no time.
std::optional<std::int64_t> eventTime(const APIEvent& event) {
  if (event.TimeNano > 0) return event.TimeNano;
  constexpr std::int64_t kNano = 1000000000;
  if (event.Time > 0 && event.Time < std::numeric_limits<std::int64_t>::max() / kNano) return event.Time * kNano;
  return std::nullopt;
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

std::chrono::milliseconds nextRetryPause(std::chrono::milliseconds pause, std::chrono::milliseconds most) {
  return pause >= most / 2 ? most : pause * 2;
}

std::string sinceText(std::int64_t unixNano) {
  unixNano = std::max<std::int64_t>(unixNano, 0);
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(unixNano / 1000000000),
                static_cast<long long>(unixNano % 1000000000));
  return text;
}

bool Integration::Monitoring() {
  std::unique_lock lock(monitoringMu_);
  return monitoring_;
}

utils::Status Integration::StartMonitoring(const utils::Context& ctx, integrations::EventQueue& queue) {
  {
    std::unique_lock lock(monitoringMu_);
    if (monitoring_) return utils::Error("monitoring already started");
    monitoring_ = true;
  }
  if (!client_ && !IsAvailable()) {
    // A later start replays what the daemon records from now on (it may be starting up).
    if (!resumeAt_) resumeAt_ = nowUnixNano();
    std::unique_lock lock(monitoringMu_);
    monitoring_ = false;
    return utils::Error("docker is not available");
  }
  const utils::Context stream = utils::Context::WithCancel(ctx);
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

bool Integration::readStream(const utils::Context& ctx, integrations::EventQueue& queue) {
  bool delivered = false;
  EventReader::Handlers handlers;
  handlers.OnEvent = [&](const APIEvent& event) {
    delivered = true;
    if (const auto at = eventTime(event)) resumeAt_ = *at;
    if (event.Type == "container") handleContainerEvent(event, queue);
  };
  handlers.OnUndecodable = [&](const utils::Error& error) {
    logger_->Warn("Skipping undecodable Docker event", {{"error", error}});
  };
  handlers.OnDropped = [&](std::string_view name) {
    logger_->Debug("Dropping oversized Docker event attribute", {{"attribute", std::string(name)}});
  };
  EventReader reader(std::move(handlers));
  // After a failure the daemon replays what it recorded since the last event seen (that one
  // comes again, which is harmless), so a change made while no stream ran is not lost.
  const std::string since = resumeAt_ ? sinceText(*resumeAt_) : std::string();
  const utils::Status ended = client_->Events(ctx, since, [&](std::string_view bytes) { reader.Feed(bytes); });
  if (!resumeAt_) resumeAt_ = nowUnixNano();
  if (!ctx.Done()) logger_->Error("Docker event error", {{"error", ended.Err()}});
  return delivered;
}

void Integration::processEvents(const utils::Context& ctx, integrations::EventQueue& queue) {
  // A failed stream is followed by a pause and a new subscription, for as long as the context
  // lives: a daemon restart must not end the events for good. The pause doubles while streams
  // deliver nothing and starts again from the first after one that did.
  auto pause = options_.EventRetryFirst;
  for (bool subscribed = true;;) {
    if (subscribed && readStream(ctx, queue)) pause = options_.EventRetryFirst;
    if (ctx.Done() || !ctx.Sleep(pause).Ok()) break;
    pause = nextRetryPause(pause, options_.EventRetryMost);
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
  status.Timestamp =
      at ? *at : utils::InLocalZone(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  logger_->Info("Docker container event", {{"type", status.Type},
                                           {"container_id", status.ContainerID.substr(0, 12)},
                                           {"name", status.Name},
                                           {"image", status.Image},
                                           {"status", status.Status}});
  if (!queue.TryPut(std::move(status))) logger_->Warn("Event channel full, dropping event");
}

}  // namespace kestrune::docker
