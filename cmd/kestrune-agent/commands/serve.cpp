#include "cmd/kestrune-agent/commands/serve.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "cmd/kestrune-agent/commands/integrations.h"
#include "internal/client/retry_after.h"
#include "internal/client/websocket.h"
#include "internal/json/json.h"
#include "internal/transfer/curl_api.h"
#include "internal/update/startup.h"
#include "internal/update/triggers.h"
#include "internal/utils/text.h"
#include "pkg/models/control.h"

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

// Sleeps for d unless stop comes first.
void sleepFor(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, d, [] { return false; });
}

void logNextReport(utils::Logger& logger, const ReportTimer& timer, std::int64_t interval) {
  const auto in = std::chrono::duration_cast<std::chrono::milliseconds>(timer.Next() - Clock::now());
  logger.Info("Next report scheduled", {{"interval", interval}, {"in_ms", in.count()}});
}

// While the server's Retry-After holds the report back, no report runs (its collection would
// be for nothing): the triggers that come meanwhile merge into one report, sent once the wait
// is over plus a random part up to half of it, instead of an interval later at the next tick.
class ReportRetry {
 public:
  ReportRetry(utils::Logger& logger, const client::RetryGate* gate, utils::Random& random)
      : logger_(logger), gate_(gate), random_(random) {}

  // Whether the report is held back now; then the retry is scheduled (or stays so).
  bool Holds(Clock::time_point now) {
    if (gate_ == nullptr) return false;
    const auto until = gate_->Until(std::string(client::kUpdateRequest));
    if (!until) return false;
    if (at_ == kNever || at_ <= now) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - gate_->Now());
      const auto wait = left + random_.Between(std::chrono::milliseconds(0), left / 2);
      at_ = saturatingAdd(now, wait);
      logger_.Info("Report retry scheduled", {{"in_ms", wait.count()}});
    }
    return true;
  }
  // After every report: a retry waits only when this one was held back.
  void After(const utils::Status& sent) {
    at_ = kNever;
    if (!sent.Ok()) (void)Holds(Clock::now());
  }
  Clock::time_point Next() const { return at_; }

 private:
  utils::Logger& logger_;
  const client::RetryGate* gate_;
  utils::Random& random_;
  Clock::time_point at_ = kNever;
};

// Reports asked for by "report_now" start at least the spacing apart: one asked for sooner is
// deferred to the end of the spacing, and those that come meanwhile merge into it, so that a
// server repeating the message gets a report per spacing at most, however fast reports are.
class OnDemandReports {
 public:
  OnDemandReports(utils::Logger& logger, std::chrono::nanoseconds spacing) : logger_(logger), spacing_(spacing) {}

  // Whether a report asked for at now waits (it is then deferred, or merged into the deferred one).
  bool Defer(Clock::time_point now) {
    if (last_ == Clock::time_point::min() || now >= saturatingAdd(last_, spacing_)) return false;
    if (at_ != kNever) {
      logger_.Debug("report_now merged into the deferred report");
      return true;
    }
    at_ = saturatingAdd(last_, spacing_);
    logger_.Info("report_now deferred: on-demand reports are spaced",
                 {{"in_ms", std::chrono::duration_cast<std::chrono::milliseconds>(at_ - now).count()}});
    return true;
  }
  // An on-demand report starts at now.
  void Started(Clock::time_point now) {
    last_ = now;
    at_ = kNever;
  }
  // Another report (a tick's) serves the deferred one too.
  void Served() { at_ = kNever; }
  Clock::time_point Next() const { return at_; }

 private:
  utils::Logger& logger_;
  std::chrono::nanoseconds spacing_;
  Clock::time_point last_ = Clock::time_point::min();
  Clock::time_point at_ = kNever;
};

// One control message, served in the loop's task.
struct MessageHandler {
  Globals& globals;
  const ServiceOptions& options;
  const ReportAction& report;
  ReportTimer& timer;
  utils::Random& random;
  ReportRetry& retry;
  OnDemandReports& onDemand;

  void operator()(const ReportNow&) const {
    const Clock::time_point now = Clock::now();
    if (retry.Holds(now)) {
      globals.Logger.Info("Report held back: the server asked to wait", {{"trigger", "report_now"}});
      return;
    }
    if (onDemand.Defer(now)) return;
    onDemand.Started(now);
    const utils::Status sent = report(globals);
    if (!sent.Ok()) globals.Logger.Warn("report_now failed", {{"error", sent.Err()}});
    retry.After(sent);
  }
  void operator()(const SettingsUpdate& msg) const {
    if (msg.interval <= 0) return;
    const std::chrono::nanoseconds period = reportPeriod(msg.interval, options.Minute);
    // A server that repeats the interval (to every host, now and then) must not postpone the
    // next report each time, nor line the fleet up again.
    if (period == timer.Period()) {
      globals.Logger.Debug("interval unchanged, report timer kept", {{"new_interval", msg.interval}});
      return;
    }
    timer = ReportTimer::Spread(Clock::now(), period, random);
    globals.Logger.Info("interval updated, no report sent", {{"new_interval", msg.interval}});
    logNextReport(globals.Logger, timer, msg.interval);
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
    const std::string_view kind = kindOf(*decoded);
    // Never waits: the reader goes on reading, so pongs keep renewing the read limit while the
    // loop is busy.
    switch (control.Put(std::move(*decoded))) {
      case Queued::Added:
      case Queued::Ignored: break;
      case Queued::Merged: globals.Logger.Debug("Control message merged into waiting work", {{"kind", kind}}); break;
      case Queued::Dropped: globals.Logger.Warn("Control message dropped: queue full", {{"kind", kind}}); break;
    }
  }
}

// How one connection attempt ended, for the reconnect loop.
struct ChannelAttempt {
  bool Attempted = false;  // false when no server is configured
  utils::Status Result;
  Clock::duration ConnectedFor{0};                 // zero when no connection was made
  std::optional<std::chrono::seconds> RetryAfter;  // a refused upgrade's 429 or 503 asked for it
};

ChannelAttempt connectAttempt(Globals& globals, const ChannelOptions& options, ControlQueue& control,
                              integrations::EventQueue& realtime, const std::stop_token& stop);

}  // namespace

ReportTimer::ReportTimer(Clock::time_point created, std::chrono::nanoseconds period)
    : ReportTimer(created, period, period) {}

ReportTimer::ReportTimer(Clock::time_point created, std::chrono::nanoseconds period, std::chrono::nanoseconds phase)
    : period_(std::max(period, std::chrono::nanoseconds(1))),
      next_(saturatingAdd(created, std::clamp(phase, std::chrono::nanoseconds(0), period_))) {}

ReportTimer ReportTimer::Spread(Clock::time_point created, std::chrono::nanoseconds period, utils::Random& random) {
  return ReportTimer(created, period, random.Between(std::chrono::nanoseconds(0), period));
}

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

std::chrono::milliseconds retryAfterWait(std::chrono::seconds retryAfter, std::chrono::milliseconds bound,
                                         utils::Random& random) {
  const std::chrono::milliseconds spread = std::max<std::chrono::milliseconds>(bound, retryAfter / 2);
  return retryAfter + random.Between(std::chrono::milliseconds(0), spread);
}

std::optional<WSMsg> decodeControlMessage(utils::Logger& logger, std::string_view text) {
  auto decoded = json::DecodeJSON<models::ControlMessage>(text);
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

namespace {

ChannelAttempt connectAttempt(Globals& globals, const ChannelOptions& options, ControlQueue& control,
                              integrations::EventQueue& realtime, const std::stop_token& stop) {
  // Copies: other tasks may reload the configuration and credentials meanwhile.
  const models::Config config = globals.Config.GetConfig();
  const models::Credentials credentials = globals.Config.GetCredentials().value_or(models::Credentials{});

  const std::string url = webSocketURL(globals.Logger, config.KestruneServer, config.APIVersion);
  if (url.empty()) return {};
  ChannelAttempt attempt;
  attempt.Attempted = true;
  const client::WebSocket::Headers headers{{"X-API-ID", credentials.APIID}, {"X-API-KEY", credentials.APIKey}};
  client::DialOptions dial;
  // Both dialers get the handshake limit: without one, a server that takes the connection and
  // never answers would hold the channel, and every later command, for ever.
  dial.HandshakeTimeout = options.HandshakeLimit;
  if (config.SkipSSLVerify) {
    globals.Logger.Warn("⚠️  SSL certificate verification is disabled for WebSocket");
    dial.Verify = false;
  } else {
    dial.Proxy = options.Proxy ? *options.Proxy : transfer::ProxyEnvFromEnvironment();
    dial.CAFile = options.CAFile;
  }
  dial.Refused = [&attempt](const client::DialRefusal& refusal) {
    if (!client::AsksToWait(refusal.Status) || refusal.RetryAfter.empty()) return;
    attempt.RetryAfter = client::ParseRetryAfter(refusal.RetryAfter, std::chrono::system_clock::now());
  };
  auto dialed = client::WebSocket::Dial(url, headers, dial);
  if (!dialed.Ok()) {
    attempt.Result = dialed.Err();
    return attempt;
  }
  // The connection is closed (and its I/O thread joined) when this frame ends.
  std::unique_ptr<client::WebSocket> socket = std::move(dialed).Value();

  socket->StartPinger(options.PingPeriod, options.PingWriteLimit);
  socket->SetReadLimit(options.ReadLimit);
  globals.Logger.Info("WebSocket connected", {{"url", url}});
  const Clock::time_point connected = Clock::now();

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

  {
    std::stop_callback closeOnStop(stop, [&] { socket->Close(); });
    attempt.Result = readMessages(globals, *socket, control, stop);
  }
  attempt.ConnectedFor = Clock::now() - connected;
  socket->Close();
  ended.request_stop();
  if (forwarder.joinable()) forwarder.join();
  return attempt;
}

}  // namespace

utils::Status connectOnce(Globals& globals, const ChannelOptions& options, ControlQueue& control,
                          integrations::EventQueue& realtime, std::stop_token stop) {
  return connectAttempt(globals, options, control, realtime, stop).Result;
}

void wsLoop(Globals& globals, const ChannelOptions& options, ControlQueue& control, integrations::EventQueue& realtime,
            std::stop_token stop) {
  const std::shared_ptr<utils::Random> random = options.Random ? options.Random : utils::Random::FromEntropy();
  // Full jitter: each wait is drawn from the whole of [0, bound]. A fleet that lost its server
  // at the same instant is then spread evenly over the window instead of arriving in its
  // upper half (equal jitter) or all at once (no jitter); the doubling bounds still keep the
  // fleet's mean rate of attempts falling while the server stays down.
  utils::Backoff backoff(options.FirstDelay, options.DoubleBelow);
  while (!stop.stop_requested()) {
    const ChannelAttempt ended = connectAttempt(globals, options, control, realtime, stop);
    if (stop.stop_requested()) return;
    if (!ended.Result.Ok()) globals.Logger.Warn("ws disconnected; retrying", {{"error", ended.Result.Err()}});
    if (ended.ConnectedFor >= options.ResetAfter) {
      backoff.Reset();
      globals.Logger.Info(
          "Reconnect backoff reset",
          {{"connected_seconds", std::chrono::duration_cast<std::chrono::seconds>(ended.ConnectedFor).count()}});
    }
    const std::chrono::milliseconds bound = backoff.Bound();
    std::chrono::milliseconds wait = backoff.Next(*random);
    if (ended.RetryAfter) {
      wait = retryAfterWait(*ended.RetryAfter, bound, *random);
      globals.Logger.Info(
          "Reconnect wait chosen",
          {{"wait_ms", wait.count()}, {"bound_ms", bound.count()}, {"retry_after_seconds", ended.RetryAfter->count()}});
    } else if (ended.Attempted) {  // with no server configured nothing is logged
      globals.Logger.Info("Reconnect wait chosen", {{"wait_ms", wait.count()}, {"bound_ms", bound.count()}});
    }
    sleepFor(wait, stop);
  }
}

void serviceLoop(Globals& globals, const ServiceOptions& options, const ReportAction& report, ControlQueue& control,
                 ReportTimer timer, std::stop_token stop) {
  const std::shared_ptr<utils::Random> random = options.Random ? options.Random : utils::Random::FromEntropy();
  // When the loop counts as idle; kNever once the idle action has run for the last piece of work.
  const auto idleFrom = [&options](Clock::time_point t) { return saturatingAdd(t, options.IdleAfter); };
  Clock::time_point idle = idleFrom(Clock::now());
  ReportRetry retry(globals.Logger, options.API.Gate.get(), *random);
  OnDemandReports onDemand(globals.Logger, options.ReportNowSpacing);
  // The report at start-up may have been held back.
  (void)retry.Holds(Clock::now());
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    const bool retryDue = now >= retry.Next();
    const bool deferredDue = now >= onDemand.Next();
    if (timer.Due(now) || retryDue || deferredDue) {
      const bool tick = timer.Due(now);
      if (tick) timer.Take(now);
      if (retry.Holds(now)) {
        globals.Logger.Info("Report held back: the server asked to wait", {{"trigger", tick ? "timer" : "report_now"}});
        onDemand.Served();  // the retry serves it
        continue;
      }
      if (retryDue) globals.Logger.Info("Sending the report the server held back");
      if (deferredDue && !tick) {
        onDemand.Started(now);
      } else {
        onDemand.Served();
      }
      // The tick's report is as fresh as the one asked for: one report serves both.
      if (control.TakeReportNow()) globals.Logger.Debug("report_now merged into the periodic report");
      const utils::Status sent = report(globals);
      if (!sent.Ok()) globals.Logger.Warn("periodic report failed", {{"error", sent.Err()}});
      retry.After(sent);
      idle = idleFrom(Clock::now());
      continue;
    }
    if (idle != kNever && now >= idle) {
      globals.Machine.ReleaseMemory();
      idle = kNever;
      continue;
    }
    const auto until = std::min({timer.Next(), retry.Next(), onDemand.Next(), idle, saturatingAdd(now, kLongestWait)});
    if (auto msg = control.TakeUntil(stop, until)) {
      std::visit(MessageHandler{globals, options, report, timer, *random, retry, onDemand}, *msg);
      idle = idleFrom(Clock::now());
    }
  }
}

utils::Status runService(Globals& globals, const LimitedReport& report) {
  // Between the interval's reports the service keeps no HTTP library mapped, and its few
  // threads share one heap instead of each keeping an arena of its own resident.
  transfer::CloseCurlWhenIdle(true);
  ::mallopt(M_ARENA_MAX, 1);
  std::stop_source never;
  ServiceOptions options;
  // One random source and one record of the server's Retry-After waits for the whole service:
  // the service makes a new API client for every report.
  options.Random = utils::Random::FromEntropy();
  options.API.Gate = std::make_shared<client::RetryGate>();
  options.API.Random = options.Random;
  const ReportAction limited = [&options, &report](Globals& g) { return report(g, options.API, options.Update); };
  return runService(globals, options, limited, never.get_token());
}

utils::Status runService(Globals& globals, const ServiceOptions& given, const ReportAction& report,
                         std::stop_token stop) {
  utils::Logger& logger = globals.Logger;
  ServiceOptions options = given;
  if (!options.Random) options.Random = utils::Random::FromEntropy();
  if (!options.Channel.Random) options.Channel.Random = options.Random;
  if (!options.API.Random) options.API.Random = options.Random;
  if (!options.API.Gate) options.API.Gate = std::make_shared<client::RetryGate>();
  utils::Status credentials = globals.Config.LoadCredentials();
  if (!credentials.Ok()) return credentials;
  update::logRollbackNotice(logger, globals.Machine.Host);

  std::optional<ReportTimer> timer;
  {
    // Dropped after the ping, so that no idle connection to the server is kept for ever.
    client::Client api = client::Client::New(globals.Config, logger, options.API);
    int interval = kDefaultInterval;
    if (auto answer = api.GetUpdateInterval(utils::Context::Background());
        answer.Ok() && answer.Value().UpdateInterval >= 1) {
      interval = answer.Value().UpdateInterval;
    }
    timer.emplace(ReportTimer::Spread(Clock::now(), reportPeriod(interval, options.Minute), *options.Random));
    logNextReport(logger, *timer, interval);

    logger.Info("🚀 Agent starting up, notifying server...");
    if (auto ping = api.Ping(utils::Context::Background()); ping.Ok()) {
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
  ControlQueue control(kControlQueueCapacity, options.ToggleSettle, options.ToggleSettleMost);
  integrations::EventQueue realtime(integrations::kEventQueueCapacity);

  std::thread channel([&] { wsLoop(globals, options.Channel, control, realtime, stop); });
  // The real-time integration monitoring, with the real-time event queue; it ends (before the
  // queue goes) when runService returns.
  const auto monitoring = startIntegrationMonitoring(globals, utils::Context::Background(), realtime, options.Docker);

  serviceLoop(globals, options, report, control, *timer, stop);
  channel.join();
  return {};
}

}  // namespace kestrune::commands
