// The real executable's "serve" against the development server, with instant package tools
// first on PATH (a real apt update would take seconds per report).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/client/testing/devserver_suite.h"
#include "internal/utils/testing/testing.h"
#include "internal/utils/text.h"

namespace {

using namespace std::chrono_literals;
using kestrune::client::testing::kDevAPIID;
using kestrune::client::testing::kDevAPIKey;
using nlohmann::json;

// One "serve" process, with /run and /etc/kestrune of its own, ended by its PID.
class ServeProcess {
 public:
  ServeProcess(const std::string& config, const std::string& path)
      : pid_(kestrune::utils::SpawnWithPrivateState({KESTRUNE_AGENT_BINARY, "serve", "--config", config},
                                                    {"PATH=" + path, "TZ=UTC"})) {}
  ~ServeProcess() {
    // A pid of 0 or -1 must not reach kill, which would then signal this test's own process group
    // or every process it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Blocking here until the agent has exited means it no longer writes to its log when the
    // fixture's directory goes.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Signal 0 delivers nothing and just probes whether the pid exists.
  bool Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

 private:
  pid_t pid_ = -1;
};

class ServeAgentE2E : public kestrune::client::testing::DevServerSuite {
 protected:
  void SetUp() override {
    DevServerSuite::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked again
    // before server_ is used below.
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "serve needs root";
    // apt answers at once: no index refresh, nothing to upgrade; two packages installed.
    dir_.Write("bin/apt", "#!/bin/sh\nexit 0\n");
    // The doubled backslashes leave \n in the script, where the shell's printf turns it into line
    // ends: one "name version" line per package.
    dir_.Write("bin/dpkg-query", "#!/bin/sh\nprintf 'bash 5.2.15-2\\nlibc6 2.36-9\\n'\n");
    ::chmod(dir_.File("bin/apt").c_str(), 0755);
    ::chmod(dir_.File("bin/dpkg-query").c_str(), 0755);
    dir_.Write("config.yml", "kestrune_server: " + server_->URL() + "\ncredentials_file: " +
                                 dir_.File("credentials.yml") + "\nlog_file: " + dir_.File("agent.log") + "\n");
    dir_.Write("credentials.yml", std::string("api_id: ") + kDevAPIID + "\napi_key: " + kDevAPIKey + "\n");
  }

  // Finds the message in quoted form, or bare when followed by a space. The lines are returned as
  // copies because the log text they point into is local.
  std::vector<std::string> logLines(std::string_view message) const {
    std::vector<std::string> lines;
    const std::string needle = "msg=\"" + std::string(message) + "\"";
    const std::string log = dir_.Read("agent.log");
    (void)kestrune::utils::ForEachTrimmedLine(log, [&](std::string_view line) {
      if (line.find(needle) != std::string_view::npos ||
          line.find("msg=" + std::string(message) + " ") != std::string_view::npos) {
        lines.emplace_back(line);
      }
      return true;
    });
    return lines;
  }
  // Polls by rereading the whole log, and succeeds on count or more lines, so callers that need an
  // exact number check it separately.
  bool waitLog(std::string_view message, std::size_t count, std::chrono::milliseconds timeout = 15s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (logLines(message).size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Counts the report uploads the server has recorded. A failed query gives 0, which waitReports
  // treats as "not yet" and tries again.
  std::size_t reports() {
    auto text = server_->Requests();
    if (!text.Ok()) return 0;
    std::size_t n = 0;
    for (const auto& request : json::parse(text.Value())) n += request["path"] == "/api/v1/hosts/update";
    return n;
  }
  bool waitReports(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (reports() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Outlives the ServeProcess, which is a local of the test body and so is destroyed before the
  // fixture's members.
  kestrune::utils::TempDir dir_;
};

TEST_F(ServeAgentE2E, StartsReportsOnDemandAndReconnects) {
  ServeProcess agent(dir_.File("config.yml"), dir_.File("bin") + ":/usr/bin:/bin:/usr/sbin:/sbin");
  ASSERT_TRUE(server_->WaitWS(R"({"open": 1})", 20).Ok()) << dir_.Read("agent.log");
  // The server lists the connection before its upgrade answer goes out, so the agent's line
  // may come a little later.
  ASSERT_TRUE(waitLog("WebSocket connected", 1)) << dir_.Read("agent.log");
  EXPECT_EQ(reports(), 1u);  // the initial report

  // Start-up order, each line once.
  const std::vector<std::string> order = {"🚀 Agent starting up, notifying server...",
                                          "✅ Startup notification sent to server",
                                          "Sending initial report on startup...",
                                          "Report sent successfully",
                                          "✅ Initial report sent successfully",
                                          "Establishing WebSocket connection...",
                                          "WebSocket connected"};
  const std::string log = dir_.Read("agent.log");
  std::size_t at = 0;
  for (const auto& message : order) {
    SCOPED_TRACE(message);
    const auto found = log.find("msg=\"" + message + "\"", at);
    ASSERT_NE(found, std::string::npos) << log;
    at = found;
  }
  EXPECT_NE(log.find("url=\"ws://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1/agents/ws\""),
            std::string::npos);

  ASSERT_EQ(server_->PushWSText(R"({"type":"report_now"})").Value(), 1);
  ASSERT_TRUE(waitReports(2));
  EXPECT_EQ(logLines("report_now received").size(), 1u);

  ASSERT_EQ(server_->PushWSText(R"({"type":"settings_update","update_interval":1})").Value(), 1);
  ASSERT_TRUE(waitLog("interval updated, no report sent", 1));
  EXPECT_NE(logLines("interval updated, no report sent")[0].find("new_interval=1"), std::string::npos);
  EXPECT_EQ(reports(), 2u);  // no report for the new interval

  // Two drops: the waits before reconnecting are drawn from [0, 1 s], then [0, 2 s], and each
  // is logged before it is waited.
  const std::vector<std::string> bounds = {"bound_ms=1000", "bound_ms=2000"};
  for (std::size_t drop = 0; drop < bounds.size(); ++drop) {
    SCOPED_TRACE(drop);
    const double dropped = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_EQ(server_->DropWS("close").Value(), 1);
    ASSERT_TRUE(server_->WaitWS(json{{"open", 1}, {"connections", drop + 2}}.dump(), 10).Ok())
        << dir_.Read("agent.log");
    auto state = server_->WSState();
    ASSERT_TRUE(state.Ok());
    const double opened = json::parse(state.Value())["connections"][drop + 1]["opened"].get<double>();
    ASSERT_TRUE(waitLog("Reconnect wait chosen", drop + 1));
    const std::string chosen = logLines("Reconnect wait chosen")[drop];
    EXPECT_NE(chosen.find(bounds[drop]), std::string::npos) << chosen;
    const auto waitAt = chosen.find("wait_ms=");
    ASSERT_NE(waitAt, std::string::npos) << chosen;
    const double wait = std::stod(chosen.substr(waitAt + 8)) / 1000;
    EXPECT_LE(wait, drop == 0 ? 1.0 : 2.0);
    EXPECT_GE(opened - dropped, wait - 0.05);
    // Wide enough for a loaded two-core machine.
    EXPECT_LT(opened - dropped, wait + 0.9);
  }
  const auto failed = logLines("ws disconnected; retrying");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].find("error=\"websocket: close 1001"), std::string::npos) << failed[0];
  // As at the start, the server lists the last connection before the agent logs it.
  ASSERT_TRUE(waitLog("WebSocket connected", 3)) << dir_.Read("agent.log");
  EXPECT_EQ(logLines("WebSocket connected").size(), 3u);
  EXPECT_TRUE(agent.Running());
}

TEST_F(ServeAgentE2E, MissingCredentialsEndServe) {
  ::unlink(dir_.File("credentials.yml").c_str());
  // Run through the shell and waited for, as runService returns the credentials error before it
  // contacts the server or starts a thread.
  const std::string command =
      std::string(KESTRUNE_AGENT_BINARY) + " serve --config " + dir_.File("config.yml") + " 2>" + dir_.File("stderr");
  const int status = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // rfind from position 0 is a prefix test, so more text may follow the first line.
  EXPECT_EQ(dir_.Read("stderr").rfind("Error: credentials file not found at " + dir_.File("credentials.yml") + "\n", 0),
            0u)
      << dir_.Read("stderr");
}

}  // namespace
