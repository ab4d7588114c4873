#include "cmd/kestrune-agent/commands/serve.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "cmd/kestrune-agent/commands/integrations.h"
#include "cmd/kestrune-agent/commands/report.h"
#include "cmd/kestrune-agent/commands/update.h"
#include "internal/client/curl_api.h"
#include "internal/client/websocket.h"
#include "internal/update/startup.h"
#include "internal/update/triggers.h"
#include "internal/utils/lines.h"
#include "pkg/models/control.h"
#include "pkg/models/json.h"

namespace kestrune::commands {
namespace {

using Clock = ReportTimer::Clock;

// A control message is a small JSON object; anything longer is skipped unread.
constexpr std::size_t kMaxControlMessage = 1024 * 1024;
// Waits are cut into pieces no longer than this, so that a far deadline never reaches the
// kernel as a time that a 32-bit time_t cannot hold.
constexpr auto kLongestWait = std::chrono::hours(24);
constexpr int kDefaultInterval = 60;
constexpr Clock::time_point kNever = Clock::time_point::max();

Clock::time_point saturatingAdd(Clock::time_point t, Clock::duration d) {
  if (d.count() > (Clock::time_point::max() - t).count()) return Clock::time_point::max();
  return t + d;
}

// Sleeps for d unless stop comes first.
void sleepFor(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, d, [] { return false; });
}

// One control message, served in the loop's task.
struct MessageHandler {
  Globals& globals;
  const ServiceOptions& options;
  const ReportAction& report;
  ReportTimer& timer;

  void operator()(const ReportNow&) const {
    const utils::Status sent = report(globals);
    if (!sent.Ok()) globals.Logger.Warn("report_now failed", {{"error", sent.Err()}});
  }
  void operator()(const SettingsUpdate& msg) const {
    if (msg.interval <= 0) return;
    timer = ReportTimer(Clock::now(), reportPeriod(msg.interval, options.Minute));
    globals.Logger.Info("interval updated, no report sent", {{"new_interval", msg.interval}});
  }
  void operator()(const UpdateAgent&) const {
    update::Updater updater = newUpdater(globals, options.Update);
    update::handleUpdateAgent(updater);
  }
  void operator()(const UpdateNotification& msg) const {
    update::Updater updater = newUpdater(globals, options.Update);
    update::handleUpdateNotification(updater, msg.version, msg.force);
  }
  void operator()(const IntegrationToggle& msg) const {
    update::Restarter restarter = newUpdater(globals, options.Update).restarter();
    update::handleIntegrationToggle(restarter, globals.Config, msg.integrationName, msg.integrationEnabled);
  }
};

// Reads messages until the connection fails (its error) or stop is requested (no error).
utils::Status readMessages(Globals& globals, client::WebSocket& socket, ControlQueue& control,
                           const std::stop_token& stop) {
  for (;;) {
    auto message = socket.Read(kMaxControlMessage);
    if (!message.Ok()) return stop.stop_requested() ? utils::Status{} : utils::Status(message.Err());
    if (message.Value().Oversize) continue;
    auto decoded = decodeControlMessage(globals.Logger, message.Value().Data);
    if (!decoded) continue;
    // While the queue is full nothing more is read; the read limit runs on meanwhile.
    if (!control.Put(std::move(*decoded), stop)) return {};
  }
}

}  // namespace

ReportTimer::ReportTimer(Clock::time_point created, std::chrono::nanoseconds period)
    : period_(std::max(period, std::chrono::nanoseconds(1))), next_(saturatingAdd(created, period_)) {}

void ReportTimer::Take(Clock::time_point now) {
  if (now < next_) {
    next_ = saturatingAdd(next_, period_);
    return;
  }
  // The ticks missed while busy are dropped: the schedule goes on from the next one after now.
  const Clock::duration late = now - next_;
  const Clock::duration skipped = late - late % period_;
  if (period_.count() > std::numeric_limits<Clock::rep>::max() - skipped.count()) {
    next_ = Clock::time_point::max();
    return;
  }
  next_ = saturatingAdd(next_, skipped + period_);
}

std::chrono::nanoseconds reportPeriod(std::int64_t interval, std::chrono::nanoseconds minute) {
  const std::int64_t most = std::numeric_limits<std::int64_t>::max() / minute.count();
  return minute * std::min(interval, most);
}

std::string webSocketURL(utils::Logger& logger, const std::string& server, const std::string& apiVersion) {
  if (server.empty()) return "";
  std::string url;
  if (utils::StartsWith(server, "https://")) {
    url = "wss://" + server.substr(8);
  } else if (utils::StartsWith(server, "http://")) {
    url = "ws://" + server.substr(7);
  } else if (utils::StartsWith(server, "wss://") || utils::StartsWith(server, "ws://")) {
    url = server;
  } else {
    logger.Warn("Server URL missing protocol prefix, assuming HTTPS", {{"server", server}});
    url = "wss://" + server;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/api/" + apiVersion + "/agents/ws";
}

std::chrono::milliseconds nextDelay(std::chrono::milliseconds delay, std::chrono::milliseconds doubleBelow) {
  return delay < doubleBelow ? delay * 2 : delay;
}

std::optional<wsMsg> decodeControlMessage(utils::Logger& logger, std::string_view text) {
  auto decoded = models::DecodeJSON<models::ControlMessage>(text);
  if (!decoded.Ok()) return std::nullopt;
  const models::ControlMessage& in = decoded.Value();
  if (in.Type == "report_now") {
    logger.Info("report_now received");
    return ReportNow{};
  }
  if (in.Type == "update_agent") {
    logger.Info("update_agent received");
    return UpdateAgent{};
  }
  if (in.Type == "settings_update") {
    logger.Info("settings_update received", {{"interval", in.UpdateInterval}});
    return SettingsUpdate{in.UpdateInterval};
  }
  if (in.Type == "integration_toggle") {
    logger.Info("integration_toggle received", {{"integration", in.Integration}, {"enabled", in.Enabled}});
    return IntegrationToggle{in.Integration, in.Enabled};
  }
  if (in.Type == "update_notification") {
    logger.Info("update_notification received",
                {{"version", in.Version}, {"force", in.Force}, {"message", in.Message}});
    return UpdateNotification{in.Version, in.Force};
  }
  return std::nullopt;
}

utils::Status connectOnce(Globals& globals, const ChannelOptions& options, ControlQueue& control,
                          integrations::EventQueue& realtime, std::stop_token stop) {
  // Copies: other tasks may reload the configuration and credentials meanwhile.
  const models::Config config = globals.Config.GetConfig();
  const models::Credentials credentials = globals.Config.GetCredentials().value_or(models::Credentials{});

  const std::string url = webSocketURL(globals.Logger, config.KestruneServer, config.APIVersion);
  if (url.empty()) return {};
  const client::WebSocket::Headers headers{{"X-API-ID", credentials.APIID}, {"X-API-KEY", credentials.APIKey}};
  client::DialOptions dial;
  // Both dialers get the handshake limit: without one, a server that takes the connection and
  // never answers would hold the channel, and every later command, for ever.
  dial.HandshakeTimeout = options.HandshakeLimit;
  if (config.SkipSSLVerify) {
    globals.Logger.Warn("⚠️  SSL certificate verification is disabled for WebSocket");
    dial.Verify = false;
  } else {
    dial.Proxy = options.Proxy ? *options.Proxy : client::proxyEnvFromEnvironment();
    dial.CAFile = options.CAFile;
  }
  auto dialed = client::WebSocket::Dial(url, headers, dial);
  if (!dialed.Ok()) return dialed.Err();
  // The connection is closed (and its I/O thread joined) when this frame ends.
  std::unique_ptr<client::WebSocket> socket = std::move(dialed).Value();

  socket->StartPinger(options.PingPeriod, options.PingWriteLimit);
  socket->SetReadLimit(options.ReadLimit);
  globals.Logger.Info("WebSocket connected", {{"url", url}});

  std::stop_source ended;
  const Connection connection{ended.get_token(),
                              [ws = socket.get()](std::string text) { return ws->WriteText(std::move(text)); }};
  // The Docker status forwarder of this connection; ended and joined below, before the
  // connection goes.
  std::thread forwarder([&] {
    forwardDockerEvents(
        connection.Ended, realtime, [&](const std::string& text) { return connection.WriteText(text); },
        globals.Logger);
  });

  utils::Status result;
  {
    std::stop_callback closeOnStop(stop, [&] { socket->Close(); });
    result = readMessages(globals, *socket, control, stop);
  }
  socket->Close();
  ended.request_stop();
  if (forwarder.joinable()) forwarder.join();
  return result;
}

void wsLoop(Globals& globals, const ChannelOptions& options, ControlQueue& control, integrations::EventQueue& realtime,
            std::stop_token stop) {
  // Kept for the life of the process: a long-lived connection does not reset it.
  std::chrono::milliseconds delay = options.FirstDelay;
  while (!stop.stop_requested()) {
    const utils::Status ended = connectOnce(globals, options, control, realtime, stop);
    if (stop.stop_requested()) return;
    if (!ended.Ok()) globals.Logger.Warn("ws disconnected; retrying", {{"error", ended.Err()}});
    sleepFor(delay, stop);
    delay = nextDelay(delay, options.DoubleBelow);
  }
}

void serviceLoop(Globals& globals, const ServiceOptions& options, const ReportAction& report, ControlQueue& control,
                 ReportTimer timer, std::stop_token stop) {
  // When the loop counts as idle; kNever once the idle action has run for the last piece of work.
  const auto idleFrom = [&options](Clock::time_point t) { return saturatingAdd(t, options.IdleAfter); };
  Clock::time_point idle = idleFrom(Clock::now());
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    if (timer.Due(now)) {
      timer.Take(now);
      const utils::Status sent = report(globals);
      if (!sent.Ok()) globals.Logger.Warn("periodic report failed", {{"error", sent.Err()}});
      idle = idleFrom(Clock::now());
      continue;
    }
    if (idle != kNever && now >= idle) {
      globals.Machine.ReleaseMemory();
      idle = kNever;
      continue;
    }
    const auto until = std::min({timer.Next(), idle, saturatingAdd(now, kLongestWait)});
    if (auto msg = control.TakeUntil(stop, until)) {
      std::visit(MessageHandler{globals, options, report, timer}, *msg);
      idle = idleFrom(Clock::now());
    }
  }
}

utils::Status runService(Globals& globals) {
  // Between the interval's reports the service keeps no HTTP library mapped, and its few
  // threads share one heap instead of each keeping an arena of its own resident.
  client::CloseCurlWhenIdle(true);
  ::mallopt(M_ARENA_MAX, 1);
  std::stop_source never;
  const ServiceOptions options;
  const ReportAction report = [&options](Globals& g) {
    return sendReport(g, options.API, options.Update, update::processBackgroundChecks());
  };
  return runService(globals, options, report, never.get_token());
}

utils::Status runService(Globals& globals, const ServiceOptions& options, const ReportAction& report,
                         std::stop_token stop) {
  utils::Logger& logger = globals.Logger;
  utils::Status credentials = globals.Config.LoadCredentials();
  if (!credentials.Ok()) return credentials;
  update::logRollbackNotice(logger, globals.Machine.Host);

  std::optional<ReportTimer> timer;
  {
    // Dropped after the ping, so that no idle connection to the server is kept for ever.
    client::Client api = client::Client::New(globals.Config, logger, options.API);
    int interval = kDefaultInterval;
    if (auto answer = api.GetUpdateInterval(client::Context::Background());
        answer.Ok() && answer.Value().UpdateInterval >= 1) {
      interval = answer.Value().UpdateInterval;
    }
    timer.emplace(Clock::now(), reportPeriod(interval, options.Minute));

    logger.Info("🚀 Agent starting up, notifying server...");
    if (auto ping = api.Ping(client::Context::Background()); ping.Ok()) {
      logger.Info("✅ Startup notification sent to server");
    } else {
      logger.Warn("startup ping failed, will retry", {{"error", ping.Err()}});
    }
  }

  logger.Info("Sending initial report on startup...");
  if (const utils::Status sent = report(globals); sent.Ok()) {
    logger.Info("✅ Initial report sent successfully");
  } else {
    logger.Warn("initial report failed", {{"error", sent.Err()}});
  }

  logger.Info("Establishing WebSocket connection...");
  // Where a watched update looks for the finished start-up.
  update::markStartupFinished(logger, globals.Machine.Host);
  ControlQueue control(kControlQueueCapacity);
  integrations::EventQueue realtime(integrations::kEventQueueCapacity);

  std::thread channel([&] { wsLoop(globals, options.Channel, control, realtime, stop); });
  // The real-time integration monitoring, with the real-time event queue; it ends (before the
  // queue goes) when runService returns.
  const auto monitoring = startIntegrationMonitoring(globals, client::Context::Background(), realtime, options.Docker);

  serviceLoop(globals, options, report, control, *timer, stop);
  channel.join();
  return {};
}

}  // namespace kestrune::commands
