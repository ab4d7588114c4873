#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cmd/kestrune-agent/commands/agent.h"
#include "cmd/kestrune-agent/commands/control_queue.h"
#include "internal/client/client.h"
#include "internal/integrations/docker/docker.h"
#include "internal/integrations/integration.h"
#include "internal/transfer/proxy.h"
#include "internal/update/options.h"
#include "internal/utils/jitter.h"
#include "pkg/models/docker.h"

namespace kestrune::commands {

// What a task bound to one WebSocket connection gets. Ended is requested as the connection
// ends (wait on it, e.g. integrations::EventQueue::Take(Ended)); WriteText writes one text
// message on the connection from any thread and fails once it has ended.
struct Connection {
  std::stop_token Ended;
  std::function<utils::Status(std::string)> WriteText;
};

// The control channel's timing and transport; the defaults are the service's own.
struct ChannelOptions {
  // The bounds of the reconnect waits: FirstDelay, doubled while below DoubleBelow; each wait
  // is drawn from [0, bound], and a connection that stayed up ResetAfter starts them again.
  std::chrono::milliseconds FirstDelay = std::chrono::seconds(1);
  std::chrono::milliseconds DoubleBelow = std::chrono::seconds(30);
  std::chrono::milliseconds ResetAfter = std::chrono::seconds(60);
  std::chrono::milliseconds ReadLimit = std::chrono::seconds(90);
  std::chrono::milliseconds PingPeriod = std::chrono::seconds(30);
  std::chrono::milliseconds PingWriteLimit = std::chrono::seconds(5);
  std::chrono::milliseconds HandshakeLimit = std::chrono::seconds(45);
  // nullopt: HTTP_PROXY, HTTPS_PROXY, NO_PROXY (and lower case) at every attempt.
  std::optional<transfer::ProxyEnv> Proxy;
  std::string CAFile;                     // tests: trust these instead of the system's store
  std::shared_ptr<utils::Random> Random;  // null: seeded from the system's entropy
};

struct ServiceOptions {
  std::chrono::nanoseconds Minute = std::chrono::minutes(1);  // one minute of the report interval
  ChannelOptions Channel;
  client::Options API;
  docker::Options Docker;  // the real-time monitoring's daemon settings
  // The self-update's limits, for the update triggers after a report and the control messages
  // "update_agent", "update_notification" and "integration_toggle".
  update::Options Update;
  // How long the loop has had nothing to do since its start, its last report or message before
  // the machine hands back the memory that the work left resident.
  std::chrono::milliseconds IdleAfter = std::chrono::seconds(10);
  // The random phase of the report timer; null: seeded from the system's entropy. runService
  // hands it to the channel and the API client when their own is null.
  std::shared_ptr<utils::Random> Random;
  // Reports asked for by "report_now" start at least this far apart; one asked for sooner is
  // sent at the end of the spacing, together with all asked for meanwhile.
  std::chrono::milliseconds ReportNowSpacing = std::chrono::seconds(10);
  // A burst of "integration_toggle" settles for this long before its one restart.
  std::chrono::milliseconds ToggleSettle = std::chrono::seconds(3);
  std::chrono::milliseconds ToggleSettleMost = std::chrono::seconds(30);
};

// One report of the service, at start-up, at each tick and on "report_now".
using ReportAction = std::function<utils::Status(Globals&)>;
// The "report" command's action with the service's API and update limits, which the command
// tree hands in.
using LimitedReport = std::function<utils::Status(Globals&, const client::Options&, const update::Options&)>;

// The "serve" command's action with the default options, each report made by report. Returns
// only when the credentials cannot be loaded.
utils::Status runService(Globals& globals, const LimitedReport& report);
// The same with report as the service's report, and returns once stop is requested (tests).
utils::Status runService(Globals& globals, const ServiceOptions& options, const ReportAction& report,
                         std::stop_token stop);

// The periodic report timer: ticks at creation + phase + k periods (the phase is one period
// unless given); a tick that falls due while the loop is busy waits, but at most one does.
class ReportTimer {
 public:
  using Clock = std::chrono::steady_clock;
  ReportTimer(Clock::time_point created, std::chrono::nanoseconds period);
  ReportTimer(Clock::time_point created, std::chrono::nanoseconds period, std::chrono::nanoseconds phase);
  // A timer whose first tick falls at a random point of its first period, so that a fleet
  // started (or given a new interval) together does not report together.
  static ReportTimer Spread(Clock::time_point created, std::chrono::nanoseconds period, utils::Random& random);
  Clock::time_point Next() const { return next_; }
  std::chrono::nanoseconds Period() const { return period_; }
  bool Due(Clock::time_point now) const { return now >= next_; }
  // Takes the waiting tick; the next one is the first of the schedule after now.
  void Take(Clock::time_point now);

 private:
  std::chrono::nanoseconds period_;
  Clock::time_point next_;
};

// interval minutes, capped where the period would not fit a signed 64-bit nanosecond count.
std::chrono::nanoseconds reportPeriod(std::int64_t interval, std::chrono::nanoseconds minute);

// Serves timer ticks and control messages one at a time until stop is requested.
void serviceLoop(Globals& globals, const ServiceOptions& options, const ReportAction& report, ControlQueue& control,
                 ReportTimer timer, std::stop_token stop);

// The control channel URL for the configured server, or empty text when none is configured.
std::string webSocketURL(utils::Logger& logger, const std::string& server, const std::string& apiVersion);
// The wait before the next attempt after a refused upgrade that asked for retryAfter: that
// long, plus a random part up to half of it (at least up to the backoff's bound), so that a
// fleet refused together does not come back together.
std::chrono::milliseconds retryAfterWait(std::chrono::seconds retryAfter, std::chrono::milliseconds bound,
                                         utils::Random& random);
// The control message of one WebSocket message, logged, or nothing when it is undecodable or
// of a kind the agent does not know.
std::optional<WSMsg> decodeControlMessage(utils::Logger& logger, std::string_view text);

// Reconnects for ever (until stop): connectOnce, then a random wait within the backoff's
// bound (or the server's Retry-After); the bounds start again after a connection of ResetAfter.
void wsLoop(Globals& globals, const ChannelOptions& options, ControlQueue& control, integrations::EventQueue& realtime,
            std::stop_token stop);
// One connection's life. No error when no server is configured (nothing was attempted).
utils::Status connectOnce(Globals& globals, const ChannelOptions& options, ControlQueue& control,
                          integrations::EventQueue& realtime, std::stop_token stop);

}  // namespace kestrune::commands
