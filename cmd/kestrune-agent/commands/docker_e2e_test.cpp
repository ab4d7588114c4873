// "kestrune-agent report" with the Docker integration against a private real daemon, the
// uploaded inventory checked against the daemon's own command-line client.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/client/devserver_process.h"
#include "internal/integrations/docker/daemon_process.h"
#include "internal/utils/lines.h"
#include "internal/utils/testing.h"

namespace {

using kestrune::client::testing::DevServer;
using kestrune::docker::testing::DockerDaemon;
using nlohmann::json;

constexpr const char* kNetwork = "kestrune-e2e-net";
constexpr const char* kSubnet = "10.231.77.0/24";

class DockerReportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the report command needs root";
    if (!DevServer::Unavailable().empty()) GTEST_SKIP() << DevServer::Unavailable();
    auto daemon = DockerDaemon::Start();
    if (!daemon.Ok()) GTEST_SKIP() << "no Docker daemon here: " << daemon.Err().Message();
    daemon_ = std::move(daemon).Value();
    auto server = DevServer::Start({});
    ASSERT_TRUE(server.Ok()) << server.Err().Message();
    server_ = std::move(server).Value();
    ASSERT_TRUE(daemon_->ImportBusybox().Ok());
    ::setenv("DOCKER_HOST", daemon_->Host().c_str(), 1);
    std::ofstream(dir_.File("credentials.yml")) << "api_id: " << kestrune::client::testing::kDevAPIID
                                                 << "\napi_key: " << kestrune::client::testing::kDevAPIKey << "\n";
  }

  void TearDown() override {
    ::unsetenv("DOCKER_HOST");
    // The network's bridge lives in the host's namespace: remove it before the daemon goes.
    if (daemon_) {
      (void)daemon_->CLI({"rm", "-f", "on-net"});
      (void)daemon_->CLI({"network", "rm", kNetwork});
    }
  }

  std::string cli(const std::vector<std::string>& args) {
    auto out = daemon_->CLI(args);
    EXPECT_TRUE(out.Ok()) << args[0] << ": " << (out.Ok() ? "" : out.Err().Message());
    return out.Ok() ? std::string(kestrune::utils::TrimSpace(out.Value())) : "";
  }
  json cliJSON(const std::vector<std::string>& args) { return json::parse(cli(args)); }
  std::vector<json> cliLines(const std::vector<std::string>& args) {
    std::vector<json> lines;
    (void)kestrune::utils::ForEachTrimmedLine(cli(args), [&](std::string_view line) {
      if (!line.empty()) lines.push_back(json::parse(line));
      return true;
    });
    return lines;
  }

  int runReport(const std::string& integrations) {
    std::ofstream(dir_.File("config.yml")) << "kestrune_server: " << server_->URL() << "\ncredentials_file: "
                                           << dir_.File("credentials.yml") << "\nlog_file: " << dir_.File("agent.log")
                                           << "\nlog_level: debug\n" << integrations;
    const std::string command = std::string(KESTRUNE_AGENT_BINARY) + " report --config " + dir_.File("config.yml") +
                                " 2>" + dir_.File("stderr");
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> dockerBodies() {
    std::vector<std::string> bodies;
    auto requests = server_->Requests();
    EXPECT_TRUE(requests.Ok());
    for (const auto& request : json::parse(requests.Value())) {
      if (request["path"] == "/api/v1/integrations/docker") bodies.push_back(request["body"].get<std::string>());
    }
    return bodies;
  }

  kestrune::utils::TempDir dir_;
  std::unique_ptr<DockerDaemon> daemon_;
  std::unique_ptr<DevServer> server_;
};

// Unix seconds of an RFC 3339 UTC time as docker inspect writes it.
long long unixSeconds(const std::string& text) {
  std::tm parts{};
  ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  return static_cast<long long>(::timegm(&parts));
}

long long unixSecondsWithOffset(const std::string& text) {
  long long seconds = unixSeconds(text);
  const auto sign = text.find_last_of("+-");
  if (text.back() != 'Z' && sign != std::string::npos && sign > 18) {
    const int hours = std::stoi(text.substr(sign + 1, 2));
    const int minutes = std::stoi(text.substr(sign + 4, 2));
    seconds -= (text[sign] == '-' ? -1 : 1) * (hours * 3600LL + minutes * 60);
  }
  return seconds;
}

TEST_F(DockerReportE2E, InventoryAgreesWithTheDaemonsOwnClient) {
  cli({"network", "create", "--internal", "--subnet", kSubnet, "--label", "purpose=e2e", kNetwork});
  cli({"volume", "create", "--label", "owner=e2e", "--label", "tier=db", "kestrune-data"});
  cli({"run", "--rm", "--network", "none", "-v", "kestrune-data:/data", "local/busybox:1.35", "sh", "-c",
       "echo hello > /data/file"});
  cli({"run", "-d", "--network", "none", "--name", "runner", "--label", "app=web", "local/busybox:1.35", "sleep",
       "300"});
  cli({"create", "--network", "none", "--name", "idle", "local/busybox:stable", "true"});
  cli({"run", "-d", "--network", kNetwork, "--name", "on-net", "local/busybox:1.35", "sleep", "300"});
  cli({"pause", "runner"});

  ASSERT_EQ(runReport("integrations:\n    docker: true\n"), 0) << dir_.Read("stderr");
  const auto bodies = dockerBodies();
  ASSERT_EQ(bodies.size(), 1u) << dir_.Read("agent.log");
  const json payload = json::parse(bodies.front());
  EXPECT_EQ(bodies.front().find(kestrune::client::testing::kDevAPIKey), std::string::npos);
  EXPECT_EQ(bodies.front().find(kestrune::client::testing::kDevAPIID), std::string::npos);
  EXPECT_EQ(payload["agent_version"], "1.3.6");
  EXPECT_EQ(payload["updates"], json::array());

  // Containers, field by field against docker inspect.
  std::map<std::string, json> containers;
  for (const auto& container : payload["containers"]) containers[container["container_id"]] = container;
  const std::string idText = cli({"ps", "-aq", "--no-trunc"});
  const auto ids = kestrune::utils::SplitFields(idText);
  ASSERT_EQ(containers.size(), ids.size());
  for (const auto& id : ids) {
    SCOPED_TRACE(std::string(id));
    const json inspect = cliJSON({"inspect", std::string(id)})[0];
    ASSERT_TRUE(containers.count(std::string(id)));
    const json& sent = containers[std::string(id)];
    EXPECT_EQ(sent["name"], inspect["Name"].get<std::string>().substr(1));
    const std::string image = inspect["Config"]["Image"];
    EXPECT_EQ(sent["image_name"].get<std::string>() + ":" + sent["image_tag"].get<std::string>(), image);
    EXPECT_EQ(sent["image_repository"], "local/busybox");
    EXPECT_EQ(sent["image_source"], "docker-hub");
    EXPECT_EQ("sha256:" + sent["image_id"].get<std::string>(), inspect["Image"]);
    EXPECT_EQ(sent["state"], inspect["State"]["Status"]);
    EXPECT_EQ(sent["status"], inspect["State"]["Status"]);
    EXPECT_EQ(sent["network_mode"], inspect["HostConfig"]["NetworkMode"]);
    EXPECT_EQ(unixSecondsWithOffset(sent["created_at"]), unixSeconds(inspect["Created"]));
    EXPECT_EQ(sent.value("labels", json::object()), inspect["Config"]["Labels"].is_null() ? json::object()
                                                                                            : inspect["Config"]["Labels"]);
    EXPECT_FALSE(sent.contains("ports"));
  }
  EXPECT_EQ(containers.size(), 3u);

  // Images: one entry per tag, as docker image ls lists them.
  std::set<std::string> tags;
  for (const auto& image : payload["images"]) {
    tags.insert(image["repository"].get<std::string>() + ":" + image["tag"].get<std::string>());
    EXPECT_EQ(image["source"], "local");
    EXPECT_FALSE(image.contains("digest"));
  }
  std::set<std::string> listed;
  for (const auto& image : cliLines({"image", "ls", "--format", "{{json .}}"})) {
    listed.insert(image["Repository"].get<std::string>() + ":" + image["Tag"].get<std::string>());
    const json inspect = cliJSON({"image", "inspect", image["ID"].get<std::string>()})[0];
    for (const auto& sent : payload["images"]) {
      if (sent["tag"] != image["Tag"]) continue;
      EXPECT_EQ("sha256:" + sent["image_id"].get<std::string>(), inspect["Id"]);
      EXPECT_EQ(sent["size_bytes"], inspect["Size"]);
      EXPECT_EQ(unixSecondsWithOffset(sent["created_at"]), unixSeconds(inspect["Created"]));
    }
  }
  EXPECT_EQ(tags, listed);
  EXPECT_EQ(tags, (std::set<std::string>{"local/busybox:1.35", "local/busybox:stable"}));

  // The volume, with its size from the disk-usage report.
  const auto volumes = cliLines({"volume", "ls", "--format", "{{json .}}"});
  ASSERT_EQ(volumes.size(), 1u);
  ASSERT_EQ(payload["volumes"].size(), 1u);
  const json& volume = payload["volumes"][0];
  EXPECT_EQ(volume["name"], volumes[0]["Name"]);
  EXPECT_EQ(volume["volume_id"], volumes[0]["Name"]);
  EXPECT_EQ(volume["driver"], volumes[0]["Driver"]);
  EXPECT_EQ(volume["scope"], volumes[0]["Scope"]);
  EXPECT_EQ(volume["mountpoint"], volumes[0]["Mountpoint"]);
  EXPECT_EQ(volume["labels"], (json{{"owner", "e2e"}, {"tier", "db"}}));
  EXPECT_EQ(volumes[0]["Labels"], "owner=e2e,tier=db");
  const json usage = cliJSON({"system", "df", "-v", "--format", "{{json .Volumes}}"});
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(std::to_string(volume["size_bytes"].get<long long>()) + "B", usage[0]["Size"]);
  EXPECT_EQ(volume["size_bytes"], 6);
  const json volumeInspect = cliJSON({"volume", "inspect", "kestrune-data"})[0];
  EXPECT_EQ(unixSecondsWithOffset(volume["created_at"]), unixSecondsWithOffset(volumeInspect["CreatedAt"]));

  // Networks: the user network with its IPAM block and its one container.
  std::map<std::string, json> networks;
  for (const auto& network : payload["networks"]) networks[network["name"]] = network;
  const std::string nameText = cli({"network", "ls", "--format", "{{.Name}}"});
  const auto names = kestrune::utils::SplitFields(nameText);
  EXPECT_EQ(networks.size(), names.size());
  ASSERT_TRUE(networks.count(kNetwork));
  const json inspect = cliJSON({"network", "inspect", kNetwork})[0];
  const json& network = networks[kNetwork];
  EXPECT_EQ(network["network_id"], inspect["Id"]);
  EXPECT_EQ(network["driver"], inspect["Driver"]);
  EXPECT_EQ(network["internal"], true);
  EXPECT_EQ(network["labels"], (json{{"purpose", "e2e"}}));
  EXPECT_EQ(network["ipam"]["driver"], inspect["IPAM"]["Driver"]);
  EXPECT_EQ(network["ipam"]["config"][0]["subnet"], kSubnet);
  EXPECT_EQ(network["ipam"]["config"][0].value("gateway", ""), inspect["IPAM"]["Config"][0].value("Gateway", ""));
  EXPECT_EQ(network["container_count"], inspect["Containers"].size());
  EXPECT_EQ(network["container_count"], 1);

  // Daemon facts.
  const json info = cliJSON({"info", "--format", "{{json .}}"});
  const json version = cliJSON({"version", "--format", "{{json .Server}}"});
  EXPECT_EQ(payload["daemon_info"]["version"], version["Version"]);
  EXPECT_EQ(payload["daemon_info"]["api_version"], version["ApiVersion"]);
  EXPECT_EQ(payload["daemon_info"]["os"], info["OperatingSystem"]);
  EXPECT_EQ(payload["daemon_info"]["kernel_version"], info["KernelVersion"]);
  EXPECT_EQ(payload["daemon_info"]["total_memory"], info["MemTotal"]);
  EXPECT_EQ(payload["daemon_info"]["ncpu"], info["NCPU"]);

  const std::string log = dir_.Read("agent.log");
  EXPECT_NE(log.find("Docker data sent successfully"), std::string::npos);
  EXPECT_EQ(log.find(kestrune::client::testing::kDevAPIKey), std::string::npos);

  // Switched off: probed, but nothing collected or sent.
  ASSERT_EQ(runReport("integrations:\n    docker: false\n"), 0) << dir_.Read("stderr");
  EXPECT_EQ(dockerBodies().size(), 1u);
  EXPECT_NE(dir_.Read("agent.log").find("No integration data to send"), std::string::npos);
}

}  // namespace
