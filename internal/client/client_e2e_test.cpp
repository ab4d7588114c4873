// The client against the development server on loopback, over HTTP and HTTPS.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/client/client.h"
#include "internal/client/testing/devserver_suite.h"
#include "internal/json/json.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::client {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::DevServer;

class ClientE2E : public testing::DevServerPairSuite {
 protected:
  void SetUp() override {
    DevServerPairSuite::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before http_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    manager_.SetConfigFile(dir_.File("config.yml"));
    // Runs before SaveCredentials because it also points CredentialsFile into the temporary
    // directory.
    setServer(http_->URL());
    ASSERT_TRUE(manager_.SaveCredentials(testing::kDevAPIID, testing::kDevAPIKey).Ok());
  }

  // Leaving out skipVerify turns verification back on. An existing client follows a new URL at its
  // next call but keeps the verification setting it was created with.
  void setServer(const std::string& url, bool skipVerify = false) {
    manager_.UpdateConfig([&](models::Config& c) {
      c.KestruneServer = url;
      c.CredentialsFile = dir_.File("credentials.yml");
      c.LogFile = dir_.File("logs/agent.log");
      c.SkipSSLVerify = skipVerify;
    });
  }

  Options fast() const {
    Options options;
    options.AttemptTimeout = std::chrono::seconds(10);
    options.RetryWait = milliseconds(20);
    options.Proxy = transfer::ProxyEnv{};
    return options;
  }

  Client newClient(Options options) { return Client::New(manager_, logger_, std::move(options)); }
  Client newClient() { return newClient(fast()); }

  // GoogleTest's ASSERT macros need a void function, so this uses EXPECT and falls back to "[]",
  // which parses to an empty list instead of throwing.
  static nlohmann::json requests(DevServer& server) {
    auto text = server.Requests();
    EXPECT_TRUE(text.Ok());
    return nlohmann::json::parse(text.Ok() ? text.Value() : "[]");
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : logger_.Entries()) {
      if (e.EntryLevel == utils::Level::Warn) out.push_back(e.Message);
    }
    return out;
  }

  // Looks through the field values as well as the messages, since a key could reach the log by
  // either way.
  void expectKeyNotLogged() const {
    for (const auto& e : logger_.Entries()) {
      EXPECT_EQ(e.Message.find(testing::kDevAPIKey), std::string::npos) << e.Message;
      for (const auto& f : e.EntryFields) {
        EXPECT_EQ(utils::FieldText(f.Value).find(testing::kDevAPIKey), std::string::npos) << f.Key;
      }
    }
  }

  utils::TempDir dir_;
  config::Manager manager_;
  utils::CaptureLogger logger_;
};

models::ReportPayload samplePayload() {
  models::ReportPayload report;
  // Two packages, of which only the first has its flags set; the update test expects the counts 2
  // and 1 from them.
  report.Packages = {{"bash", "5.2", "5.3", true, true}, {"a&b", "1", "", false, false}};
  report.Repositories = std::vector<models::Repository>{};
  report.Hostname = "web-1";
  report.AgentVersion = "1.3.6";
  report.LoadAverage = {0.5, 1, 1.5};
  report.RAMInstalled = 3.5;
  return report;
}

TEST_F(ClientE2E, CallsSendHeadersAndDecodeAnswers) {
  Client client = newClient();
  auto ping = client.Ping(utils::Context::Background());
  ASSERT_TRUE(ping.Ok()) << ping.Err().Message();
  EXPECT_EQ(ping.Value().Message, "Ping successful");
  EXPECT_EQ(ping.Value().FriendlyName, "dev-host");
  EXPECT_FALSE(ping.Value().CrontabUpdate.has_value());

  const models::ReportPayload payload = samplePayload();
  auto update = client.SendUpdate(utils::Context::Background(), payload);
  ASSERT_TRUE(update.Ok()) << update.Err().Message();
  EXPECT_EQ(update.Value().PackagesProcessed, 2);
  EXPECT_EQ(update.Value().SecurityUpdates, 1);
  ASSERT_TRUE(update.Value().AutoUpdate.has_value());
  EXPECT_FALSE(update.Value().AutoUpdate->ShouldUpdate);

  auto interval = client.GetUpdateInterval(utils::Context::Background());
  ASSERT_TRUE(interval.Ok()) << interval.Err().Message();
  EXPECT_EQ(interval.Value().UpdateInterval, 60);

  const auto seen = requests(*http_);
  ASSERT_EQ(seen.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"POST", "/api/v1/hosts/ping"}, {"POST", "/api/v1/hosts/update"}, {"GET", "/api/v1/settings/update-interval"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].second);
    EXPECT_EQ(seen[i]["method"], want[i].first);
    EXPECT_EQ(seen[i]["path"], want[i].second);
    EXPECT_EQ(seen[i]["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(seen[i]["headers"]["Accept"], "application/json");
    EXPECT_EQ(seen[i]["headers"]["X-API-ID"], testing::kDevAPIID);
    EXPECT_EQ(seen[i]["apiKeyValid"], true);
    EXPECT_EQ(seen[i]["proxied"], false);
  }
  EXPECT_EQ(seen[0]["body"], "");
  EXPECT_EQ(seen[1]["body"], json::EncodeJSON(payload).Value());

  const auto* sent = logger_.Find("Sending ping request to server");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->EntryLevel, utils::Level::Debug);
  EXPECT_EQ(utils::CaptureLogger::FieldOf(*sent, "url"), http_->URL() + "/api/v1/hosts/ping");
  EXPECT_EQ(utils::CaptureLogger::FieldOf(*sent, "method"), "POST");
  ASSERT_NE(logger_.Find("Sending update to server"), nullptr);
  ASSERT_NE(logger_.Find("Getting update interval from server"), nullptr);
  EXPECT_TRUE(logger_.Find("Getting update interval from server")->EntryFields.empty());
  EXPECT_TRUE(warnings().empty());
  expectKeyNotLogged();
}

TEST_F(ClientE2E, DockerUploadCarriesNoCredentialsAndReadsTheCounts) {
  models::DockerPayload payload;
  payload.APIID = testing::kDevAPIID;
  payload.APIKey = testing::kDevAPIKey;
  payload.Containers.resize(2);
  payload.Images.resize(1);
  payload.Hostname = "web-1";
  payload.AgentVersion = "1.3.6";
  auto answer = newClient().SendDockerData(utils::Context::WithTimeout(std::chrono::seconds(30)), payload);
  ASSERT_TRUE(answer.Ok()) << answer.Err().Message();
  EXPECT_EQ(answer.Value(), (models::DockerResponse{"Docker data received", 2, 1, 0, 0, 0}));
  const auto seen = requests(*http_);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/v1/integrations/docker");
  EXPECT_EQ(seen[0]["apiKeyValid"], true);
  const std::string body = seen[0]["body"];
  EXPECT_EQ(body, json::EncodeJSON(payload).Value());
  EXPECT_EQ(body.find(testing::kDevAPIKey), std::string::npos);
  EXPECT_EQ(body.find(testing::kDevAPIID), std::string::npos);
  EXPECT_EQ(logger_.Field("Sending Docker data to server", "url"), http_->URL() + "/api/v1/integrations/docker");

  ASSERT_TRUE(http_->SetFault(R"({"status": 500, "body": "store full\n", "count": 1})").Ok());
  auto failed = newClient().SendDockerData(utils::Context::Background(), payload);
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Err().Message(), "docker data request failed with status 500: store full");
}

TEST_F(ClientE2E, AnswersAreNeverRetried) {
  struct Case {
    const char* name;
    std::string fault;
    std::string call;                      // "ping", "update", "interval"
    std::optional<std::string> wantError;  // nullopt: success with an empty record
    bool errorIsPrefix = false;
  };
  const std::vector<Case> cases = {
      {"401 carries the body", R"({"status":401,"body":"denied"})", "ping",
       "ping request failed with status 401: denied"},
      {"500 body without its line break", R"({"status":500,"body":"boom\n"})", "update",
       "update request failed with status 500: boom"},
      {"404 with empty body", R"({"status":404,"body":""})", "interval",
       "update interval request failed with status 404: "},
      {"201 is not success", R"({"status":201,"body":"{\"message\":\"created\"}","contentType":"application/json"})",
       "update", "update request failed with status 201: {\"message\":\"created\"}"},
      {"201 with undecodable JSON body",
       R"({"status":201,"body":"{\"packagesProcessed\":\"1\"}",)"
       R"("contentType":"application/json"})",
       "update", "update request failed: json: cannot unmarshal", true},
      {"200 with the wrong shape",
       R"({"status":200,"body":"{\"updateInterval\":\"5\"}","contentType":"application/json"})", "interval",
       "update interval request failed: json: cannot unmarshal string", true},
      {"200 JSON with empty body", R"({"status":200,"body":"","contentType":"application/json"})", "ping",
       "ping request failed: json: ", true},
      {"200 that is not JSON", R"({"status":200,"body":"{\"updateInterval\":5}","contentType":"text/plain"})",
       "interval", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(http_->Reset().Ok());
    ASSERT_TRUE(http_->SetFault(c.fault).Ok());
    Client client = newClient();
    std::optional<utils::Error> error;
    if (c.call == "ping") {
      auto r = client.Ping(utils::Context::Background());
      if (!r.Ok()) error = r.Err();
    } else if (c.call == "update") {
      auto r = client.SendUpdate(utils::Context::Background(), samplePayload());
      if (!r.Ok()) error = r.Err();
    } else {
      auto r = client.GetUpdateInterval(utils::Context::Background());
      if (!r.Ok()) {
        error = r.Err();
      } else {
        EXPECT_EQ(r.Value().UpdateInterval, 0);
      }
    }
    if (!c.wantError) {
      EXPECT_FALSE(error.has_value()) << error->Message();
    } else {
      ASSERT_TRUE(error.has_value());
      if (c.errorIsPrefix) {
        EXPECT_TRUE(error->Message().starts_with(*c.wantError)) << error->Message();
      } else {
        EXPECT_EQ(error->Message(), *c.wantError);
      }
    }
    EXPECT_EQ(requests(*http_).size(), 1u);
    EXPECT_TRUE(warnings().empty());
  }
}

TEST_F(ClientE2E, ServerChecksCredentials) {
  ASSERT_TRUE(manager_.SaveCredentials(testing::kDevAPIID, "wrong").Ok());
  auto ping = newClient().Ping(utils::Context::Background());
  ASSERT_FALSE(ping.Ok());
  EXPECT_EQ(ping.Err().Message(), R"(ping request failed with status 401: {"error": "Invalid API credentials"})");
}

TEST_F(ClientE2E, URLIsJoinedAsPlainText) {
  for (const std::string suffix : {"/", "/a/b/.."}) {
    SCOPED_TRACE(suffix);
    ASSERT_TRUE(http_->Reset().Ok());
    setServer(http_->URL() + suffix);
    auto ping = newClient().Ping(utils::Context::Background());
    EXPECT_FALSE(ping.Ok());  // the dev server knows neither path
    const auto seen = requests(*http_);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], suffix + "/api/v1/hosts/ping");
  }
}

// The answer is streamed by the server without being held; the client stops reading it at the
// limit, whether the length is announced or not, and does not try again.
TEST_F(ClientE2E, AnswerBodyIsReadUpToItsLimit) {
  struct Case {
    const char* name;
    std::size_t size;
    bool noLength;
    bool ok;
  };
  const std::size_t limit = kMaxPingAnswer;
  const Case cases[] = {
      {"exactly the limit", limit, false, true},
      {"one byte more, announced", limit + 1, false, false},
      {"one byte more, not announced", limit + 1, true, false},
      {"a gibibyte, not announced", std::size_t{1} << 30, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(http_->Reset().Ok());
    const nlohmann::json fault = {{"status", 200},
                                  {"contentType", "application/json"},
                                  {"body", R"({"message":"big"})"},
                                  {"fill", " "},
                                  {"size", c.size},
                                  {"noLength", c.noLength}};
    ASSERT_TRUE(http_->SetFault(fault.dump()).Ok());
    auto ping = newClient().Ping(utils::Context::Background());
    if (c.ok) {
      ASSERT_TRUE(ping.Ok()) << ping.Err().Message();
      EXPECT_EQ(ping.Value().Message, "big");
    } else {
      ASSERT_FALSE(ping.Ok());
      EXPECT_EQ(ping.Err().Message(), "ping request failed: POST \"" + http_->URL() +
                                          "/api/v1/hosts/ping\": answer body longer than 65536 bytes");
    }
    EXPECT_EQ(requests(*http_).size(), 1u);
    EXPECT_TRUE(warnings().empty());
  }
}

TEST_F(ClientE2E, RetriesOnlyAttemptsWithoutAnswer) {
  ASSERT_TRUE(http_->SetFault(R"({"drop":true,"count":2})").Ok());
  auto ping = newClient().Ping(utils::Context::Background());
  ASSERT_TRUE(ping.Ok()) << ping.Err().Message();
  EXPECT_EQ(requests(*http_).size(), 3u);
  const auto warned = warnings();
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_TRUE(warned[0].ends_with(", Attempt 1")) << warned[0];
  EXPECT_TRUE(warned[1].ends_with(", Attempt 2")) << warned[1];
  EXPECT_TRUE(warned[0].starts_with("POST \"" + http_->URL() + "/api/v1/hosts/ping\": ")) << warned[0];
}

TEST_F(ClientE2E, UnreachableServerFailsAfterFourAttempts) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  setServer(url);
  Options options = fast();
  options.RetryWait = milliseconds(100);
  const auto start = std::chrono::steady_clock::now();
  auto update = newClient(options).SendUpdate(utils::Context::Background(), samplePayload());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(update.Ok());
  EXPECT_TRUE(update.Err().Message().starts_with("update request failed: POST \"" + url + "/api/v1/hosts/update\": "))
      << update.Err().Message();
  const auto warned = warnings();
  ASSERT_EQ(warned.size(), 4u);
  for (std::size_t i = 0; i < warned.size(); ++i) {
    EXPECT_TRUE(warned[i].ends_with(", Attempt " + std::to_string(i + 1))) << warned[i];
  }
  EXPECT_GE(took, milliseconds(300));  // three waits
  expectKeyNotLogged();
}

TEST_F(ClientE2E, RequestsThatCannotBeMadeAreNotRetried) {
  struct Case {
    const char* name;
    std::string server;
  };
  const Case cases[] = {{"empty server URL", ""},           {"no scheme", "127.0.0.1:1"},
                        {"other scheme", "ftp://h"},        {"http without host", "http://"},
                        {"https without host", "https://"}, {"one slash", "http:/"},
                        {"only a port", "HTTP://:8080"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setServer(c.server);
    auto ping = newClient().Ping(utils::Context::Background());
    ASSERT_FALSE(ping.Ok());
    EXPECT_TRUE(ping.Err().Message().starts_with("ping request failed: POST \"" + c.server + "/api/v1/hosts/ping\": "))
        << ping.Err().Message();
  }
  // "http:/" joined with the API path reads as a host named "api": nothing may be sent there.
  setServer("http:/");
  auto ping = newClient().Ping(utils::Context::Background());
  ASSERT_FALSE(ping.Ok());
  EXPECT_EQ(ping.Err().Message(), "ping request failed: POST \"http://api/v1/hosts/ping\": no host in request URL");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ClientE2E, CredentialsThatWouldSplitTheHeaderAreRefused) {
  ASSERT_TRUE(manager_.SaveCredentials(testing::kDevAPIID, "key\r\nX-Injected: 1").Ok());
  auto ping = newClient().Ping(utils::Context::Background());
  ASSERT_FALSE(ping.Ok());
  EXPECT_TRUE(ping.Err().Message().ends_with("invalid header field value for X-API-KEY")) << ping.Err().Message();
  EXPECT_EQ(requests(*http_).size(), 0u);
}

TEST_F(ClientE2E, UnencodableReportIsNotSent) {
  models::ReportPayload report = samplePayload();
  report.ExecutionTime = std::nan("");
  auto update = newClient().SendUpdate(utils::Context::Background(), report);
  ASSERT_FALSE(update.Ok());
  EXPECT_EQ(update.Err().Message(), "update request failed: json: unsupported value: NaN");
  EXPECT_EQ(requests(*http_).size(), 0u);
}

TEST_F(ClientE2E, SlowAnswerTimesOutPerAttempt) {
  ASSERT_TRUE(http_->SetFault(R"({"delay":1.0})").Ok());
  Options options = fast();
  options.AttemptTimeout = milliseconds(200);
  options.Retries = 1;
  auto ping = newClient(options).Ping(utils::Context::Background());
  ASSERT_FALSE(ping.Ok());
  EXPECT_NE(ping.Err().Message().find("timed out"), std::string::npos) << ping.Err().Message();
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(ClientE2E, ATimedOutAttemptIsSentAgainOnlyOnce) {
  ASSERT_TRUE(http_->SetFault(R"({"delay":1.0,"path":"hosts/update"})").Ok());
  Options options = fast();
  options.AttemptTimeout = milliseconds(200);
  auto update = newClient(options).SendUpdate(utils::Context::Background(), samplePayload());
  ASSERT_FALSE(update.Ok());
  EXPECT_NE(update.Err().Message().find("timed out"), std::string::npos) << update.Err().Message();
  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_EQ(requests(*http_).size(), 2u);
}

TEST_F(ClientE2E, AnAnswerAskingToWaitHoldsBackThatKindOfRequestUntilThen) {
  RetryGate::Clock::time_point now{std::chrono::hours(1)};
  Options options = fast();
  options.Gate = std::make_shared<RetryGate>([&] { return now; });
  struct Case {
    const char* name;
    std::string fault;
    bool held;
  };
  const std::vector<Case> cases = {
      {"503 with seconds", R"({"path":"hosts/update","status":503,"body":"busy","retryAfter":"120","count":1})", true},
      {"429 with a date",
       R"({"path":"hosts/update","status":429,"body":"slow down","retryAfter":"Fri, 01 Jan 2100 00:00:00 GMT","count":1})",
       true},
      {"503 without Retry-After", R"({"path":"hosts/update","status":503,"body":"busy","count":1})", false},
      {"500 with Retry-After", R"({"path":"hosts/update","status":500,"body":"oops","retryAfter":"120","count":1})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(http_->Reset().Ok());
    ASSERT_TRUE(http_->SetFault(c.fault).Ok());
    const std::size_t before = warnings().size();
    auto refused = newClient(options).SendUpdate(utils::Context::Background(), samplePayload());
    ASSERT_FALSE(refused.Ok());
    EXPECT_EQ(refused.Err().Message().rfind("update request failed with status ", 0), 0u) << refused.Err().Message();
    // The next report, from a new client of the same process, is not sent while held; other
    // kinds of request go on.
    auto next = newClient(options).SendUpdate(utils::Context::Background(), samplePayload());
    EXPECT_EQ(next.Ok(), !c.held) << (next.Ok() ? "" : next.Err().Message());
    EXPECT_TRUE(newClient(options).Ping(utils::Context::Background()).Ok());
    EXPECT_EQ(requests(*http_).size(), c.held ? 2u : 3u);
    EXPECT_EQ(warnings().size() - before, c.held ? 1u : 0u);
    if (c.held) {
      const utils::Entry* warned = nullptr;
      for (const auto& e : logger_.Entries()) {
        if (e.Message == "Server asked to wait before the next request") warned = &e;
      }
      ASSERT_NE(warned, nullptr);
      EXPECT_EQ(utils::CaptureLogger::FieldOf(*warned, "request"), "update request");
      EXPECT_EQ(utils::CaptureLogger::FieldOf(*warned, "retry_after_seconds"), c.name[0] == '5' ? "120" : "3600");
      EXPECT_NE(next.Err().Message().find("the server asked to wait"), std::string::npos) << next.Err().Message();
      now += std::chrono::seconds(3600);
      EXPECT_TRUE(newClient(options).SendUpdate(utils::Context::Background(), samplePayload()).Ok());
    }
  }
}

TEST_F(ClientE2E, ContextBoundsTheWholeCall) {
  ASSERT_TRUE(http_->SetFault(R"({"delay":3.0,"count":1})").Ok());
  auto start = std::chrono::steady_clock::now();
  auto ping = newClient().Ping(utils::Context::WithTimeout(milliseconds(300)));
  ASSERT_FALSE(ping.Ok());
  EXPECT_EQ(ping.Err().Message(), "ping request failed: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  EXPECT_EQ(requests(*http_).size(), 1u);

  // Cancelled while waiting between attempts.
  setServer("http://127.0.0.1:" + std::to_string(testing::UnusedPort()));
  Options slowRetry = fast();
  slowRetry.RetryWait = std::chrono::seconds(20);
  const utils::Context ctx = utils::Context::Background();
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  auto canceled = newClient(slowRetry).Ping(ctx);
  canceller.join();
  ASSERT_FALSE(canceled.Ok());
  EXPECT_EQ(canceled.Err().Message(), "ping request failed: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
}

TEST_F(ClientE2E, HTTPSWithVerificationSwitchedOff) {
  setServer(https_->URL(), true);
  Client first = newClient();
  Client second = newClient();
  const auto warned = warnings();
  ASSERT_EQ(warned.size(), 2u);  // once per New
  EXPECT_EQ(warned[0], "⚠️  SSL certificate verification is disabled (skip_ssl_verify=true)");
  auto ping = first.Ping(utils::Context::Background());
  ASSERT_TRUE(ping.Ok()) << ping.Err().Message();
  EXPECT_EQ(requests(*https_).size(), 1u);
}

TEST_F(ClientE2E, HTTPSWithSelfSignedCertificateFailsVerification) {
  setServer(https_->URL(), false);
  Client client = newClient();
  EXPECT_TRUE(warnings().empty());  // nothing logged at creation
  auto ping = client.Ping(utils::Context::Background());
  ASSERT_FALSE(ping.Ok());
  EXPECT_TRUE(ping.Err().Message().starts_with("ping request failed: POST \"" + https_->URL())) << ping.Err().Message();
  EXPECT_NE(ping.Err().Message().find("certificate"), std::string::npos) << ping.Err().Message();
  EXPECT_EQ(warnings().size(), 4u);  // treated like an unreachable server
  EXPECT_EQ(requests(*https_).size(), 0u);
}

TEST_F(ClientE2E, UpperCaseProxyVariableIsHonoured) {
  // The dev server answers proxy-form requests, so a host that does not resolve still works.
  setServer("http://kestrune-server.invalid:8080");
  ::setenv("HTTP_PROXY", http_->URL().c_str(), 1);
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  Options options = fast();
  options.Proxy.reset();  // from the environment
  Client client = newClient(options);
  ::unsetenv("HTTP_PROXY");
  auto ping = client.Ping(utils::Context::Background());
  ASSERT_TRUE(ping.Ok()) << ping.Err().Message();
  const auto seen = requests(*http_);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["proxied"], true);
  EXPECT_EQ(seen[0]["path"], "/api/v1/hosts/ping");
}

TEST_F(ClientE2E, ChannelHooksOfTheDevServer) {
  // Without an agent connected; the channel itself is tested in tools/devserver.
  auto sent = http_->PushWSText(R"({"type":"report_now"})");
  ASSERT_TRUE(sent.Ok()) << sent.Err().Message();
  // The hooks return how many connections they reached, which is 0 with nobody connected.
  EXPECT_EQ(sent.Value(), 0);
  auto dropped = https_->DropWS("reset");
  ASSERT_TRUE(dropped.Ok()) << dropped.Err().Message();
  EXPECT_EQ(dropped.Value(), 0);
  // An unknown way of dropping is refused even when there is no connection to drop.
  EXPECT_FALSE(http_->DropWS("sideways").Ok());
  EXPECT_TRUE(http_->AnswerWSPings(false).Ok());
  EXPECT_TRUE(http_->WaitWS(R"({"open": 0})").Ok());
  // No connection will open, so the short limit lets the expected failure come quickly.
  EXPECT_FALSE(http_->WaitWS(R"({"open": 1})", 0.05).Ok());
  auto state = http_->WSState();
  ASSERT_TRUE(state.Ok()) << state.Err().Message();
  EXPECT_EQ(nlohmann::json::parse(state.Value()),
            (nlohmann::json{{"connections", nlohmann::json::array()}, {"messages", nlohmann::json::array()}}));
}

TEST_F(ClientE2E, HTTPSGoesThroughAConnectTunnel) {
  auto proxy = testing::ConnectProxy::Start();
  ASSERT_TRUE(proxy.Ok()) << proxy.Err().Message();
  setServer("https://" + std::string(testing::kProxiedHost) + ":" + std::to_string(https_->Port()), true);
  Options options = fast();
  options.Proxy = transfer::ProxyEnv{};
  options.Proxy->HTTPSProxy = proxy.Value()->URL();
  auto ping = newClient(options).Ping(utils::Context::Background());
  ASSERT_TRUE(ping.Ok()) << ping.Err().Message();
  auto targets = proxy.Value()->Targets();
  ASSERT_TRUE(targets.Ok()) << targets.Err().Message();
  EXPECT_EQ(targets.Value(),
            std::vector<std::string>{std::string(testing::kProxiedHost) + ":" + std::to_string(https_->Port())});
  const auto seen = requests(*https_);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["proxied"], false);  // a tunnel, not a proxy-form request
}

}  // namespace
}  // namespace kestrune::client
