// "kestrune-agent report" as root on this machine, against the development server, with the
// received body checked against the host's own tools.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "internal/client/testing/devserver_process.h"
#include "internal/utils/host.h"
#include "internal/utils/testing/testing.h"
#include "internal/utils/text.h"

namespace {

namespace fs = std::filesystem;
using kestrune::client::testing::DevServer;

// Gives the tool's trimmed output, or an empty string when it cannot be run or fails, so a missing
// tool shows up as a mismatch in the comparison.
std::string toolOutput(const std::string& name, const std::vector<std::string>& args) {
  kestrune::utils::SystemRunner runner;
  auto output = runner.Output(name, args);
  return output.Ok() ? std::string(kestrune::utils::TrimSpace(output.Value())) : "";
}

// Reads the file itself, apart from the agent's own parser, so that the two can be compared. A
// missing file or key gives an empty string.
std::string osReleaseValue(const std::string& key) {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line and be followed by "=", so "VERSION" does not match
    // "VERSION_ID=" and "NAME" does not match "PRETTY_NAME=".
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    // Drops the first and last character of a quoted value: "Debian" in quotes is 8 characters
    // long, and the 6 from index 1 are kept.
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

class ReportE2E : public ::testing::Test {
 protected:
  // Starts a development server for each test and writes the agent's two config files for it.
  // Without root or the server the test is skipped, not failed.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the report command needs root";
    if (!DevServer::Unavailable().empty()) GTEST_SKIP() << DevServer::Unavailable();
    auto started = DevServer::Start({});
    ASSERT_TRUE(started.Ok()) << started.Err().Message();
    server_ = std::move(started).Value();
    // The stream is a temporary, so the file is written out and closed at the end of the
    // statement, before the agent reads it.
    std::ofstream(path("config.yml")) << "kestrune_server: " << server_->URL()
                                      << "\ncredentials_file: " << path("credentials.yml")
                                      << "\nlog_file: " << path("agent.log") << "\n";
    std::ofstream(path("credentials.yml")) << "api_id: " << kestrune::client::testing::kDevAPIID
                                           << "\napi_key: " << kestrune::client::testing::kDevAPIKey << "\n";
  }
  std::string path(const std::string& name) const { return dir_.File(name); }

  // Runs the agent's report inside a private mount namespace with an empty /run (the report
  // records its package index refresh there), after the given mounts: each pair mounts its
  // first over its second ("tmpfs" for an empty file system).
  int runReport(const std::vector<std::pair<std::string, std::string>>& given = {}) {
    // The empty /run comes first, and the given mounts follow in their order.
    std::vector<std::pair<std::string, std::string>> mounts{{"tmpfs", "/run"}};
    mounts.insert(mounts.end(), given.begin(), given.end());
    std::string script;
    for (const auto& [source, target] : mounts) {
      // Each mount ends in "&&", as in "mount -t tmpfs tmpfs /run && ", so when one fails the
      // agent is not started and the failure becomes the exit status.
      script += source == "tmpfs" ? "mount -t tmpfs tmpfs " + target + " && "
                                  : "mount --bind " + source + " " + target + " && ";
    }
    // With exec the agent takes the shell's place, and its exit status is the one that comes back
    // through unshare.
    script += std::string("exec ") + KESTRUNE_AGENT_BINARY + " report --config " + path("config.yml") + " 2>" +
              path("stderr");
    // The script sits in single quotes, so no path in it may contain one. Private propagation
    // keeps the mounts out of the host's own view.
    const std::string command = "unshare --mount --propagation private sh -c '" + script + "'";
    const int status = std::system(command.c_str());
    // An end by a signal gives -1, which no expected exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The raw bodies of the reports received.
  std::vector<std::string> reports() {
    // The server keeps every request since SetUp, so a second run in the same test adds to the
    // list. Other paths are left out, and each body stays text so that tests can check the raw
    // form as well.
    std::vector<std::string> bodies;
    auto requests = server_->Requests();
    EXPECT_TRUE(requests.Ok());
    for (const auto& request : nlohmann::json::parse(requests.Value())) {
      if (request["path"] == "/api/v1/hosts/update") bodies.push_back(request["body"].get<std::string>());
    }
    return bodies;
  }

  std::string readFile(const std::string& name) { return dir_.Read(name); }

  kestrune::utils::TempDir dir_;
  std::unique_ptr<DevServer> server_;
};

TEST_F(ReportE2E, ReportsThisHostAsItsToolsSeeIt) {
  ASSERT_EQ(runReport(), 0) << readFile("stderr");
  const auto bodies = reports();
  ASSERT_EQ(bodies.size(), 1u);
  // ordered_json keeps the keys in the order they were sent, so the comparison below checks order
  // as well as presence.
  const auto report = nlohmann::ordered_json::parse(bodies.front());

  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  std::vector<std::string> expected = {"packages", "repositories", "osType",       "osVersion", "hostname",
                                       "ip",       "architecture", "agentVersion", "machineId", "kernelVersion"};
  // Optional keys are added to the expected list only when the report has them, but at their fixed
  // place, so a misplaced one still fails.
  if (report.contains("installedKernelVersion")) expected.push_back("installedKernelVersion");
  for (const char* key :
       {"selinuxStatus", "systemUptime", "loadAverage", "cpuModel", "cpuCores", "ramInstalled", "swapSize",
        "diskDetails", "gatewayIp", "dnsServers", "networkInterfaces", "executionTime", "needsReboot"}) {
    expected.push_back(key);
  }
  if (report.contains("rebootReason")) expected.push_back("rebootReason");
  EXPECT_EQ(keys, expected);

  EXPECT_EQ(report["hostname"], toolOutput("hostname", {}));
  EXPECT_EQ(report["kernelVersion"], toolOutput("uname", {"-r"}));
  EXPECT_EQ(report["architecture"], toolOutput("uname", {"-m"}));
  EXPECT_EQ(report["osType"], osReleaseValue("NAME"));
  EXPECT_EQ(report["osVersion"], osReleaseValue("VERSION"));
  // The version is written out here and must be changed together with the agent's.
  EXPECT_EQ(report["agentVersion"], "1.3.6");
  // With --all, nproc counts the installed processors, not only those this process may use.
  EXPECT_EQ(report["cpuCores"].get<int>(), std::stoi(toolOutput("nproc", {"--all"})));

  // Every installed package, once, with dpkg's own version; no "availableVersion" key
  // without an update.
  std::map<std::string, std::string> installed;
  (void)kestrune::utils::ForEachTrimmedLine(toolOutput("dpkg-query", {"-W", "-f", "${Package} ${Version}\n"}),
                                            [&](std::string_view line) {
                                              const auto fields = kestrune::utils::SplitFields(line);
                                              // The map is keyed by name alone, so a package
                                              // installed for two architectures counts once. Lines
                                              // without exactly a name and a version are passed
                                              // over.
                                              if (fields.size() == 2) installed[std::string(fields[0])] = fields[1];
                                              return true;
                                            });
  std::set<std::string> names;
  for (const auto& package : report["packages"]) {
    const std::string name = package["name"];
    EXPECT_TRUE(names.insert(name).second) << name << " listed twice";
    ASSERT_TRUE(installed.count(name)) << name;
    EXPECT_EQ(package["currentVersion"], installed[name]) << name;
    // The key must be there exactly when needsUpdate is true, so both a missing and a needless
    // version fail.
    EXPECT_EQ(package.contains("availableVersion"), package["needsUpdate"].get<bool>()) << name;
  }
  // The loop has shown each reported name to be unique and installed, so equal sizes mean that no
  // installed package is missing.
  EXPECT_EQ(names.size(), installed.size());

  // Every remote (URI, suite) pair apt itself targets is reported.
  std::set<std::pair<std::string, std::string>> repositories;
  for (const auto& repository : report["repositories"]) {
    std::string url = repository["url"];
    while (!url.empty() && url.back() == '/') url.pop_back();
    repositories.insert({url, repository["distribution"]});
  }
  (void)kestrune::utils::ForEachTrimmedLine(
      toolOutput("apt-get", {"indextargets", "--format", "$(SITE)\t$(RELEASE)\t$(TARGET_OF)"}),
      [&](std::string_view line) {
        const auto fields = kestrune::utils::SplitFields(line);
        // Targets that come from "deb-src" lines are passed over; returning true goes on to the
        // next line.
        if (fields.size() != 3 || fields[2] != "deb") return true;
        std::string site(fields[0]);
        while (!site.empty() && site.back() == '/') site.pop_back();
        // Checked in one direction only: the report may hold repositories that apt does not list
        // here.
        EXPECT_TRUE(repositories.count({site, std::string(fields[1])})) << line;
        return true;
      });

  // The key is sent only in its header.
  EXPECT_EQ(bodies.front().find(kestrune::client::testing::kDevAPIKey), std::string::npos);
  EXPECT_EQ(readFile("agent.log").find(kestrune::client::testing::kDevAPIKey), std::string::npos);
}

TEST_F(ReportE2E, HostFilesFromAPrivateMountNamespace) {
  // Tries out the same unshare options with a command that does nothing, so a host that forbids
  // them skips the test.
  if (std::system("unshare --mount --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no private mount namespaces here";
  }
  // A sources directory of our own, and an /etc without os-release: the host facility's
  // fallback names the OS instead, and the report still goes out.
  dir_.Write("sources.list.d/fixture.list",
             "deb [arch=amd64] https://packages.example.com/debian bookworm main contrib\n"
             "# deb http://commented.example.com/debian bookworm main\n");
  std::vector<std::pair<std::string, std::string>> mounts{{path("sources.list.d"), "/etc/apt/sources.list.d"}};
  // Hosts set up with the one-line format (or upgraded from it) also have the list file.
  if (::access("/etc/apt/sources.list", F_OK) == 0) {
    // An empty file is mounted over the host's list, so its entries do not add to the count
    // expected below.
    dir_.Write("sources.list", "");
    mounts.emplace_back(path("sources.list"), "/etc/apt/sources.list");
  }
  ASSERT_EQ(runReport(mounts), 0) << readFile("stderr");
  auto bodies = reports();
  ASSERT_EQ(bodies.size(), 1u);
  auto report = nlohmann::json::parse(bodies.back());
  // Just one entry: the commented line is not reported, and the two components of the other line
  // do not make two repositories.
  ASSERT_EQ(report["repositories"].size(), 1u) << report["repositories"];
  EXPECT_EQ(report["repositories"][0]["url"], "https://packages.example.com/debian");
  EXPECT_EQ(report["repositories"][0]["isSecure"], true);

  // Here /etc is an empty file system for the agent only; this test process still sees the real
  // one.
  ASSERT_EQ(runReport({{"tmpfs", "/etc"}}), 0) << readFile("stderr");
  bodies = reports();
  // The first run's report is still in the list, so the new one is the second and last.
  ASSERT_EQ(bodies.size(), 2u);
  report = nlohmann::json::parse(bodies.back());
  // The expected name is read from the host's real file, which the agent could not see in this
  // run.
  EXPECT_NE(report["osType"], osReleaseValue("NAME"));
  EXPECT_NE(readFile("agent.log").find("Failed to parse /etc/os-release, falling back to "), std::string::npos);
}

TEST_F(ReportE2E, NoPackageToolStopsTheRun) {
  // The PATH set here holds for this one command and leads nowhere, so the agent finds no package
  // tool by name.
  const std::string command = std::string("PATH=/nonexistent ") + KESTRUNE_AGENT_BINARY + " report --config " +
                              path("config.yml") + " 2>" + path("stderr");
  const int status = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Searching from position 0 only makes this a prefix check: the error must be the first thing on
  // stderr, whatever follows it.
  EXPECT_EQ(readFile("stderr").rfind("Error: failed to get packages: unsupported package manager: unknown\n", 0), 0u)
      << readFile("stderr");
  // The package error ends the run before the report is sent, so the server must have received
  // none.
  EXPECT_TRUE(reports().empty());
}

}  // namespace
