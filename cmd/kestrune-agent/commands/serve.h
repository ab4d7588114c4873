#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "cmd/kestrune-agent/commands/root.h"
#include "internal/client/client.h"
#include "internal/client/proxy.h"
#include "internal/integrations/docker/docker.h"
#include "internal/integrations/integration.h"
#include "internal/update/options.h"
#include "internal/utils/queue.h"
#include "pkg/models/docker.h"

namespace kestrune::commands {

// The control messages, one record per kind, handed from the WebSocket reader to the service
// loop by value.
struct ReportNow {
  bool operator==(const ReportNow&) const = default;
};
struct UpdateAgent {
  bool operator==(const UpdateAgent&) const = default;
};
struct SettingsUpdate {
  std::int32_t interval = 0;  // minutes
  bool operator==(const SettingsUpdate&) const = default;
};
struct IntegrationToggle {
  std::string integrationName;
  bool integrationEnabled = false;
  bool operator==(const IntegrationToggle&) const = default;
};
struct UpdateNotification {
  std::string version;
  bool force = false;
  bool operator==(const UpdateNotification&) const = default;
};
using wsMsg = std::variant<ReportNow, UpdateAgent, SettingsUpdate, IntegrationToggle, UpdateNotification>;

inline constexpr std::size_t kControlQueueCapacity = 10;
// Filled by the connection's reader with a blocking put, emptied by the service loop.
using ControlQueue = utils::BoundedQueue<wsMsg>;

// What a task bound to one WebSocket connection gets. Ended is requested as the connection
// ends (wait on it, e.g. integrations::EventQueue::Take(Ended)); WriteText writes one text
// message on the connection from any thread and fails once it has ended.
struct Connection {
  std::stop_token Ended;
  std::function<utils::Status(std::string)> WriteText;
};

// The control channel's timing and transport. Production uses the defaults; tests shorten them.
struct ChannelOptions {
  std::chrono::milliseconds FirstDelay = std::chrono::seconds(1);
  std::chrono::milliseconds DoubleBelow = std::chrono::seconds(30);  // the delay doubles while below this
  std::chrono::milliseconds ReadLimit = std::chrono::seconds(90);
  std::chrono::milliseconds PingPeriod = std::chrono::seconds(30);
  std::chrono::milliseconds PingWriteLimit = std::chrono::seconds(5);
  std::chrono::milliseconds HandshakeLimit = std::chrono::seconds(45);
  // nullopt: HTTP_PROXY, HTTPS_PROXY, NO_PROXY (and lower case) at every attempt.
  std::optional<client::ProxyEnv> Proxy;
  std::string CAFile;  // tests: trust these instead of the system's store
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
};

// One report of the service, at start-up, at each tick and on "report_now": in production
// sendReport with the options' limits and the process's update checks.
using ReportAction = std::function<utils::Status(Globals&)>;

// The "serve" command's action. Returns only when the credentials cannot be loaded.
utils::Status runService(Globals& globals);
// The same with report as the service's report, and returns once stop is requested (tests).
utils::Status runService(Globals& globals, const ServiceOptions& options, const ReportAction& report,
                         std::stop_token stop);

// The periodic report timer: ticks at creation + k periods; a tick that falls due while the
// loop is busy waits, but at most one does.
class ReportTimer {
 public:
  using Clock = std::chrono::steady_clock;
  ReportTimer(Clock::time_point created, std::chrono::nanoseconds period);
  Clock::time_point Next() const { return next_; }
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
// The reconnect delay after delay.
std::chrono::milliseconds nextDelay(std::chrono::milliseconds delay, std::chrono::milliseconds doubleBelow);
// The control message of one WebSocket message, logged, or nothing when it is undecodable or
// of a kind the agent does not know.
std::optional<wsMsg> decodeControlMessage(utils::Logger& logger, std::string_view text);

// Reconnects for ever (until stop): connectOnce, then the delay, which never resets.
void wsLoop(Globals& globals, const ChannelOptions& options, ControlQueue& control, integrations::EventQueue& realtime,
            std::stop_token stop);
// One connection's life. No error when no server is configured (nothing was attempted).
utils::Status connectOnce(Globals& globals, const ChannelOptions& options, ControlQueue& control,
                          integrations::EventQueue& realtime, std::stop_token stop);

}  // namespace kestrune::commands
