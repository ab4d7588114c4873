// "config set-api", "ping" and "config show" of the real executable against the development
// server over HTTP and HTTPS.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/client/testing/devserver_suite.h"
#include "internal/utils/testing/testing.h"

namespace {

#if defined(__x86_64__)
// The library file that the last test hides from the agent. The path depends on the architecture,
// and that test is skipped where the file does not exist.
constexpr const char* kLibcurl = "/usr/lib/x86_64-linux-gnu/libcurl.so.4";
#elif defined(__arm__)
constexpr const char* kLibcurl = "/usr/lib/arm-linux-gnueabihf/libcurl.so.4";
#elif defined(__aarch64__)
constexpr const char* kLibcurl = "/usr/lib/aarch64-linux-gnu/libcurl.so.4";
#else
constexpr const char* kLibcurl = "/usr/lib/i386-linux-gnu/libcurl.so.4";
#endif

using kestrune::client::testing::DevServer;
using kestrune::client::testing::kDevAPIID;
using kestrune::client::testing::kDevAPIKey;

// Runs the agent as a separate process and judges it by its exit status, its output, its files and
// the requests the servers recorded.
class ConnectivityE2E : public kestrune::client::testing::DevServerPairSuite {
 protected:
  void SetUp() override {
    // Asked before the base SetUp, so a run without root skips without preparing the servers.
    if (::geteuid() != 0) GTEST_SKIP() << "set-api and ping need root";
    DevServerPairSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Only the paths: set-api writes the server URL and credentials itself.
    dir_.Write("config.yml", "credentials_file: " + dir_.File("credentials.yml") +
                                 "\nlog_file: " + dir_.File("logs/agent.log") + "\n");
  }

  struct Run {
    int exitStatus;
    std::string out;
    std::string err;
  };
  Run agent(const std::string& args) {
    // The shell splits this string, so args must be plain words separated by spaces. Each run
    // overwrites the two output files, which is why Run keeps copies of their text.
    const std::string command = std::string(KESTRUNE_AGENT_BINARY) + " " + args + " --config " +
                                dir_.File("config.yml") + " >" + dir_.File("stdout") + " 2>" + dir_.File("stderr");
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code: an exit with 1 arrives as 256 on Linux
    // and has to be unpacked. -1 stands for anything but a normal exit.
    return Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, dir_.Read("stdout"), dir_.Read("stderr")};
  }
  // Call this after set-api, which writes the full config. The file from SetUp lacks the setting,
  // and replace throws when find returns npos.
  void setSkipVerify() {
    std::string config = dir_.Read("config.yml");
    // 22 is the length of "skip_ssl_verify: false".
    config.replace(config.find("skip_ssl_verify: false"), 22, "skip_ssl_verify: true");
    dir_.Write("config.yml", config);
  }
  // Lists the requested paths in the order the server reports them, so a test can check both their
  // number and their spelling.
  static std::vector<std::string> paths(DevServer& server) {
    std::vector<std::string> seen;
    for (const auto& request : nlohmann::json::parse(server.Requests().Value())) seen.push_back(request["path"]);
    return seen;
  }

  kestrune::utils::TempDir dir_;
};

constexpr const char* kPingOK = "✅ API credentials are valid\n✅ Connectivity test successful\n";

TEST_F(ConnectivityE2E, SetAPIThenPingThenShowOverHTTP) {
  const auto set =
      agent(std::string("config set-api ") + kDevAPIID + " " + kDevAPIKey + " " + http_->URL() + " --log-level DEBUG");
  EXPECT_EQ(set.exitStatus, 0) << set.err;
  // set-api reports its progress to the log and leaves standard output empty.
  EXPECT_EQ(set.out, "");
  // The level given on the command line is what the saved file holds.
  EXPECT_NE(dir_.Read("config.yml").find("log_level: DEBUG\n"), std::string::npos) << dir_.Read("config.yml");
  EXPECT_NE(dir_.Read("logs/agent.log").find("msg=\"✅ API credentials are valid\""), std::string::npos);

  const auto ping = agent("ping");
  EXPECT_EQ(ping.exitStatus, 0) << ping.err;
  EXPECT_EQ(ping.out, kPingOK);

  const auto show = agent("config show");
  EXPECT_EQ(show.exitStatus, 0) << show.err;
  EXPECT_NE(show.out.find("  Server: " + http_->URL() + "\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("  API ID: " + std::string(kDevAPIID) + "\n  API Key: Set ✅\n"), std::string::npos);
  EXPECT_EQ(show.out.find(kDevAPIKey), std::string::npos);
  // The log was written at DEBUG level, so the key must be missing from the most detailed messages
  // too.
  EXPECT_EQ(dir_.Read("logs/agent.log").find(kDevAPIKey), std::string::npos);
  // One request comes from set-api and one from ping; "config show" sends none.
  EXPECT_EQ(paths(*http_), (std::vector<std::string>{"/api/v1/hosts/ping", "/api/v1/hosts/ping"}));
}

TEST_F(ConnectivityE2E, HTTPSWithASelfSignedCertificate) {
  // Verification on: the certificate is not trusted, so no attempt gets an answer.
  const auto set = agent(std::string("config set-api ") + kDevAPIID + " " + kDevAPIKey + " " + https_->URL());
  EXPECT_EQ(set.exitStatus, 1);
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(set.err.rfind("Error: connectivity test failed: ping request failed: ", 0), 0u) << set.err;
  // The TLS handshake fails before a request is sent, so the server has none to record.
  EXPECT_TRUE(paths(*https_).empty());

  // The failed set-api has still saved the URL and credentials, so changing this one setting is
  // enough for ping to succeed.
  setSkipVerify();
  const auto ping = agent("ping");
  EXPECT_EQ(ping.exitStatus, 0) << ping.err;
  EXPECT_EQ(ping.out, kPingOK);
  EXPECT_NE(dir_.Read("logs/agent.log").find("SSL certificate verification is disabled (skip_ssl_verify=true)"),
            std::string::npos);
}

TEST_F(ConnectivityE2E, BadCredentialsAndADoubleSlash) {
  const auto set = agent(std::string("config set-api ") + kDevAPIID + " wrong-key " + http_->URL() + "/");
  EXPECT_EQ(set.exitStatus, 1);
  // The wrong key decides the answer here, although the path has a double slash as well: with a
  // valid key, the same kind of URL gets status 404.
  EXPECT_EQ(set.err.rfind("Error: connectivity test failed: ping request failed with status 401: "
                          "{\"error\": \"Invalid API credentials\"}\n",
                          0),
            0u)
      << set.err;
  // Both files were saved before the test, and the URL is kept as typed.
  EXPECT_NE(dir_.Read("config.yml").find("kestrune_server: " + http_->URL() + "/\n"), std::string::npos);
  EXPECT_NE(dir_.Read("credentials.yml").find("api_key: wrong-key"), std::string::npos);
  // The client appends its path to the URL as typed, which gives the double slash. The single
  // entry shows that a refusal is not retried, unlike a failed connection.
  EXPECT_EQ(paths(*http_), (std::vector<std::string>{"//api/v1/hosts/ping"}));
}

TEST_F(ConnectivityE2E, RetriesAgainstARefusingPort) {
  const std::string url = "http://127.0.0.1:" + std::to_string(kestrune::client::testing::UnusedPort());
  // The steady clock is not moved by changes to the system time, which could upset the bounds
  // below.
  const auto start = std::chrono::steady_clock::now();
  const auto set = agent(std::string("config set-api ") + kDevAPIID + " " + kDevAPIKey + " " + url);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(set.exitStatus, 1);
  EXPECT_EQ(set.err.rfind("Error: connectivity test failed: ping request failed: ", 0), 0u) << set.err;
  // Three waits of 2 seconds between four attempts; loose bounds for a busy machine.
  EXPECT_GE(seconds, 5.5);
  EXPECT_LT(seconds, 30);
  const std::string log = dir_.Read("logs/agent.log");
  // The closing quote belongs to the search text, so "Attempt 1" cannot be satisfied by a number
  // such as 10.
  for (const char* attempt : {", Attempt 1\"", ", Attempt 2\"", ", Attempt 3\"", ", Attempt 4\""}) {
    EXPECT_NE(log.find(attempt), std::string::npos) << attempt;
  }
}

// Without libcurl the local commands still work and the others say what is missing.
TEST_F(ConnectivityE2E, LibcurlIsNeededOnlyToTalkToTheServer) {
  // Tries the namespace call with a harmless command first, as containers often forbid it even to
  // root.
  if (std::system("unshare --mount --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no private mount namespaces here";
  }
  char resolved[PATH_MAX];
  // The library name is commonly a symbolic link, so the mount is placed on the real file behind
  // it.
  if (::realpath(kLibcurl, resolved) == nullptr) GTEST_SKIP() << "no libcurl";
  // Has to run while libcurl is still visible: the hidden runs below need the saved URL and
  // credentials.
  ASSERT_EQ(agent(std::string("config set-api ") + kDevAPIID + " " + kDevAPIKey + " " + http_->URL()).exitStatus, 0);
  dir_.Write("empty", "");
  const auto hidden = [&](const std::string& args) {
    // The empty file covers libcurl in a private mount namespace, so other processes keep theirs
    // and the mount disappears with the command. The && keeps the agent from running if the mount
    // fails, and exec makes its exit status the one returned.
    const std::string command = "unshare --mount --propagation private sh -c 'mount --bind " + dir_.File("empty") +
                                " " + resolved + " && exec " + KESTRUNE_AGENT_BINARY + " " + args + " --config " +
                                dir_.File("config.yml") + "' >" + dir_.File("stdout") + " 2>" + dir_.File("stderr");
    const int status = std::system(command.c_str());
    return Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, dir_.Read("stdout"), dir_.Read("stderr")};
  };
  // Success shows that libcurl is loaded on demand; if it were linked in, the empty file would
  // stop the program from starting.
  const auto show = hidden("config show");
  EXPECT_EQ(show.exitStatus, 0) << show.err;
  const auto ping = hidden("ping");
  EXPECT_EQ(ping.exitStatus, 1);
  // The comparison ends before the loader's own explanation, whose wording can vary.
  EXPECT_EQ(ping.err.rfind("Error: connectivity test failed: ping request failed: POST \"" + http_->URL() +
                               "/api/v1/hosts/ping\": cannot load libcurl.so.4: ",
                           0),
            0u)
      << ping.err;
}

}  // namespace
