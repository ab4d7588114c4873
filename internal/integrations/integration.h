#pragma once

#include <string>

#include "internal/utils/context.h"
#include "internal/utils/queue.h"
#include "internal/utils/result.h"
#include "pkg/models/docker.h"

namespace kestrune::integrations {

// The real-time event queue of the service: filled without waiting, emptied by the forwarders.
using EventQueue = utils::BoundedQueue<models::DockerStatusEvent>;
inline constexpr std::size_t kEventQueueCapacity = 100;

// An optional collector for software on the host.
class Integration {
 public:
  virtual ~Integration() = default;
  // A result or an error, never neither; ctx carries the caller's deadline and cancellation.
  virtual utils::Result<models::IntegrationData> Collect(const utils::Context& ctx) = 0;
  virtual bool IsAvailable() = 0;
  // Unique; also the key in the configuration's integrations map and in the results.
  virtual std::string Name() const = 0;
  // Lower starts first.
  virtual int Priority() const = 0;
  virtual bool SupportsRealtime() const = 0;
};

// An integration that can stream events into the real-time event queue.
class RealtimeIntegration : public Integration {
 public:
  // Returns once the event loop runs; it puts events into queue until ctx ends or
  // StopMonitoring. The queue must outlive the integration.
  virtual utils::Status StartMonitoring(const utils::Context& ctx, EventQueue& queue) = 0;
  virtual utils::Status StopMonitoring() = 0;
};

}  // namespace kestrune::integrations
