// The control channel and the service loop against the development server on loopback, in
// this process, with the channel's timing shortened through its options.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cmd/kestrune-agent/commands/serve.h"
#include "internal/client/testing/devserver_suite.h"
#include "internal/system/testing/testing.h"
#include "internal/update/paths.h"
#include "internal/utils/text.h"
#include "internal/version/version.h"

namespace kestrune::commands {
namespace {

using namespace std::chrono_literals;
using client::testing::ConnectProxy;
using client::testing::DevServer;
using client::testing::DevServerOptions;
using client::testing::kDevAPIID;
using client::testing::kDevAPIKey;
using client::testing::kProxiedHost;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string fieldOf(const utils::Entry& entry, std::string_view key) {
  return utils::CaptureLogger::FieldOf(entry, key).value_or("");
}

// connectOnce on a thread of its own; its result is kept.
class Attempt {
 public:
  Attempt(Globals& globals, const ChannelOptions& options, ControlQueue& control, integrations::EventQueue& realtime)
      : thread_([&, options](std::stop_token) {
          utils::Status result = connectOnce(globals, options, control, realtime, stop_.get_token());
          std::lock_guard lock(mu_);
          result_ = std::move(result);
          done_.notify_all();
        }) {}
  ~Attempt() {
    stop_.request_stop();
    thread_.join();
  }
  // The result once connectOnce has returned (or nullopt after timeout).
  std::optional<utils::Status> Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    done_.wait_for(lock, timeout, [&] { return result_.has_value(); });
    return result_;
  }

 private:
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable done_;
  std::optional<utils::Status> result_;
  std::jthread thread_;
};

class ChannelE2E : public client::testing::DevServerPairSuite {
 protected:
  void SetUp() override {
    DevServerPairSuite::SetUp();
    if (IsSkipped()) return;
    point(*http_);
  }

  // Every file of the configuration in the test's folder: a save makes their folders, which
  // must not be the host's /etc.
  void point(const DevServer& server, const std::string& url = "") {
    manager_.SetConfigFile(dir_.File("config.yml"));
    manager_.UpdateConfig([&](models::Config& c) {
      c.KestruneServer = url.empty() ? server.URL() : url;
      c.CredentialsFile = dir_.File("credentials.yml");
      c.LogFile = dir_.File("logs/kestrune-agent.log");
      c.SkipSSLVerify = false;
    });
    ASSERT_TRUE(manager_.SaveCredentials(kDevAPIID, kDevAPIKey).Ok());
  }

  static ChannelOptions fast() {
    ChannelOptions options;
    options.FirstDelay = 50ms;
    options.DoubleBelow = 400ms;
    options.ReadLimit = 5s;
    options.PingPeriod = 1s;
    options.PingWriteLimit = 1s;
    options.HandshakeLimit = 5s;
    options.Proxy = transfer::ProxyEnv{};
    return options;
  }

  static json state(DevServer& server) {
    auto text = server.WSState();
    EXPECT_TRUE(text.Ok()) << text.Err().Message();
    return text.Ok() ? json::parse(text.Value()) : json::object();
  }

  utils::TempDir dir_;
  utils::LogWatch log_;
  config::Manager manager_;
  // The machine the service runs on: a root of its own, where its start-up is recorded.
  utils::TempDir root_;
  utils::FakeRunner runner_;
  utils::Host host_{root_.Root(), runner_};
  system::FakeKernel kernel_;
  system::Machine machine_ = system::TestMachine(host_, kernel_, "/usr/bin/kestrune-agent");
  update::BackgroundChecks checks_;
  Globals globals_{log_, manager_, machine_, checks_};
  ControlQueue control_{kControlQueueCapacity};
  integrations::EventQueue realtime_{integrations::kEventQueueCapacity};
};

TEST_F(ChannelE2E, ConnectsWithTheTwoCredentialHeadersOnly) {
  Attempt attempt(globals_, fast(), control_, realtime_);
  ASSERT_TRUE(http_->WaitWS(R"({"open": 1})").Ok());
  ASSERT_TRUE(log_.WaitFor("WebSocket connected"));
  EXPECT_EQ(fieldOf(*log_.Last("WebSocket connected"), "url"),
            "ws://127.0.0.1:" + std::to_string(http_->Port()) + "/api/v1/agents/ws");

  const json connection = state(*http_)["connections"][0];
  EXPECT_EQ(connection["path"], "/api/v1/agents/ws");
  EXPECT_EQ(connection["apiKeyValid"], true);
  std::set<std::string> names;
  for (const auto& [name, value] : connection["headers"].items()) names.insert(utils::ASCIILower(name));
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                                          "x-api-id"}));
  EXPECT_EQ(connection["headers"]["Host"], "127.0.0.1:" + std::to_string(http_->Port()));
  EXPECT_EQ(connection["headers"]["X-API-ID"], kDevAPIID);
}

TEST_F(ChannelE2E, MessagesBecomeControlMessagesOrAreDropped) {
  Attempt attempt(globals_, fast(), control_, realtime_);
  ASSERT_TRUE(http_->WaitWS(R"({"open": 1})").Ok());
  const std::string big(1024 * 1024 + 1 - std::string(R"({"type":"report_now","x":""})").size(), 'a');
  const std::string oversize = R"({"type":"report_now","x":")" + big + R"("})";
  ASSERT_EQ(oversize.size(), 1024u * 1024u + 1);
  const std::string atLimit = oversize.substr(0, 27) + oversize.substr(28);  // one byte shorter
  struct Case {
    const char* name;
    json push;
    std::optional<WSMsg> want;  // nullopt: dropped
  };
  const std::vector<Case> cases = {
      {"text", {{"text", R"({"type":"report_now"})"}}, ReportNow{}},
      {"binary alike", {{"binary", "eyJ0eXBlIjoicmVwb3J0X25vdyJ9"}}, ReportNow{}},
      {"fragmented",
       {{"frames", json::array({{{"opcode", 1}, {"fin", false}, {"data", R"({"type":"rep)"}},
                                {{"opcode", 0}, {"fin", true}, {"data", R"(ort_now"})"}}})}},
       ReportNow{}},
      {"one MiB exactly", {{"text", atLimit}}, ReportNow{}},
      {"over one MiB", {{"text", oversize}}, std::nullopt},
      {"not JSON", {{"text", "hello"}}, std::nullopt},
      {"wrong shape", {{"text", R"(["report_now"])"}}, std::nullopt},
      {"interval as a string", {{"text", R"({"type":"settings_update","update_interval":"5"})"}}, std::nullopt},
      {"unknown type", {{"text", R"({"type":"reboot"})"}}, std::nullopt},
      {"other letter cases", {{"text", R"({"Type":"settings_update","UPDATE_INTERVAL":2})"}}, SettingsUpdate{2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = http_->PushWS(c.push.dump());
    ASSERT_TRUE(sent.Ok()) << sent.Err().Message();
    ASSERT_EQ(sent.Value(), 1);
    // A marker behind each case: what arrives first tells whether the case produced a message.
    ASSERT_EQ(http_->PushWSText(R"({"type":"update_agent"})").Value(), 1);
    auto first = control_.TakeUntil(Clock::now() + 5s);
    ASSERT_TRUE(first.has_value());
    if (c.want) {
      EXPECT_EQ(*first, *c.want);
      auto marker = control_.TakeUntil(Clock::now() + 5s);
      ASSERT_TRUE(marker.has_value());
      EXPECT_EQ(*marker, WSMsg(UpdateAgent{}));
    } else {
      EXPECT_EQ(*first, WSMsg(UpdateAgent{}));
    }
  }
  EXPECT_EQ(state(*http_)["connections"].size(), 1u);  // nothing dropped the connection
  EXPECT_FALSE(attempt.Wait(0ms).has_value());
}

TEST_F(ChannelE2E, RefusedAndFailedDialsReturnTheirError) {
  struct Case {
    const char* name;
    std::string fault;   // empty: none
    std::string server;  // empty: the HTTP dev server
    std::string apiKey;
    std::string error;  // part of the error text
  };
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(client::testing::UnusedPort());
  const std::vector<Case> cases = {
      {"wrong key", "", "", "wrong", "HTTP status 401"},
      {"not found", R"({"path": "agents/ws", "status": 404, "count": 1})", "", kDevAPIKey, "HTTP status 404"},
      {"server error", R"({"path": "agents/ws", "status": 500, "count": 1})", "", kDevAPIKey, "HTTP status 500"},
      {"dropped unanswered", R"({"path": "agents/ws", "drop": true, "count": 1})", "", kDevAPIKey, "websocket: "},
      {"unreachable", "", unreachable, kDevAPIKey, "dial tcp 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(http_->Reset().Ok());
    if (!c.fault.empty()) {
      ASSERT_TRUE(http_->SetFault(c.fault).Ok());
    }
    point(*http_, c.server);
    ASSERT_TRUE(manager_.SaveCredentials(kDevAPIID, c.apiKey).Ok());
    const utils::Status result = connectOnce(globals_, fast(), control_, realtime_, {});
    ASSERT_FALSE(result.Ok());
    EXPECT_NE(result.Err().Message().find(c.error), std::string::npos) << result.Err().Message();
  }
  EXPECT_EQ(log_.Count("WebSocket connected"), 0u);
}

TEST_F(ChannelE2E, NoServerConfiguredMeansNoAttempt) {
  manager_.UpdateConfig([](models::Config& c) { c.KestruneServer = ""; });
  EXPECT_TRUE(connectOnce(globals_, fast(), control_, realtime_, {}).Ok());
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(ChannelE2E, CertificateIsVerifiedUnlessSkipped) {
  point(*https_);
  const utils::Status untrusted = connectOnce(globals_, fast(), control_, realtime_, {});
  ASSERT_FALSE(untrusted.Ok());
  EXPECT_NE(untrusted.Err().Message().find("certificate verify failed"), std::string::npos)
      << untrusted.Err().Message();
  EXPECT_EQ(state(*https_)["connections"].size(), 0u);

  ChannelOptions trusting = fast();
  trusting.CAFile = certDir_->File("cert.pem");
  {
    Attempt attempt(globals_, trusting, control_, realtime_);
    ASSERT_TRUE(https_->WaitWS(R"({"open": 1})").Ok());
  }
  EXPECT_EQ(log_.Count("⚠️  SSL certificate verification is disabled for WebSocket"), 0u);

  manager_.UpdateConfig([](models::Config& c) { c.SkipSSLVerify = true; });
  {
    Attempt attempt(globals_, fast(), control_, realtime_);
    ASSERT_TRUE(https_->WaitWS(R"({"open": 1, "connections": 2})").Ok());
  }
  const auto warning = log_.Last("⚠️  SSL certificate verification is disabled for WebSocket");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->EntryLevel, utils::Level::Warn);
}

TEST_F(ChannelE2E, AStalledHandshakeEndsAtTheLimitWithOrWithoutVerification) {
  // A listener that never accepts: the kernel completes the TCP handshake, nobody answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    point(*http_, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    manager_.UpdateConfig([&](models::Config& c) { c.SkipSSLVerify = skip; });
    ChannelOptions options = fast();
    options.HandshakeLimit = 300ms;
    Attempt attempt(globals_, options, control_, realtime_);
    const auto result = attempt.Wait(3s);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->Ok());
  }
  ::close(listener);
}

TEST_F(ChannelE2E, ServerClosingEndsTheConnectionWithItsError) {
  for (const char* mode : {"close", "reset"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(http_->Reset().Ok());
    Attempt attempt(globals_, fast(), control_, realtime_);
    ASSERT_TRUE(http_->WaitWS(R"({"open": 1})").Ok());
    ASSERT_EQ(http_->DropWS(mode).Value(), 1);
    const auto result = attempt.Wait();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->Ok());
    if (std::string(mode) == "close") {
      EXPECT_EQ(result->Err().Message().rfind("websocket: close 1001", 0), 0u) << result->Err().Message();
    }
  }
}

TEST_F(ChannelE2E, PongsRenewTheReadLimitAndTheirAbsenceEndsTheConnection) {
  ChannelOptions options = fast();
  options.ReadLimit = 600ms;
  options.PingPeriod = 150ms;
  {
    Attempt attempt(globals_, options, control_, realtime_);
    ASSERT_TRUE(http_->WaitWS(R"({"open": 1})").Ok());
    // Three read limits long, kept up only by the pongs.
    EXPECT_FALSE(attempt.Wait(1800ms).has_value());
    EXPECT_GE(state(*http_)["connections"][0]["pingsReceived"].get<int>(), 5);
  }
  ASSERT_TRUE(http_->Reset().Ok());
  ASSERT_TRUE(http_->AnswerWSPings(false).Ok());
  Attempt attempt(globals_, options, control_, realtime_);
  ASSERT_TRUE(http_->WaitWS(R"({"open": 1})").Ok());
  const auto opened = Clock::now();
  const auto result = attempt.Wait();
  const auto lasted = Clock::now() - opened;
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->Ok());
  EXPECT_EQ(result->Err().Message(), "read: i/o timeout");
  EXPECT_GE(lasted, 450ms);
  EXPECT_LT(lasted, 1500ms);
}

TEST_F(ChannelE2E, ProxyFromTheSchemeUnlessNoProxyNamesTheHost) {
  auto started = ConnectProxy::Start();
  ASSERT_TRUE(started.Ok()) << started.Err().Message();
  ConnectProxy& proxy = *started.Value();
  struct Case {
    const char* name;
    bool secure;
    transfer::ProxyEnv env;
    bool tunnelled;
  };
  const std::string socks = "socks5h://127.0.0.1:" + std::to_string(proxy.Port());
  const std::string socksLocal = "socks5://127.0.0.1:" + std::to_string(proxy.Port());
  const std::vector<Case> cases = {
      {"ws through HTTP_PROXY", false, {proxy.URL(), "", ""}, true},
      {"wss through HTTPS_PROXY", true, {"", proxy.URL(), ""}, true},
      {"ws ignores HTTPS_PROXY", false, {"", proxy.URL(), ""}, false},
      {"NO_PROXY names the host", true, {"", proxy.URL(), std::string("other.test,") + kProxiedHost}, false},
      {"ws through a SOCKS5 proxy that looks the name up", false, {socks, "", ""}, true},
      {"wss through a SOCKS5 proxy with a login",
       true,
       {"", "socks5h://agent:secret@127.0.0.1:" + std::to_string(proxy.Port()), ""},
       true},
      // socks5:// looks the name up here, as a direct dial does.
      {"socks5 looks the name up itself", false, {socksLocal, "", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(proxy.Reset().Ok());
    DevServer& server = c.secure ? *https_ : *http_;
    ASSERT_TRUE(server.Reset().Ok());
    point(server, std::string(c.secure ? "https://" : "http://") + kProxiedHost + ":" + std::to_string(server.Port()));
    ChannelOptions options = fast();
    options.Proxy = c.env;
    options.CAFile = certDir_->File("cert.pem");
    if (c.tunnelled) {
      Attempt attempt(globals_, options, control_, realtime_);
      ASSERT_TRUE(server.WaitWS(R"({"open": 1})").Ok());
      ASSERT_EQ(server.PushWSText(R"({"type":"report_now"})").Value(), 1);
      EXPECT_TRUE(control_.TakeUntil(Clock::now() + 5s).has_value());
    } else {
      // Directly, the made-up name does not resolve.
      const utils::Status result = connectOnce(globals_, options, control_, realtime_, {});
      ASSERT_FALSE(result.Ok());
      EXPECT_NE(result.Err().Message().find("lookup"), std::string::npos) << result.Err().Message();
    }
    auto targets = proxy.Targets();
    ASSERT_TRUE(targets.Ok());
    EXPECT_EQ(targets.Value().size(), c.tunnelled ? 1u : 0u);
  }

  // A tunnel the proxy cannot open is the attempt's error.
  point(*http_, std::string("http://") + kProxiedHost + ":" + std::to_string(client::testing::UnusedPort()));
  ChannelOptions options = fast();
  options.Proxy = transfer::ProxyEnv{proxy.URL(), "", ""};
  const utils::Status refused = connectOnce(globals_, options, control_, realtime_, {});
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Message(), "proxy: CONNECT refused with status 502");
}

// When each entry with this message was logged.
std::vector<std::chrono::system_clock::time_point> timesOf(const utils::LogWatch& log, std::string_view message) {
  std::vector<std::chrono::system_clock::time_point> times;
  for (const auto& entry : log.Entries()) {
    if (entry.Message == message) times.push_back(entry.Time);
  }
  return times;
}

// The "Reconnect wait chosen" entries' field as a number.
std::vector<long> numbersOf(const utils::LogWatch& log, std::string_view message, std::string_view field) {
  std::vector<long> out;
  for (const auto& entry : log.Entries()) {
    if (entry.Message == message) out.push_back(std::stol(fieldOf(entry, field)));
  }
  return out;
}

TEST_F(ChannelE2E, ReconnectWaitsAreDrawnWithinDoublingBoundsThatResetAfterALongConnection) {
  // Three refusals, a connection that the server drops at once, then one that stays up past
  // the reset point: the bounds are 50, 100, 200 and 400 ms, then 50 ms again.
  ChannelOptions options = fast();
  options.ResetAfter = 600ms;
  options.Random = std::make_shared<utils::Random>(27);
  ASSERT_TRUE(http_->SetFault(R"({"path": "agents/ws", "status": 401, "count": 3})").Ok());
  std::stop_source stop;
  std::thread loop([&] { wsLoop(globals_, options, control_, realtime_, stop.get_token()); });
  bool ok = http_->WaitWS(R"({"open": 1})").Ok() && log_.WaitFor("WebSocket connected") &&
            http_->DropWS("reset").Value() == 1 && log_.WaitFor("WebSocket connected", 2);
  if (ok) {
    std::this_thread::sleep_for(options.ResetAfter + 200ms);
    ok = http_->DropWS("reset").Value() == 1 && log_.WaitFor("WebSocket connected", 3);
  }
  stop.request_stop();
  loop.join();
  ASSERT_TRUE(ok);

  EXPECT_EQ(numbersOf(log_, "Reconnect wait chosen", "bound_ms"), (std::vector<long>{50, 100, 200, 400, 50}));
  EXPECT_EQ(log_.Count("Reconnect backoff reset"), 1u);
  const auto waits = numbersOf(log_, "Reconnect wait chosen", "wait_ms");
  const auto chosen = timesOf(log_, "Reconnect wait chosen");
  const auto opened = timesOf(log_, "WebSocket connected");
  ASSERT_EQ(waits.size(), 5u);
  ASSERT_EQ(opened.size(), 3u);
  // The waits before the three connections are the third, the fourth and the fifth.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(opened[i] - chosen[i + 2], std::chrono::milliseconds(waits[i + 2]) * 9 / 10);
  }
  EXPECT_NE(fieldOf(log_.Entries().front(), "error").find("HTTP status 401"), std::string::npos);
}

TEST_F(ChannelE2E, ARefusedUpgradeWithRetryAfterWaitsThatLongPlusJitter) {
  ChannelOptions options = fast();
  options.Random = std::make_shared<utils::Random>(27);
  ASSERT_TRUE(
      http_->SetFault(R"({"path": "agents/ws", "status": 503, "retryAfter": "1", "body": "busy", "count": 1})").Ok());
  std::stop_source stop;
  std::thread loop([&] { wsLoop(globals_, options, control_, realtime_, stop.get_token()); });
  const bool connected = log_.WaitFor("WebSocket connected");
  stop.request_stop();
  loop.join();
  ASSERT_TRUE(connected);
  const auto chosen = log_.Last("Reconnect wait chosen");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(fieldOf(*chosen, "retry_after_seconds"), "1");
  const long wait = std::stol(fieldOf(*chosen, "wait_ms"));
  EXPECT_GE(wait, 1000);
  EXPECT_LE(wait, 1500);  // the server's second plus up to half of it
  const auto chosenAt = timesOf(log_, "Reconnect wait chosen");
  const auto opened = timesOf(log_, "WebSocket connected");
  EXPECT_GE(opened[0] - chosenAt[0], std::chrono::milliseconds(wait) * 9 / 10);
}

TEST_F(ChannelE2E, ServerKilledAndRestartedIsReconnected) {
  auto first = DevServer::Start({});
  ASSERT_TRUE(first.Ok()) << first.Err().Message();
  const int port = first.Value()->Port();
  point(*first.Value());
  std::stop_source stop;
  std::thread loop([&] { wsLoop(globals_, fast(), control_, realtime_, stop.get_token()); });
  ASSERT_TRUE(first.Value()->WaitWS(R"({"open": 1})").Ok());
  first.Value().reset();  // killed while connected

  DevServerOptions samePort;
  samePort.ExtraArgs = {"--port", std::to_string(port)};
  auto second = DevServer::Start(samePort);
  const bool reconnected = second.Ok() && second.Value()->WaitWS(R"({"open": 1})").Ok();
  if (reconnected) {
    EXPECT_EQ(second.Value()->PushWSText(R"({"type":"report_now"})").Value(), 1);
    EXPECT_TRUE(control_.TakeUntil(Clock::now() + 5s).has_value());
  }
  stop.request_stop();
  loop.join();
  ASSERT_TRUE(second.Ok()) << second.Err().Message();
  EXPECT_TRUE(reconnected);
  EXPECT_GE(log_.Count("ws disconnected; retrying"), 1u);
}

// The service with a report that only counts (and can be held), so the loop's timing shows.
class ServiceE2E : public ChannelE2E {
 protected:
  struct Reports {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<Clock::time_point> started;
    bool hold = false;
    int running = 0;
  };

  static ServiceOptions options() {
    ServiceOptions service;
    service.Channel = fast();
    service.API.Retries = 0;
    service.API.Proxy = transfer::ProxyEnv{};
    return service;
  }
  ReportAction counted() {
    return [this](Globals&) {
      std::unique_lock lock(reports_.mu);
      reports_.started.push_back(Clock::now());
      ++reports_.running;
      reports_.changed.notify_all();
      reports_.changed.wait(lock, [&] { return !reports_.hold; });
      --reports_.running;
      return utils::Status{};
    };
  }
  void start(const ServiceOptions& service) { start(service, counted()); }
  void start(const ServiceOptions& service, ReportAction report) {
    service_ = std::thread([this, service, report = std::move(report)] {
      result_ = runService(globals_, service, report, stop_.get_token());
    });
  }
  void TearDown() override {
    {
      std::lock_guard lock(reports_.mu);
      reports_.hold = false;
      reports_.changed.notify_all();
    }
    stop_.request_stop();
    if (service_.joinable()) service_.join();
  }
  // Starts the service and waits for its initial report and its connection.
  bool startConnected(const ServiceOptions& service) {
    start(service);
    return waitReports(1) && http_->WaitWS(R"({"open": 1})").Ok();
  }
  bool waitReports(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(reports_.mu);
    return reports_.changed.wait_for(lock, timeout, [&] { return reports_.started.size() >= count; });
  }
  std::vector<Clock::time_point> reportTimes() {
    std::lock_guard lock(reports_.mu);
    return reports_.started;
  }
  void hold(bool on) {
    std::lock_guard lock(reports_.mu);
    reports_.hold = on;
    reports_.changed.notify_all();
  }

  Reports reports_;
  std::stop_source stop_;
  std::thread service_;
  utils::Status result_;
};

TEST_F(ServiceE2E, StartsUpInOrder) {
  start(options());
  ASSERT_TRUE(log_.WaitFor("WebSocket connected"));
  std::vector<std::string> order;
  for (const auto& entry : log_.Entries()) {
    const std::string& message = entry.Message;
    // The monitoring start's lines race with the channel's and are checked by its own tests.
    if (message.find("request") == std::string::npos && message.find("Getting") == std::string::npos &&
        message.find("Sending ping") == std::string::npos && message.find("ntegration") == std::string::npos) {
      order.push_back(message);
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"Next report scheduled", "🚀 Agent starting up, notifying server...",
                                      "✅ Startup notification sent to server", "Sending initial report on startup...",
                                      "✅ Initial report sent successfully", "Establishing WebSocket connection...",
                                      "WebSocket connected"}));
  EXPECT_EQ(reportTimes().size(), 1u);
  // The finished start-up, recorded on the service's machine for a watched update.
  EXPECT_EQ(root_.Read(update::runFile("started")),
            "pid=" + std::to_string(::getpid()) + "\nversion=" + std::string(version::Version) + "\n");
}

TEST_F(ServiceE2E, MissingCredentialsEndTheServiceBeforeAnything) {
  manager_.UpdateConfig([&](models::Config& c) { c.CredentialsFile = dir_.File("absent.yml"); });
  const utils::Status result = runService(globals_, options(), counted(), {});
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.Err().Message(), "credentials file not found at " + dir_.File("absent.yml"));
  EXPECT_TRUE(reportTimes().empty());
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(ServiceE2E, FailedStartupStepsAreLoggedAndTheServiceGoesOn) {
  ASSERT_TRUE(http_->SetFault(R"({"path": "hosts/ping", "status": 500, "body": "down", "count": 1})").Ok());
  start(options(), [](Globals&) { return utils::Status(utils::Error("failed to get packages: none")); });
  ASSERT_TRUE(log_.WaitFor("WebSocket connected"));
  EXPECT_EQ(fieldOf(*log_.Last("startup ping failed, will retry"), "error"),
            "ping request failed with status 500: down");
  EXPECT_EQ(fieldOf(*log_.Last("initial report failed"), "error"), "failed to get packages: none");
  ASSERT_EQ(http_->PushWSText(R"({"type":"report_now"})").Value(), 1);
  ASSERT_TRUE(log_.WaitFor("report_now failed"));
}

// A seed whose first draw puts the first timed report of a period late in it, so that a test
// of the messages is not crossed by a tick.
std::uint64_t seedDrawingLate(std::chrono::nanoseconds period) {
  for (std::uint64_t seed = 1;; ++seed) {
    if (utils::Random(seed).Between(std::chrono::nanoseconds(0), period) > period * 9 / 10) return seed;
  }
}

TEST_F(ServiceE2E, ReportNowAndANewIntervalReachTheLoop) {
  ServiceOptions service = options();
  service.Minute = 100ms;  // the dev server's 60 minutes: 6 s
  const std::uint64_t seed = seedDrawingLate(6s);
  service.Random = std::make_shared<utils::Random>(seed);
  // The same draws as the service's: the start-up phase, then the phase after the new interval.
  utils::Random draws(seed);
  (void)draws.Between(std::chrono::nanoseconds(0), std::chrono::nanoseconds(6s));
  const auto phase = draws.Between(std::chrono::nanoseconds(0), std::chrono::nanoseconds(300ms));
  start(service);
  ASSERT_TRUE(http_->WaitWS(R"({"open": 1})").Ok());
  ASSERT_EQ(http_->PushWSText(R"({"type":"report_now"})").Value(), 1);
  ASSERT_TRUE(waitReports(2));

  // Interval 0 changes nothing; 3 "minutes" make the next report come at a random point of the
  // first 300 ms after the message, and every 300 ms after that; the same interval again
  // moves nothing.
  ASSERT_EQ(http_->PushWSText(R"({"type":"settings_update","update_interval":0})").Value(), 1);
  ASSERT_EQ(http_->PushWSText(R"({"type":"settings_update","update_interval":3})").Value(), 1);
  ASSERT_TRUE(log_.WaitFor("interval updated, no report sent"));
  const auto changed = Clock::now();
  ASSERT_EQ(http_->PushWSText(R"({"type":"settings_update","update_interval":3})").Value(), 1);
  ASSERT_TRUE(log_.WaitFor("interval unchanged, report timer kept"));
  EXPECT_EQ(log_.Count("interval updated, no report sent"), 1u);
  EXPECT_EQ(fieldOf(*log_.Last("interval updated, no report sent"), "new_interval"), "3");
  EXPECT_EQ(fieldOf(*log_.Last("Next report scheduled"), "interval"), "3");
  ASSERT_TRUE(waitReports(4, 3s));
  const auto times = reportTimes();
  EXPECT_GE(times[2] - changed, phase - 50ms);
  EXPECT_LT(times[2] - changed, phase + 300ms);
  EXPECT_GE(times[3] - times[2], 250ms);
  EXPECT_EQ(log_.Count("periodic report failed"), 0u);
}

TEST_F(ServiceE2E, ReportNowDuringAReportMergeIntoOneFollowUpAndTheReaderKeepsReading) {
  ServiceOptions service = options();
  service.ReportNowSpacing = 200ms;
  ASSERT_TRUE(startConnected(service));
  hold(true);
  ASSERT_EQ(http_->PushWSText(R"({"type":"report_now"})").Value(), 1);
  ASSERT_TRUE(waitReports(2));  // now running, held
  ASSERT_EQ(http_->PushWS(R"({"text": "{\"type\":\"report_now\"}", "repeat": 30})").Value(), 1);
  // Every one is read while the report runs: the first waits as the follow-up, the others
  // merge into it.
  ASSERT_TRUE(log_.WaitFor("report_now received", 31));
  ASSERT_TRUE(log_.WaitFor("Control message merged into waiting work", 29));
  hold(false);
  ASSERT_TRUE(waitReports(3));
  EXPECT_FALSE(waitReports(4, 300ms));
  EXPECT_EQ(log_.Count("Control message dropped: queue full"), 0u);
}

TEST_F(ServiceE2E, AFloodOfReportNowGivesOneReportPerSpacing) {
  ServiceOptions service = options();
  service.ReportNowSpacing = 1s;
  ASSERT_TRUE(startConnected(service));
  // Twenty messages 20 ms apart: the first reports at once, the others merge into one report
  // a spacing after it.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(http_->PushWSText(R"({"type":"report_now"})").Value(), 1);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(log_.WaitFor("report_now received", 20));
  ASSERT_TRUE(waitReports(3, 5s));
  EXPECT_FALSE(waitReports(4, 1500ms));
  EXPECT_EQ(log_.Count("report_now deferred: on-demand reports are spaced"), 1u);
  const auto times = reportTimes();
  EXPECT_GE(times[2] - times[1], 900ms);
}

TEST_F(ServiceE2E, TheChannelStaysUpWhileAReportOutlastsTheReadLimit) {
  // More messages than the queue holds, during a report longer than the read limit: the reader
  // keeps reading, so the server's pongs keep renewing the limit.
  ServiceOptions service = options();
  service.Channel.ReadLimit = 1500ms;
  service.Channel.PingPeriod = 300ms;
  ASSERT_TRUE(startConnected(service));
  hold(true);
  ASSERT_EQ(http_->PushWSText(R"({"type":"report_now"})").Value(), 1);
  ASSERT_TRUE(waitReports(2));
  ASSERT_EQ(http_->PushWS(R"({"text": "{\"type\":\"update_notification\",\"version\":\"1\"}", "repeat": 12})").Value(),
            1);
  ASSERT_TRUE(log_.WaitFor("update_notification received", 12));
  // Ten wait; the two that find no room are named in the log.
  EXPECT_TRUE(log_.WaitFor("Control message dropped: queue full", 2));
  std::this_thread::sleep_for(service.Channel.ReadLimit * 2);
  EXPECT_EQ(log_.Count("ws disconnected; retrying"), 0u);
  EXPECT_EQ(log_.Count("WebSocket connected"), 1u);
  hold(false);
}

TEST_F(ServiceE2E, AReportTheServerHoldsBackIsSentOnceItsWaitIsOver) {
  ASSERT_TRUE(http_->SetFault(R"({"path": "hosts/update", "status": 503, "retryAfter": "1", "count": 1})").Ok());
  ServiceOptions service = options();
  service.Random = std::make_shared<utils::Random>(27);
  service.API.Gate = std::make_shared<client::RetryGate>();
  // A report that only posts, through the service's own API options.
  start(service, [&service](Globals& g) -> utils::Status {
    client::Client api = client::Client::New(g.Config, g.Logger, service.API);
    auto sent = api.SendUpdate(utils::Context::Background(), models::ReportPayload{});
    if (!sent.Ok()) return sent.Err();
    return {};
  });
  ASSERT_TRUE(log_.WaitFor("Report retry scheduled"));
  const long in = std::stol(fieldOf(*log_.Last("Report retry scheduled"), "in_ms"));
  EXPECT_GE(in, 900);  // the second the server asked for, less the time the answer took
  EXPECT_LE(in, 1500);
  // A report asked for meanwhile runs nothing: the one after the wait serves it.
  ASSERT_TRUE(http_->WaitWS(R"({"open": 1})").Ok());
  ASSERT_EQ(http_->PushWSText(R"({"type":"report_now"})").Value(), 1);
  ASSERT_TRUE(log_.WaitFor("Report held back: the server asked to wait"));
  ASSERT_TRUE(log_.WaitFor("Sending the report the server held back"));
  ASSERT_TRUE(log_.WaitFor("Sending update to server", 2));
  EXPECT_FALSE(log_.WaitFor("Sending update to server", 3, 300ms));
  EXPECT_EQ(log_.Count("Server asked to wait before the next request"), 1u);
  auto requests = http_->Requests();
  ASSERT_TRUE(requests.Ok());
  std::size_t updates = 0;
  for (const auto& request : json::parse(requests.Value())) updates += request["path"] == "/api/v1/hosts/update";
  EXPECT_EQ(updates, 2u);
}

}  // namespace
}  // namespace kestrune::commands
