// The report run on fixture hosts, sent to the development server on loopback.

#include "cmd/kestrune-agent/commands/report.h"

#include "cmd/kestrune-agent/commands/diagnostics.h"
#include "internal/client/versions.h"
#include "internal/utils/rotating_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/client/testing/devserver_suite.h"
#include "internal/system/testing/testing.h"
#include "internal/utils/testing/testing.h"
#include "internal/version/version.h"

namespace kestrune::commands {
namespace {

namespace fs = std::filesystem;

// Fixture and tests register dpkg-query answers under this same argument text. The "\n" is a real
// newline by the time it reaches the command line, not a backslash and an n.
constexpr const char* kDpkgFormat = "${Package} ${Version}\n";

// Runs sendReport and showDiagnostics against a fake host: files under a temporary root, canned
// kernel results and canned program output. Only the development server is real, so tests judge a
// report by the bytes it received.
class ReportTest : public client::testing::DevServerSuite {
 protected:
  void SetUp() override {
    DevServerSuite::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the lines below would go on to use server_ regardless.
    if (IsSkipped() || HasFatalFailure()) return;
    writeDebianHost();
    config_.UpdateConfig([&](models::Config& c) {
      c.KestruneServer = server_->URL();
      c.CredentialsFile = "/agent/credentials.yml";
      c.LogFile = "/agent/agent.log";
    });
    // The path is set but the configuration is never saved, which is why the diagnostics test
    // expects "Config file not found". Credentials are written in the next step and do exist.
    config_.SetConfigFile("/agent/config.yml");
    ASSERT_TRUE(config_.SaveCredentials(client::testing::kDevAPIID, client::testing::kDevAPIKey).Ok());
  }
  void write(const std::string& hostPath, const std::string& text) { root_.Write(hostPath, text); }

  // A small Debian 12 host: files for the facts, the kernel calls, and apt's answers.
  void writeDebianHost() {
    write("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nID=debian\n");
    write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    // 90061.50 seconds is 86400 + 3600 + 60 + 1.5, one unit of each kind, so the report must read
    // "1 days, 1 hours, 1 minutes".
    write("/proc/uptime", "90061.50 1000.00\n");
    write("/proc/loadavg", "0.50 0.25 1.00 1/100 1234\n");
    // Two processor blocks give a core count of 2. The ampersand in the model name is there to
    // exercise the escaping of the JSON body.
    write("/proc/cpuinfo",
          "processor\t: 0\nmodel name\t: Test CPU & Co\n\nprocessor\t: 1\nmodel name\t: Test CPU & Co\n");
    // 4194304 kB / 1048576 is 4 and 1048576 kB / 1048576 is 1, so memory and swap come out as
    // whole numbers of GiB.
    write("/proc/meminfo", "MemTotal:        4194304 kB\nSwapTotal:       1048576 kB\n");
    write("/proc/filesystems", "nodev\tproc\n\text4\n");
    write("/proc/1/mountinfo", "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");
    // The kernel prints route addresses as hexadecimal in host byte order: 0102A8C0 read from its
    // last byte is C0.A8.02.01, or 192.168.2.1. Destination and mask of zero make this the default
    // route.
    write("/proc/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    write("/etc/resolv.conf", "nameserver 192.168.2.1\n");
    write("/etc/apt/sources.list", "deb http://deb.debian.org/debian bookworm main\n");

    kernel_.SetUname({"report-host", "6.1.0-18-amd64", "x86_64"});
    kernel_.SetHostname("report-host");
    kernel_.SetStatfs("/", {4096, 1000000, 500000, 400000});
    kernel_.SetInterfaces({{"lo", 0x9}, {"eth0", 0x1043}});
    kernel_.SetAddresses("eth0", {{{192, 168, 2, 10}, 24}});

    runner_.AddProgram("apt");
    runner_.Answer({"apt", "update", "-qq"}, "");
    runner_.Answer({"dpkg-query", "-W", "-f", kDpkgFormat},
                   "bash 5.2.15-2+b2\nopenssl 3.0.11-1~deb12u2\nzlib1g 1:1.2.13.dfsg-1\n");
    // The simulated upgrade names the installed version in square brackets and the candidate in
    // parentheses, followed by its origin. The "stable-security" origin goes with the
    // isSecurityUpdate flag expected for openssl.
    runner_.Answer({"apt", "-s", "-o", "Debug::NoLocking=1", "upgrade"},
                   "Inst openssl [3.0.11-1~deb12u2] (3.0.13-1~deb12u1 Debian-Security:12/stable-security [amd64])\n");
  }

  // Globals is built anew for each run from the fixture's members, so changes a test makes to the
  // configuration, host or runner beforehand take effect. Tests that expect retries pass their own
  // options.
  utils::Status run(const client::Options& options = {}) {
    Globals globals{logger_.Get(), config_, machine_, checks_};
    return sendReport(globals, options, update::Options{});
  }

  // The bodies of the reports the server received.
  std::vector<nlohmann::json> receivedReports() {
    // The server's record is itself JSON, with each request body held as a string, so a body needs
    // a second parse. Raw texts are appended to rawBodies_ at every call and never cleared; a test
    // that calls this once finds the first report at index 0.
    std::vector<nlohmann::json> reports;
    auto requests = server_->Requests();
    EXPECT_TRUE(requests.Ok());
    for (const auto& request : nlohmann::json::parse(requests.Value())) {
      if (request["path"] == "/api/v1/hosts/update") {
        reports.push_back(nlohmann::json::parse(request["body"].get<std::string>()));
        rawBodies_.push_back(request["body"].get<std::string>());
      }
    }
    return reports;
  }

 public:
  // These members are public because the arrange functions of the failure rows are lambdas outside
  // the class and change them directly. Declaration order matters: host_ is built from root_ and
  // runner_, machine_ from host_ and kernel_, config_ from host_. With checks_ last, it is
  // destroyed first, while everything declared above it still exists.
  utils::TempDir root_;
  utils::FakeRunner runner_;
  system::FakeKernel kernel_;
  utils::Host host_{root_.Root(), runner_};
  system::Machine machine_ = system::TestMachine(host_, kernel_, "/usr/bin/kestrune-agent");
  utils::CaptureLogger logger_;
  config::Manager config_{host_};
  std::vector<std::string> rawBodies_;
  // The later version checks of the reports, ended with the test.
  update::BackgroundChecks checks_;
};

TEST_F(ReportTest, SendsEveryFactInOrder) {
  ASSERT_TRUE(run().Ok());
  const auto reports = receivedReports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string& body = rawBodies_.front();

  // Keys in declaration order; no installed kernel was found, so that key is left out.
  std::vector<std::string> keys;
  // The plain json type sorts its keys, so the order on the wire can only be checked with
  // ordered_json on the raw text.
  const auto ordered = nlohmann::ordered_json::parse(body);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"packages",      "repositories",  "osType",
                                            "osVersion",     "hostname",      "ip",
                                            "architecture",  "agentVersion",  "machineId",
                                            "kernelVersion", "selinuxStatus", "systemUptime",
                                            "loadAverage",   "cpuModel",      "cpuCores",
                                            "ramInstalled",  "swapSize",      "diskDetails",
                                            "gatewayIp",     "dnsServers",    "networkInterfaces",
                                            "executionTime", "needsReboot",   "rebootReason"}));

  const auto& report = reports.front();
  EXPECT_EQ(report["osType"], "Debian GNU/Linux");
  EXPECT_EQ(report["osVersion"], "12 (bookworm)");
  EXPECT_EQ(report["hostname"], "report-host");
  EXPECT_EQ(report["ip"], "192.168.2.10");
  EXPECT_EQ(report["agentVersion"], "1.3.6");
  EXPECT_EQ(report["kernelVersion"], "6.1.0-18-amd64");
  EXPECT_EQ(report["systemUptime"], "1 days, 1 hours, 1 minutes");
  EXPECT_EQ(report["loadAverage"], nlohmann::json::parse("[0.5,0.25,1]"));
  EXPECT_EQ(report["cpuModel"], "Test CPU & Co");
  EXPECT_EQ(report["cpuCores"], 2);
  // Searching the raw text also pins the number format: a body with 4.0 would equal 4 after
  // parsing but fails here.
  EXPECT_NE(body.find("\"ramInstalled\":4,\"swapSize\":1,"), std::string::npos) << body;
  EXPECT_NE(body.find("Test CPU \\u0026 Co"), std::string::npos);
  EXPECT_EQ(report["gatewayIp"], "192.168.2.1");
  EXPECT_EQ(report["dnsServers"], nlohmann::json::parse("[\"192.168.2.1\"]"));
  EXPECT_EQ(report["needsReboot"], false);
  EXPECT_EQ(report["rebootReason"], "No reboot required");
  EXPECT_GT(report["executionTime"].get<double>(), 0);

  // Upgradable first, then installed-only by name; no "availableVersion" without an update.
  EXPECT_EQ(report["packages"], nlohmann::json::parse(R"([
    {"name":"openssl","currentVersion":"3.0.11-1~deb12u2","availableVersion":"3.0.13-1~deb12u1","needsUpdate":true,"isSecurityUpdate":true},
    {"name":"bash","currentVersion":"5.2.15-2+b2","needsUpdate":false,"isSecurityUpdate":false},
    {"name":"zlib1g","currentVersion":"1:1.2.13.dfsg-1","needsUpdate":false,"isSecurityUpdate":false}])"));
  ASSERT_EQ(report["repositories"].size(), 1u);
  EXPECT_EQ(report["repositories"][0]["url"], "http://deb.debian.org/debian");

  // Three packages are installed and one of them is also upgradable. A count of 3 shows that
  // openssl is merged into one entry and not counted twice.
  const auto* found = logger_.Find("Found packages");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(utils::CaptureLogger::FieldOf(*found, "count"), "3");
  const auto* summary = logger_.Find("Package summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(utils::CaptureLogger::FieldOf(*summary, "security_updates"), "1");
  const auto* processed = logger_.Find("Processed packages");
  ASSERT_NE(processed, nullptr);
  EXPECT_EQ(utils::CaptureLogger::FieldOf(*processed, "count"), "3");

  // The key reaches the server only in its header, never the body or the log.
  EXPECT_EQ(body.find(client::testing::kDevAPIKey), std::string::npos);
  // Both the messages and the text of each field are searched, since a key could end up in the log
  // through either.
  for (const auto& entry : logger_.Entries()) {
    EXPECT_EQ(entry.Message.find(client::testing::kDevAPIKey), std::string::npos);
    for (const auto& field : entry.EntryFields) {
      EXPECT_EQ(utils::FieldText(field.Value).find(client::testing::kDevAPIKey), std::string::npos) << field.Key;
    }
  }
}

// The package tools run beside the other facts, yet their lines come where the package step is.
TEST_F(ReportTest, LogsTheStepsInOrder) {
  ASSERT_TRUE(run().Ok());
  const std::vector<std::string> steps = {"Detecting operating system...",
                                          "Detected OS",
                                          "Collecting system information...",
                                          "Collecting hardware information...",
                                          "Collecting network information...",
                                          "Checking reboot status...",
                                          "Reboot status check completed",
                                          "Collecting package information...",
                                          "Updating package lists",
                                          "Getting installed packages...",
                                          "Getting upgradable packages...",
                                          "Found packages",
                                          "Collecting repository information...",
                                          "Found repositories",
                                          "Report sent successfully"};
  // Entries that are not in the list are skipped, while the listed ones keep their logged order
  // and repeats. A step that is missing, logged twice or out of place therefore makes the
  // comparison fail.
  std::vector<std::string> logged;
  for (const auto& entry : logger_.Entries()) {
    if (std::find(steps.begin(), steps.end(), entry.Message) != steps.end()) logged.push_back(entry.Message);
  }
  EXPECT_EQ(logged, steps);
}

TEST_F(ReportTest, EmptyCollectionsAreSentAsLists) {
  write("/etc/resolv.conf", "# no name servers\n");
  // Registering the same command again replaces the answer given in SetUp. The program still
  // succeeds but prints nothing, which is a host without packages rather than a failed query.
  runner_.Answer({"dpkg-query", "-W", "-f", kDpkgFormat}, "");
  runner_.Answer({"apt", "-s", "-o", "Debug::NoLocking=1", "upgrade"}, "");
  ASSERT_TRUE(run().Ok());
  ASSERT_EQ(receivedReports().size(), 1u);
  // The raw text is matched so that a null or a left-out key cannot pass for an empty list. The
  // opening brace in the pattern also requires packages to be the first key.
  EXPECT_NE(rawBodies_[0].find("{\"packages\":[],\"repositories\":["), std::string::npos) << rawBodies_[0];
  EXPECT_NE(rawBodies_[0].find("\"dnsServers\":[],"), std::string::npos) << rawBodies_[0];
  EXPECT_EQ(utils::CaptureLogger::FieldOf(*logger_.Find("Found packages"), "count"), "0");
}

// The newest installed kernel and the interface list serve both of their users: each query
// runs once per report.
TEST_F(ReportTest, KernelAndInterfaceQueriesRunOncePerReport) {
  runner_.AddProgram("uname");
  runner_.Answer({"uname", "-r"}, "6.1.0-18-amd64\n");
  // rpm exits with status 1, so the installed kernel has to come from the dpkg listing. That gives
  // 6.1.0-20-amd64 against the running 6.1.0-18-amd64, hence the mismatch as the reboot reason.
  runner_.Answer({"rpm", "-q", "kernel", "--last"}, "package kernel is not installed\n", 1);
  runner_.Answer({"dpkg", "-l"}, "ii  linux-image-6.1.0-20-amd64  6.1.85-1  amd64  Linux 6.1\n");
  ASSERT_TRUE(run().Ok());
  const auto reports = receivedReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["installedKernelVersion"], "6.1.0-20-amd64");
  EXPECT_EQ(reports[0]["rebootReason"], "Kernel version mismatch");
  std::map<std::string, int> runs;
  // Calls are counted by the exact program name, so the package listing through dpkg-query does
  // not add to the count for dpkg.
  for (const auto& argv : runner_.Calls()) ++runs[argv.front()];
  EXPECT_EQ(runs["rpm"], 1);
  EXPECT_EQ(runs["dpkg"], 1);
  EXPECT_EQ(kernel_.InterfacesCalls(), 1);
}

TEST_F(ReportTest, RepositoryFailureStillSendsTheReport) {
  // An Alpine host whose repositories path cannot be examined (a file stands where a
  // directory is expected).
  write("/etc/apk", "not a directory");
  // The Debian files and the apt program from SetUp are still in place. The empty repository list
  // below thus also shows that sources.list was not read instead.
  runner_.AddProgram("apk");
  runner_.Answer({"apk", "update", "-q"}, "");
  runner_.Answer({"apk", "list", "--installed"}, "musl-1.2.4-r2 x86_64 {musl} (MIT) [installed]\n");
  runner_.Answer({"apk", "-u", "list"}, "");
  ASSERT_TRUE(run().Ok());
  ASSERT_EQ(receivedReports().size(), 1u);
  EXPECT_NE(rawBodies_[0].find("\"repositories\":[],"), std::string::npos) << rawBodies_[0];
  int warnings = 0;
  // The comparison adds 1 for a match and 0 otherwise; exactly one warning is expected for the one
  // failure.
  for (const auto& entry : logger_.Entries()) warnings += entry.Message == "Failed to get repositories";
  EXPECT_EQ(warnings, 1);
}

// The diagnostics of the same host: every section, and an API test that leaves the log alone.
TEST_F(ReportTest, DiagnosticsReport) {
  // Each pass starts by rewriting the log file, so the line count and the log tail checked at the
  // end do not depend on the pass before.
  for (const bool serverUp : {true, false}) {
    SCOPED_TRACE(serverUp ? "server up" : "server unreachable");
    const std::string url = serverUp ? server_->URL() : "";
    config_.UpdateConfig([&](models::Config& c) { c.KestruneServer = url; });
    write("/agent/agent.log", "one\r\ntwo\n");
    utils::Logger logger;
    // At debug level, lines about request attempts would reach the file if the API test logged
    // them, so their absence means something. The "Log Level: info" expected in the output is not
    // this logger's level.
    logger.SetLevel(utils::Level::Debug);
    utils::RotatingWriterOptions options;
    options.Path = root_.File("agent/agent.log");
    logger.SetOutput(std::make_shared<utils::RotatingWriter>(options));
    Globals globals{logger, config_, machine_, checks_};
    std::ostringstream out;
    ASSERT_TRUE(showDiagnostics(globals, out).Ok());
    // The expected text is a prefix only. In the unreachable case it stops at "ping request
    // failed: ", because the rest is the transport's own error text. The machine ID shows the 32
    // digits of the fixture grouped as 8-4-4-4-12.
    const std::string expected =
        "Kestrune Agent Diagnostics v1.3.6\n\n"
        "System Information:\n"
        "  OS: Debian GNU/Linux 12 (bookworm)\n"
        "  Architecture: " +
        std::string(version::Architecture) +
        "\n"
        "  Kernel: 6.1.0-18-amd64\n"
        "  Hostname: report-host\n"
        "  Machine ID: 01234567-89ab-cdef-0123-456789abcdef\n\n"
        "Agent Information:\n"
        "  Version: 1.3.6\n"
        "  Config File: " +
        config_.GetConfigFile() +
        "\n"
        "  Credentials File: /agent/credentials.yml\n"
        "  Log File: /agent/agent.log\n"
        "  Log Level: info\n"
        "  OpenSSL: " +
        client::OpenSSLVersion() + "\n  libcurl: " + client::CurlVersion() +
        "\n\n"
        "Configuration Status:\n"
        "  ❌ Config file not found (using defaults)\n"
        "  ✅ Credentials file exists\n\n"
        "Network Connectivity & API Credentials:\n"
        "  Server URL: " +
        url + "\n" + (serverUp ? "  ✅ Server is reachable\n" : "  ❌ Server is not reachable\n") +
        "  ⏳ API connectivity test in progress...\r" +
        (serverUp ? "  ✅ API is reachable and credentials are valid\n"
                  : "  ❌ API connectivity not available: connectivity test failed: ping request failed: ");
    EXPECT_EQ(out.str().substr(0, expected.size()), expected);
    // The libraries in use, by their own version texts: libcurl loaded and using OpenSSL.
    EXPECT_EQ(client::OpenSSLVersion().rfind("OpenSSL 3.", 0), 0u) << client::OpenSSLVersion();
    EXPECT_NE(client::CurlVersion().find(" with OpenSSL/3."), std::string::npos) << client::CurlVersion();
    EXPECT_NE(out.str().find("\nLast 10 log entries:\n  one\n  two\n"), std::string::npos) << out.str();
    // The host facts may log; the API test must not.
    std::ifstream log(root_.At("agent/agent.log"));
    std::string line;
    int lines = 0;
    while (std::getline(log, line)) {
      ++lines;
      EXPECT_EQ(line.find("Attempt"), std::string::npos) << line;
    }
    // Two lines were written to the file at the start of the pass and the run adds one more.
    EXPECT_EQ(lines, 3);
  }
}

// One way for a report to fail. The arrange function runs after SetUp, so it damages a host and
// configuration that would otherwise produce a good report.
struct FailureRow {
  const char* name;
  std::function<void(ReportTest&)> arrange;
  std::string error;  // the whole message, or a prefix ending in ": "
  bool sent;          // whether the server received the report
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// messages instead of the bytes of the struct.
void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class ReportFailureTest : public ReportTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(ReportFailureTest, StopsTheRun) {
  const FailureRow& row = GetParam();
  row.arrange(*this);
  client::Options fast;
  // A short wait between retries keeps the rows with a failing server from slowing the test.
  fast.RetryWait = std::chrono::milliseconds(10);
  const auto status = run(fast);
  ASSERT_FALSE(status.Ok());
  // A trailing space marks the expected text as a prefix, for messages that end in a path or a
  // system error; rfind at position 0 then tests just the start. Every row needs a non-empty
  // error, because back() is undefined on an empty string.
  if (row.error.back() == ' ') {
    EXPECT_EQ(status.Err().Message().rfind(row.error, 0), 0u) << status.Err().Message();
  } else {
    EXPECT_EQ(status.Err().Message(), row.error);
  }
  // A refused report still counts as received, as the server records the request before the status
  // matters here. Expecting 1 also means that the agent does not send the report again after a
  // 500.
  EXPECT_EQ(receivedReports().size(), row.sent ? 1u : 0u);
}

const FailureRow kFailureRows[] = {

    FailureRow{"NoCredentials", [](ReportTest& t) { fs::remove(t.root_.At("agent/credentials.yml")); },
               "credentials file not found at ", false},
    FailureRow{"NoOSReleaseAndTheFallbackFails",
               [](ReportTest& t) {
                 // Both sources have to go: with os-release alone removed, the uname data could
                 // still name the system.
                 fs::remove(t.root_.At("/etc/os-release"));
                 t.kernel_.SetUname({});
               },
               "failed to detect OS: ", false},
    FailureRow{"NoPackageTool", [](ReportTest& t) { t.runner_ = utils::FakeRunner(); },
               "failed to get packages: unsupported package manager: unknown", false},
    FailureRow{
        "ServerRefuses",
        [](ReportTest& t) { ASSERT_TRUE(t.server_->SetFault(R"({"status":500,"body":"boom","count":-1})").Ok()); },
        "failed to send report: ", true},
    FailureRow{"ServerUnreachable",
               [](ReportTest& t) {
                 // The development server keeps running and can still be asked for its requests,
                 // but the agent is pointed at a port where nothing listens. That is why no report
                 // is expected there.
                 t.config_.UpdateConfig([](models::Config& c) {
                   c.KestruneServer = "http://127.0.0.1:" + std::to_string(client::testing::UnusedPort());
                 });
               },
               "failed to send report: ", false},
};

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, so row names must keep to that.
std::string failureName(const ::testing::TestParamInfo<FailureRow>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Report, ReportFailureTest, ::testing::ValuesIn(kFailureRows), failureName);

}  // namespace
}  // namespace kestrune::commands
