// "config set-api" and "ping" against the development server on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/kestrune-agent/commands/config.h"
#include "cmd/kestrune-agent/commands/connectivity.h"
#include "cmd/kestrune-agent/commands/diagnostics.h"
#include "internal/client/testing/devserver_suite.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::commands {
namespace {

namespace fs = std::filesystem;
using client::testing::kDevAPIID;
using client::testing::kDevAPIKey;

std::string readFile(const std::string& file) { return utils::ReadText(file); }

// SetUp points every path the commands use into the temp directory, so the tests leave nothing
// elsewhere. globals_ is built from logger_, manager_ and checks_, and members are initialised in
// declaration order, so it has to stay below them.
class ConnectivityCommands : public client::testing::DevServerSuite {
 protected:
  void SetUp() override {
    DevServerSuite::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    manager_.SetConfigFile(path("config.yml"));
    manager_.UpdateConfig([&](models::Config& c) {
      c.CredentialsFile = path("credentials.yml");
      c.LogFile = path("logs/agent.log");
      c.LogLevel = "debug";
    });
  }
  std::string path(const std::string& name) const { return dir_.File(name); }

  // Matches one level exactly and keeps the logged order, so a test can compare a whole sequence
  // of messages.
  std::vector<std::string> messages(utils::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : logger_.Entries()) {
      if (e.EntryLevel == level) out.push_back(e.Message);
    }
    return out;
  }

  utils::TempDir dir_;
  config::Manager manager_;
  utils::CaptureLogger logger_;
  update::BackgroundChecks checks_;
  Globals globals_{logger_.Get(), manager_, system::SystemMachine(), checks_};
};

// Runs the whole path against a live server: save both files, test the connection, then ping again
// from what was saved.
TEST_F(ConnectivityCommands, SetAPISavesThenTestsTheConnection) {
  const utils::Status set = configureCreds(globals_, kDevAPIID, kDevAPIKey, server_->URL());
  ASSERT_TRUE(set.Ok()) << set.Err().Message();
  // Comparing the complete list also fixes the order: both files are reported as saved before the
  // connection test begins.
  EXPECT_EQ(messages(utils::Level::Info),
            (std::vector<std::string>{"Setting up credentials...", "Configuration saved successfully", "Config saved",
                                      "Credentials saved", "Testing connection...", "✅ Connectivity test successful",
                                      "✅ API credentials are valid"}));
  EXPECT_EQ(utils::CaptureLogger::FieldOf(*logger_.Find("Config saved"), "path"), path("config.yml"));
  EXPECT_EQ(utils::CaptureLogger::FieldOf(*logger_.Find("Credentials saved"), "path"), path("credentials.yml"));
  // The level given on the command line (here set in memory) is what gets saved.
  const std::string savedConfig = readFile(path("config.yml"));
  EXPECT_NE(savedConfig.find("kestrune_server: " + server_->URL()), std::string::npos) << savedConfig;
  EXPECT_NE(savedConfig.find("log_level: debug"), std::string::npos) << savedConfig;
  struct stat info {};
  ASSERT_EQ(::stat(path("credentials.yml").c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions; 0600 lets only the owner read and
  // write the key.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The key must not show up at any level, neither in a message nor in the text of a field.
  for (const auto& e : logger_.Entries()) {
    EXPECT_EQ(e.Message.find(kDevAPIKey), std::string::npos);
    for (const auto& f : e.EntryFields) EXPECT_EQ(utils::FieldText(f.Value).find(kDevAPIKey), std::string::npos);
  }

  std::ostringstream out;
  // runPing loads the credentials again through the manager, so its success also shows that the
  // saved file can be read back.
  const utils::Status pinged = runPing(globals_, out);
  ASSERT_TRUE(pinged.Ok()) << pinged.Err().Message();
  EXPECT_EQ(out.str(), "✅ API credentials are valid\n✅ Connectivity test successful\n");
}

// A refusal by the server is returned as an error, but it comes after saving, so the files keep
// what was typed.
TEST_F(ConnectivityCommands, SetAPIKeepsFilesWhenTheServerRefuses) {
  struct Case {
    const char* name;
    std::string id, url;
    std::string wantError;
  };
  // Both inputs pass the checks made before saving, so their errors come from the ping: 401 for
  // the padded ID, 404 for the URL with the extra slash.
  const std::vector<Case> cases = {
      {"id with spaces is stored as typed", std::string(" ") + kDevAPIID + " ", server_->URL(),
       R"(connectivity test failed: ping request failed with status 401: {"error": "Invalid API credentials"})"},
      {"trailing slash is stored unchanged", kDevAPIID, server_->URL() + "/",
       R"(connectivity test failed: ping request failed with status 404: {"error": "Not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const utils::Status set = configureCreds(globals_, c.id, kDevAPIKey, c.url);
    ASSERT_FALSE(set.Ok());
    EXPECT_EQ(set.Err().Message(), c.wantError);
    const utils::Entry* failed = nullptr;  // this case's entry: the last one
    // logger_ gathers entries across the cases, so the loop runs to the end without a break; in
    // the second case the first match would belong to the first.
    for (const auto& e : logger_.Entries()) {
      if (e.Message == "Connection test failed") failed = &e;
    }
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->EntryLevel, utils::Level::Error);
    EXPECT_EQ(utils::CaptureLogger::FieldOf(*failed, "error"), c.wantError);
    // A new manager holds no credentials in memory, so what it returns must have come from the
    // file.
    config::Manager reread;
    reread.UpdateConfig([&](models::Config& config) { config.CredentialsFile = path("credentials.yml"); });
    ASSERT_TRUE(reread.LoadCredentials().Ok());
    // Compared with the spaces still around the ID: the blank check must not trim what is stored.
    EXPECT_EQ(reread.GetCredentials()->APIID, c.id);
    EXPECT_NE(readFile(path("config.yml")).find(c.url), std::string::npos);
  }
}

// Takes the real retry waits (three of 2 seconds).
TEST_F(ConnectivityCommands, PingOfUnreachableServerNestsTheTransportError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(client::testing::UnusedPort());
  manager_.UpdateConfig([&](models::Config& c) { c.KestruneServer = url; });
  // Saved directly, because configureCreds would run a connection test of its own and add to the
  // warnings counted below.
  ASSERT_TRUE(manager_.SaveCredentials(kDevAPIID, kDevAPIKey).Ok());
  std::ostringstream out;
  const utils::Status pinged = runPing(globals_, out);
  ASSERT_FALSE(pinged.Ok());
  // Only the beginning is compared, since the rest is the transport's own wording.
  EXPECT_TRUE(pinged.Err().Message().starts_with("connectivity test failed: ping request failed: POST \"" + url))
      << pinged.Err().Message();
  // runPing prints only after pingServer has succeeded, so a failure leaves the stream empty.
  EXPECT_EQ(out.str(), "");
  // Three waits separate four attempts, which agrees with the four warnings.
  EXPECT_EQ(messages(utils::Level::Warn).size(), 4u);
}

// Collects log lines in memory. The mutex is needed because the diagnostics thread and the test
// thread can both log through the shared logger.
class RecordingWriter : public utils::LogWriter {
 public:
  utils::Status Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string text;
    for (const auto& line : lines_) text += line;
    return text;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The diagnostics' API test is quiet, but what another task logs meanwhile on the shared
// logger still reaches its output.
TEST_F(ConnectivityCommands, DiagnosticsLeavesTheSharedLoggerToOthers) {
  manager_.UpdateConfig([&](models::Config& c) { c.KestruneServer = server_->URL(); });
  ASSERT_TRUE(manager_.SaveCredentials(kDevAPIID, kDevAPIKey).Ok());
  // Holding one ping back for half a second opens a window in which the test can log while the
  // ping is still running.
  ASSERT_TRUE(server_->SetFault(R"({"delay":0.5,"count":1,"path":"hosts/ping"})").Ok());
  utils::Logger shared;
  // At debug level the low-level lines are not filtered out before the writer, so a ping line sent
  // to this logger could be seen below.
  shared.SetLevel(utils::Level::Debug);
  auto writer = std::make_shared<RecordingWriter>();
  shared.SetOutput(writer);
  update::BackgroundChecks checks;
  Globals globals{shared, manager_, system::SystemMachine(), checks};
  std::ostringstream out;
  std::thread diagnostics([&] { (void)showDiagnostics(globals, out); });
  // Waits until the server has seen the ping, so the message below falls into its run. The sleeps
  // add up to at most 1000 × 5 ms = 5 s, after which the test goes on regardless.
  for (int i = 0; i < 1000; ++i) {
    auto seen = server_->Requests();
    if (seen.Ok() && seen.Value().find("/hosts/ping") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  shared.Info("Another task is working");
  // out has no lock of its own and belongs to the thread until it ends, so it may be read only
  // after the join.
  diagnostics.join();
  const std::string logged = writer->Text();
  EXPECT_NE(logged.find("Another task is working"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Sending ping request to server"), std::string::npos) << logged;
  EXPECT_NE(out.str().find("API is reachable and credentials are valid"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace kestrune::commands
