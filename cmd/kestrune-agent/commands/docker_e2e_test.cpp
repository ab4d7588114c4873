// "kestrune-agent report" with the Docker integration against a private real daemon, the
// uploaded inventory checked against the daemon's own command-line client.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "internal/client/testing/devserver_process.h"
#include "internal/integrations/docker/testing/daemon_process.h"
#include "internal/utils/testing/testing.h"
#include "internal/utils/text.h"

namespace {

using namespace std::chrono_literals;
using kestrune::client::testing::DevServer;
using kestrune::docker::testing::DockerDaemon;
using nlohmann::json;

// The inventory test creates this network and TearDown removes it by the same name. The subnet is
// fixed so that the uploaded IPAM block can be checked against a known value.
constexpr const char* kNetwork = "kestrune-e2e-net";
constexpr const char* kSubnet = "10.231.77.0/24";

// Each test has two views of the same containers: what the Docker client prints, through the cli
// helpers, and what the agent uploaded, read back from the development server. SetUp provides the
// daemon, the server, the stub package tools and the credentials. A test then writes a config,
// starts the agent and compares the two views.
class DockerAgentE2E : public ::testing::Test {
 protected:
  // A missing precondition (root, the server's tools, a daemon that can run containers) skips the
  // test, while a server that does not start or an image that does not import fails it. Either way
  // SetUp returns early and the later members stay null.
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
    if (auto runs = daemon_->RunsContainers(); !runs.Ok()) GTEST_SKIP() << runs.Err().Message();
    // apt answers at once (a real index refresh would take seconds per report).
    dir_.Write("bin/apt", "#!/bin/sh\nexit 0\n");
    // The stub reports one installed package whatever its arguments. The doubled backslash leaves
    // the newline escape for the shell's printf to expand.
    dir_.Write("bin/dpkg-query", "#!/bin/sh\nprintf 'bash 5.2.15-2\\n'\n");
    ::chmod(dir_.File("bin/apt").c_str(), 0755);
    ::chmod(dir_.File("bin/dpkg-query").c_str(), 0755);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before an agent can read it.
    std::ofstream(dir_.File("credentials.yml")) << "api_id: " << kestrune::client::testing::kDevAPIID
                                                << "\napi_key: " << kestrune::client::testing::kDevAPIKey << "\n";
  }

  // GoogleTest runs this even after a skipped or failed SetUp, hence the null check. The container
  // goes first because Docker refuses to remove a network that still has one attached. Results are
  // ignored, since only the inventory test creates the two.
  void TearDown() override {
    // The network's bridge lives in the host's namespace: remove it before the daemon goes.
    if (daemon_) {
      (void)daemon_->CLI({"rm", "-f", "on-net"});
      (void)daemon_->CLI({"network", "rm", kNetwork});
    }
  }

  // Runs the Docker client and returns its trimmed output, so a printed ID can be compared or
  // passed on as it is. A failed command records a failure without ending the test and gives an
  // empty string. The arguments must not be empty, because the message reads the first.
  std::string cli(const std::vector<std::string>& args) {
    auto out = daemon_->CLI(args);
    EXPECT_TRUE(out.Ok()) << args[0] << ": " << (out.Ok() ? "" : out.Err().Message());
    return out.Ok() ? std::string(kestrune::utils::TrimSpace(out.Value())) : "";
  }
  // After a failed command the text is empty and json::parse throws, which ends the test rather
  // than letting it compare nothing.
  json cliJSON(const std::vector<std::string>& args) { return json::parse(cli(args)); }
  // For list commands with a per-item JSON format: the client prints one object per line and not
  // an array, so the whole output would not parse as one document.
  std::vector<json> cliLines(const std::vector<std::string>& args) {
    std::vector<json> lines;
    (void)kestrune::utils::ForEachTrimmedLine(cli(args), [&](std::string_view line) {
      if (!line.empty()) lines.push_back(json::parse(line));
      return true;
    });
    return lines;
  }

  // Replaces the whole config file. The integrations text is appended last as top-level YAML, so
  // it must start at the left margin and indent its own children.
  void writeConfig(const std::string& integrations) {
    std::ofstream(dir_.File("config.yml"))
        << "kestrune_server: " << server_->URL() << "\ncredentials_file: " << dir_.File("credentials.yml")
        << "\nlog_file: " << dir_.File("agent.log") << "\nlog_level: debug\n"
        << integrations;
  }

  // The agent with the fast package tools first on PATH, reaching the private daemon, with
  // /run and /etc/kestrune of its own.
  pid_t spawnAgent(const std::string& command) {
    return kestrune::utils::SpawnWithPrivateState(
        {KESTRUNE_AGENT_BINARY, command, "--config", dir_.File("config.yml")},
        {"PATH=" + dir_.File("bin") + ":/usr/bin:/bin:/usr/sbin:/sbin", "TZ=UTC", "DOCKER_HOST=" + daemon_->Host()},
        dir_.File("stderr"));
  }

  // The service subscribes on its event loop's task: containers created and removed until the
  // service logs one's event show that the subscription is live, however long that takes. The
  // probes' IDs, whose status messages reach the server too, before any later one.
  std::set<std::string> waitSubscribed() {
    std::set<std::string> probes;
    // At most 30 rounds of about a second each, besides the client's own time. The number in the
    // name comes from a member and goes on counting between calls, so a second wait in the same
    // test cannot be satisfied by an old probe's log line.
    for (int i = 0; i < 30; ++i) {
      const std::string name = "probe-" + std::to_string(probes_++);
      // Create prints the full container ID, the same value that status messages carry. The probe
      // never runs, but its removal still raises a destroy event.
      probes.insert(cli({"create", "--network", "none", "--name", name, "local/busybox:1.35", "true"}));
      cli({"rm", name});
      for (auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end;) {
        if (dir_.Read("agent.log").find("name=" + name) != std::string::npos) return probes;
        std::this_thread::sleep_for(50ms);
      }
    }
    // The failure is not fatal: the caller goes on with the probes made so far.
    ADD_FAILURE() << "no probe's event came through: " << dir_.Read("agent.log");
    return probes;
  }

  // The channel messages the server received, in order, without the probes'.
  std::vector<json> messagesWithout(const std::set<std::string>& probes) {
    // The server returns its whole message history on each call, so the list is built afresh and
    // callers compare totals, not increments.
    std::vector<json> messages;
    auto state = server_->WSState();
    EXPECT_TRUE(state.Ok());
    if (!state.Ok()) return messages;
    const json all = json::parse(state.Value());
    for (const auto& message : all["messages"]) {
      // With exceptions off, text that is not JSON gives a discarded value, which is no object.
      // Such a message is therefore kept and counted instead of being hidden.
      const json parsed = json::parse(message["text"].get<std::string>(), nullptr, false);
      const bool probe = parsed.is_object() && parsed.contains("container_id") && parsed["container_id"].is_string() &&
                         probes.count(parsed["container_id"].get<std::string>()) > 0;
      if (probe) continue;
      messages.push_back(message);
    }
    return messages;
  }
  // Returns as soon as at least count messages are there. It does not detect extra ones, so a test
  // that wants an exact number must wait a little and compare the size itself.
  bool waitMessages(const std::set<std::string>& probes, std::size_t count, std::chrono::seconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (messagesWithout(probes).size() >= count) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Gives the agent's exit code, or -1 if it could not be started, could not be waited for or was
  // ended by a signal. Comparing with 0 therefore covers each of these cases.
  int runReport(const std::string& integrations) {
    writeConfig(integrations);
    const pid_t pid = spawnAgent("report");
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Returns the Docker uploads of the server's whole lifetime. After two report runs of which one
  // uploads, the size is 1.
  std::vector<std::string> dockerBodies() {
    std::vector<std::string> bodies;
    auto requests = server_->Requests();
    EXPECT_TRUE(requests.Ok());
    for (const auto& request : json::parse(requests.Value())) {
      if (request["path"] == "/api/v1/integrations/docker") bodies.push_back(request["body"].get<std::string>());
    }
    return bodies;
  }

  // Members are destroyed in reverse order: the server first, then the daemon, and last the
  // directory that holds the config and the logs.
  kestrune::utils::TempDir dir_;
  std::unique_ptr<DockerDaemon> daemon_;
  int probes_ = 0;
  std::unique_ptr<DevServer> server_;
};

// Unix seconds of an RFC 3339 UTC time as docker inspect writes it.
long long unixSeconds(const std::string& text) {
  // Zeroed because strptime sets just the fields named in its format. Parsing stops after the
  // seconds, so a fraction or a zone suffix is ignored here.
  std::tm parts{};
  ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  // timegm reads the fields as UTC, where mktime would apply the time zone of the machine running
  // the test.
  return static_cast<long long>(::timegm(&parts));
}

// Also accepts a numeric offset. For 12:00:00+02:00 the clock time is first read as 12:00 UTC,
// then 2 * 3600 = 7200 seconds are taken off, which gives 10:00 UTC. A negative offset is added
// instead. The text must not be empty.
long long unixSecondsWithOffset(const std::string& text) {
  long long seconds = unixSeconds(text);
  const auto sign = text.find_last_of("+-");
  // Date and time fill indexes 0 to 18, so a sign after 18 belongs to the offset. Without this
  // bound, a time with no zone would match the last dash of its date, at index 7.
  if (text.back() != 'Z' && sign != std::string::npos && sign > 18) {
    const int hours = std::stoi(text.substr(sign + 1, 2));
    const int minutes = std::stoi(text.substr(sign + 4, 2));
    seconds -= (text[sign] == '-' ? -1 : 1) * (hours * 3600LL + minutes * 60);
  }
  return seconds;
}

// Builds a known set of Docker objects, runs one report and compares the upload section by section
// with the client. A second run with the integration off must add no upload.
TEST_F(DockerAgentE2E, InventoryAgreesWithTheDaemonsOwnClient) {
  cli({"network", "create", "--internal", "--subnet", kSubnet, "--label", "purpose=e2e", kNetwork});
  cli({"volume", "create", "--label", "owner=e2e", "--label", "tier=db", "kestrune-data"});
  // Writes "hello" and a newline, six bytes, into the volume; the volume's size is checked against
  // that below. The container removes itself, so it is not among the three that are counted.
  cli({"run", "--rm", "--network", "none", "-v", "kestrune-data:/data", "local/busybox:1.35", "sh", "-c",
       "echo hello > /data/file"});
  cli({"run", "-d", "--network", "none", "--name", "runner", "--label", "app=web", "local/busybox:1.35", "sleep",
       "300"});
  cli({"create", "--network", "none", "--name", "idle", "local/busybox:stable", "true"});
  cli({"run", "-d", "--network", kNetwork, "--name", "on-net", "local/busybox:1.35", "sleep", "300"});
  // Leaves the three containers in three different states: runner is paused, idle is created but
  // never started, and on-net is running.
  cli({"pause", "runner"});

  ASSERT_EQ(runReport("integrations:\n    docker: true\n"), 0) << dir_.Read("stderr");
  const auto bodies = dockerBodies();
  ASSERT_EQ(bodies.size(), 1u) << dir_.Read("agent.log");
  const json payload = json::parse(bodies.front());
  // The credentials must not leak into the uploaded body, whichever field might carry them.
  EXPECT_EQ(bodies.front().find(kestrune::client::testing::kDevAPIKey), std::string::npos);
  EXPECT_EQ(bodies.front().find(kestrune::client::testing::kDevAPIID), std::string::npos);
  EXPECT_EQ(payload["agent_version"], "1.3.6");
  EXPECT_EQ(payload["updates"], json::array());

  // Containers, field by field against docker inspect.
  std::map<std::string, json> containers;
  for (const auto& container : payload["containers"]) containers[container["container_id"]] = container;
  // Lists stopped containers too, with untruncated IDs, because the map above is keyed by the full
  // ID.
  const std::string idText = cli({"ps", "-aq", "--no-trunc"});
  const auto ids = kestrune::utils::SplitFields(idText);
  ASSERT_EQ(containers.size(), ids.size());
  for (const auto& id : ids) {
    SCOPED_TRACE(std::string(id));
    // Inspect prints an array even for a single object, hence the index.
    const json inspect = cliJSON({"inspect", std::string(id)})[0];
    // Checked before the lookup, because the map's operator[] would insert a null entry for an ID
    // that was not sent.
    ASSERT_TRUE(containers.count(std::string(id)));
    const json& sent = containers[std::string(id)];
    // Docker stores the name with a leading slash: "/runner" there is "runner" in the upload.
    EXPECT_EQ(sent["name"], inspect["Name"].get<std::string>().substr(1));
    const std::string image = inspect["Config"]["Image"];
    // The upload splits the reference into name and tag; joined again they must give what the
    // container was created with, such as local/busybox:1.35.
    EXPECT_EQ(sent["image_name"].get<std::string>() + ":" + sent["image_tag"].get<std::string>(), image);
    EXPECT_EQ(sent["image_repository"], "local/busybox");
    EXPECT_EQ(sent["image_source"], "docker-hub");
    // The upload carries the bare hash, while inspect puts the algorithm in front of it.
    EXPECT_EQ("sha256:" + sent["image_id"].get<std::string>(), inspect["Image"].get<std::string>());
    EXPECT_EQ(sent["state"], inspect["State"]["Status"]);
    EXPECT_EQ(sent["status"], inspect["State"]["Status"]);
    EXPECT_EQ(sent["network_mode"], inspect["HostConfig"]["NetworkMode"]);
    EXPECT_EQ(unixSecondsWithOffset(sent["created_at"]), unixSeconds(inspect["Created"]));
    // A container without labels may have the field left out of the upload and null in inspect;
    // both count as an empty object.
    EXPECT_EQ(sent.value("labels", json::object()),
              inspect["Config"]["Labels"].is_null() ? json::object() : inspect["Config"]["Labels"]);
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
    // The listing shows a short ID and a rounded size, so the exact values come from inspecting
    // the image.
    const json inspect = cliJSON({"image", "inspect", image["ID"].get<std::string>()})[0];
    for (const auto& sent : payload["images"]) {
      // The tag alone is enough to pair the entries, since the images here share one repository.
      if (sent["tag"] != image["Tag"]) continue;
      EXPECT_EQ("sha256:" + sent["image_id"].get<std::string>(), inspect["Id"].get<std::string>());
      EXPECT_EQ(sent["size_bytes"], inspect["Size"]);
      EXPECT_EQ(unixSecondsWithOffset(sent["created_at"]), unixSeconds(inspect["Created"]));
    }
  }
  EXPECT_EQ(tags, listed);
  // Comparing with the known tags as well keeps the test from passing when both lists are empty.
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
  // The client lists the labels in no fixed order.
  std::set<std::string> labels;
  const std::string labelText = volumes[0]["Labels"];
  std::istringstream labelList(labelText);
  for (std::string label; std::getline(labelList, label, ',');) labels.insert(label);
  EXPECT_EQ(labels, (std::set<std::string>{"owner=e2e", "tier=db"}));
  // The volume listing does not give the size; the verbose disk-usage report does.
  const json usage = cliJSON({"system", "df", "-v", "--format", "{{json .Volumes}}"});
  ASSERT_EQ(usage.size(), 1u);
  // The client prints sizes for people, and for a value this small that is the plain byte count: 6
  // becomes "6B".
  EXPECT_EQ(std::to_string(volume["size_bytes"].get<long long>()) + "B", usage[0]["Size"].get<std::string>());
  EXPECT_EQ(volume["size_bytes"], 6);
  const json volumeInspect = cliJSON({"volume", "inspect", "kestrune-data"})[0];
  // Both sides may carry a zone offset, so both are converted to UTC seconds before they are
  // compared.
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
  // A gateway that is absent on one side reads as an empty string, so the two agree only if both
  // have the same one or neither has any.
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

  // The API key must stay out of the log too, even at debug level.
  const std::string log = dir_.Read("agent.log");
  EXPECT_NE(log.find("Docker data sent successfully"), std::string::npos);
  EXPECT_EQ(log.find(kestrune::client::testing::kDevAPIKey), std::string::npos);

  // Switched off: probed, but nothing collected or sent.
  ASSERT_EQ(runReport("integrations:\n    docker: false\n"), 0) << dir_.Read("stderr");
  EXPECT_EQ(dockerBodies().size(), 1u);
  EXPECT_NE(dir_.Read("agent.log").find("No integration data to send"), std::string::npos);
}

// What the daemon recorded for one container, as "action unix-seconds" pairs of the actions
// that make a status message.
std::vector<std::pair<std::string, long long>> statusActions(const std::string& history, const std::string& id) {
  // Each line must hold three fields without spaces. "start", the wanted ID and 1700000000 give
  // the pair {"start", 1700000000}; lines about another actor, and actions such as create, are
  // dropped. The daemon's order and its repeats are kept.
  std::vector<std::pair<std::string, long long>> actions;
  std::istringstream lines(history);
  for (std::string action, actor, time; lines >> action >> actor >> time;) {
    static const std::set<std::string> kStatus = {"start", "stop", "die", "pause", "unpause", "kill", "destroy"};
    if (actor == id && kStatus.count(action)) actions.emplace_back(action, std::stoll(time));
  }
  return actions;
}

// Takes an ordered_json because that type keeps the keys in the order of the text. The default
// json type sorts them, which would hide a wrong order.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Takes the daemon's own event history as the expected result: each status action in it must give
// exactly one message, in the same order. A restart of the daemon then checks that the stream
// recovers.
TEST_F(DockerAgentE2E, ServiceStreamsContainerStatusAcrossADaemonRestart) {
  writeConfig("integrations:\n    docker: true\n");
  const pid_t agent = spawnAgent("serve");
  ASSERT_GT(agent, 0);
  // A failed ASSERT returns from the test early. The destructor still stops and reaps the agent,
  // and does so before TearDown removes anything from the daemon.
  struct Ender {
    pid_t pid;
    ~Ender() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } ender{agent};
  ASSERT_TRUE(server_->WaitWS(R"({"open": 1})", 30).Ok()) << dir_.Read("agent.log");
  // Includes the closing quote, so a longer message that begins with the same words does not
  // match.
  const auto logged = [&](const std::string& message) {
    return dir_.Read("agent.log").find("msg=\"" + message + "\"") != std::string::npos;
  };
  for (int i = 0; i < 300 && !logged("Starting Docker event monitoring..."); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(logged("Starting Docker event monitoring...")) << dir_.Read("agent.log");
  std::set<std::string> probes = waitSubscribed();

  // The history is asked for in whole seconds; starting one second early keeps events from the
  // current second. Older events do no harm, as the result is filtered by container ID.
  const std::string since = std::to_string(::time(nullptr) - 1);
  const std::string id = cli({"create", "--network", "none", "--name", "svc", "local/busybox:1.35", "sleep", "300"});
  // Tagging and untagging raise image events while the service listens; these must give no status
  // message.
  cli({"tag", "local/busybox:1.35", "local/busybox:extra"});
  cli({"rmi", "local/busybox:extra"});
  const auto until = daemon_->CycleContainer("svc");
  ASSERT_TRUE(until.Ok()) << until.Err().Message();
  const auto want = statusActions(
      cli({"events", "--since", since, "--until", until.Value(), "--format", "{{.Action}} {{.Actor.ID}} {{.Time}}"}),
      id);
  // Guards the comparison below, which would also hold for two empty lists.
  ASSERT_GE(want.size(), 8u);
  ASSERT_TRUE(waitMessages(probes, want.size(), 20s)) << dir_.Read("agent.log");
  std::this_thread::sleep_for(300ms);  // nothing more may come

  const auto messages = messagesWithout(probes);
  ASSERT_EQ(messages.size(), want.size()) << json(messages).dump(1) << "\n"
                                          << "create and image events give nothing";
  // Has an entry for each action that statusActions lets through, so the at() calls below find
  // their key. An action added there needs one here.
  const std::map<std::string, std::string> statusOf = {
      {"start", "running"},   {"stop", "exited"}, {"die", "exited"},     {"pause", "paused"},
      {"unpause", "running"}, {"kill", "exited"}, {"destroy", "removed"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i]["opcode"], 1);
    const std::string text = messages[i]["text"];
    const auto message = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(keysOf(message),
              (std::vector<std::string>{"container_id", "event", "name", "status", "timestamp", "type"}));
    EXPECT_EQ(keysOf(message["event"]),
              (std::vector<std::string>{"type", "container_id", "name", "image", "status", "timestamp"}));
    const auto& [action, seconds] = want[i];
    // The formatted time takes 20 characters and a terminating null, which fits in the buffer.
    char stamp[32];
    const std::time_t at = static_cast<std::time_t>(seconds);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
    const nlohmann::ordered_json event = {
        {"type", "container_" + action}, {"container_id", id}, {"name", "svc"}, {"image", "local/busybox:1.35"},
        {"status", statusOf.at(action)}, {"timestamp", stamp}};
    const nlohmann::ordered_json expected = {{"container_id", id}, {"event", event},
                                             {"name", "svc"},      {"status", statusOf.at(action)},
                                             {"timestamp", stamp}, {"type", "docker_status"}};
    // Compares the serialized text, so key order and spacing count as well as the values.
    EXPECT_EQ(text, expected.dump());
  }

  // The daemon restarts: the stream fails, and a new subscription follows the pause.
  ASSERT_TRUE(daemon_->Restart().Ok());
  // Polls for up to 20 seconds: 1000 times 20 ms.
  for (int i = 0; i < 1000 && !logged("Subscribing to Docker events again"); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(logged("Subscribing to Docker events again")) << dir_.Read("agent.log");
  // The first set of probe IDs is kept and the new ones are added, because the server's history
  // still holds the messages of both.
  probes.merge(waitSubscribed());
  const std::string later =
      cli({"run", "-d", "--network", "none", "--name", "later", "local/busybox:1.35", "sleep", "300"});
  // Earlier messages are still counted, so the new container's start is number want.size() + 1.
  ASSERT_TRUE(waitMessages(probes, want.size() + 1, 20s)) << dir_.Read("agent.log");
  const auto last = nlohmann::json::parse(messagesWithout(probes).back()["text"].get<std::string>());
  EXPECT_EQ(last["container_id"], later);
  EXPECT_EQ(last["event"]["type"], "container_start");
  EXPECT_TRUE(logged("Docker event error"));
}

// The service against the private daemon, stopped by its PID when the test ends.
class DockerServiceE2E : public DockerAgentE2E {
 protected:
  void TearDown() override {
    // The guard matters: agent_ is -1 until a service was started, and kill with -1 signals every
    // process the caller may signal, which for root is nearly the whole machine.
    if (agent_ > 0) {
      ::kill(agent_, SIGTERM);
      ::waitpid(agent_, nullptr, 0);
    }
    DockerAgentE2E::TearDown();
  }

  // The PID is stored before the checks, so TearDown stops the agent even if its connection never
  // opens. A failed ASSERT leaves just this helper and not the test that called it.
  void startService() {
    writeConfig("integrations:\n    docker: true\n");
    agent_ = spawnAgent("serve");
    ASSERT_GT(agent_, 0);
    ASSERT_TRUE(server_->WaitWS(R"({"open": 1})", 30).Ok()) << dir_.Read("agent.log");
  }

  // Counts the occurrences since the log began, at any level; each search resumes one character
  // after the last match.
  std::size_t logged(const std::string& message) {
    const std::string log = dir_.Read("agent.log");
    std::size_t count = 0;
    for (auto at = log.find("msg=\"" + message + "\""); at != std::string::npos;
         at = log.find("msg=\"" + message + "\"", at + 1)) {
      ++count;
    }
    return count;
  }
  // Satisfied by one occurrence at any time, even before the call. To wait for a repeat, compare
  // the count from logged() instead.
  bool waitLogged(const std::string& message, std::chrono::seconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (logged(message) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The status messages the server received, in order.
  std::vector<json> statusMessages() {
    // Unlike messagesWithout, this keeps the probes' messages, so callers select by container ID.
    // A message that is not JSON makes the parse throw.
    std::vector<json> messages;
    auto state = server_->WSState();
    EXPECT_TRUE(state.Ok());
    if (!state.Ok()) return messages;
    const json parsed = json::parse(state.Value());
    for (const auto& message : parsed["messages"]) messages.push_back(json::parse(message["text"].get<std::string>()));
    return messages;
  }
  // Waits until the server has count messages of this event type for the container.
  bool waitStatus(const std::string& id, const std::string& type, std::size_t count, std::chrono::seconds timeout) {
    // The count is a total since the server started: to see one more start after a first, ask for
    // 2.
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      std::size_t seen = 0;
      for (const auto& message : statusMessages()) {
        seen += message["container_id"] == id && message["event"]["type"] == type ? 1 : 0;
      }
      if (seen >= count) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  pid_t agent_ = -1;
};

// The daemon starts a restart-policy container while it comes up, before the agent has
// subscribed again: that start must still reach the server.
TEST_F(DockerServiceE2E, RestartPolicyContainerStartedByARestartingDaemonReachesTheServer) {
  startService();
  ASSERT_TRUE(waitLogged("Starting Docker event monitoring...", 10s)) << dir_.Read("agent.log");
  waitSubscribed();
  const std::string id = cli({"run", "-d", "--restart", "always", "--network", "none", "--name", "keeper",
                              "local/busybox:1.35", "sleep", "300"});
  // The first start must have arrived before the restart; otherwise the count of 2 below could not
  // be put down to the restarted daemon.
  ASSERT_TRUE(waitStatus(id, "container_start", 1, 20s)) << dir_.Read("agent.log");

  ASSERT_TRUE(daemon_->Restart().Ok());
  EXPECT_EQ(cli({"inspect", "--format", "{{.State.Running}}", "keeper"}), "true");
  EXPECT_TRUE(waitStatus(id, "container_start", 2, 30s)) << dir_.Read("agent.log");
  EXPECT_GE(logged("Docker event error"), 1u);
}

// The agent is up before the daemon (as at boot): one warning, then the start is tried again
// until the daemon answers, and what the daemon did on coming up is replayed.
TEST_F(DockerServiceE2E, DaemonStartedAfterTheServiceIsWatched) {
  // Created before the service exists, so its first start is never seen by the agent. Its restart
  // policy makes the daemon start it again on coming up.
  const std::string early = cli({"run", "-d", "--restart", "always", "--network", "none", "--name", "early",
                                 "local/busybox:1.35", "sleep", "300"});
  ASSERT_TRUE(daemon_->Stop().Ok());
  const auto started = std::chrono::steady_clock::now();
  startService();
  ASSERT_TRUE(waitLogged("Failed to start integration monitoring", 20s)) << dir_.Read("agent.log");
  // The deadline is absolute: time already spent in the two waits above counts towards the 30
  // seconds. The agent thus has that long without a daemon, in which it must try more than once.
  std::this_thread::sleep_until(started + 30s);
  ASSERT_TRUE(daemon_->Restart().Ok());  // the daemon's first start since the service's
  ASSERT_TRUE(waitLogged("Starting Docker event monitoring...", 60s)) << dir_.Read("agent.log");
  EXPECT_TRUE(waitStatus(early, "container_start", 1, 20s))
      << "the restart-policy container came up before the subscription";
  std::this_thread::sleep_for(1s);
  const std::string later =
      cli({"run", "-d", "--network", "none", "--name", "later", "local/busybox:1.35", "sleep", "300"});
  EXPECT_TRUE(waitStatus(later, "container_start", 1, 20s)) << dir_.Read("agent.log");
  cli({"kill", "later"});
  EXPECT_TRUE(waitStatus(later, "container_die", 1, 20s)) << dir_.Read("agent.log");
  const std::string log = dir_.Read("agent.log");
  std::size_t warnings = 0;
  // Counts the message at warning level only, while logged() counts it at any level. One here and
  // at least two there mean that the later attempts were logged at another level.
  for (auto at = log.find("level=warning msg=\"Failed to start integration monitoring\""); at != std::string::npos;
       at = log.find("level=warning msg=\"Failed to start integration monitoring\"", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_GE(logged("Failed to start integration monitoring"), 2u) << "tried again, quietly";
}

// The daemon copies every label into each of the container's events: 1.1 MB of them.
TEST_F(DockerServiceE2E, ContainerWithLargeLabelsSendsItsStartAndStop) {
  std::string labels;
  // Twenty values of 55000 characters make 1,100,000; names, equals signs and newlines bring the
  // total to 1,100,130, just above the limit asserted below.
  for (int i = 0; i < 20; ++i) labels += "big" + std::to_string(i) + "=" + std::string(55000, 'a' + i % 26) + "\n";
  dir_.Write("labels", labels);
  ASSERT_GT(labels.size(), 1100000u);
  startService();
  ASSERT_TRUE(waitLogged("Starting Docker event monitoring...", 10s)) << dir_.Read("agent.log");
  waitSubscribed();
  const std::string since = std::to_string(::time(nullptr) - 1);
  const std::string id = cli({"create", "--network", "none", "--name", "labelled", "--label-file", dir_.File("labels"),
                              "local/busybox:1.35", "sleep", "300"});
  // A full container ID has 64 hex digits. This also stops the test if create failed, since cli
  // then returns an empty string.
  ASSERT_EQ(id.size(), 64u);
  cli({"start", "labelled"});
  cli({"stop", "-t", "1", "labelled"});
  // The end of the window lies up to one second ahead, and the sleep of 1.1 seconds lets it pass.
  // At 100.4 the end is 101 and the query runs after 101.5, so the history is complete when it is
  // read.
  const std::string until = std::to_string(::time(nullptr) + 1);
  std::this_thread::sleep_for(1100ms);
  const auto want = statusActions(
      cli({"events", "--since", since, "--until", until, "--format", "{{.Action}} {{.Actor.ID}} {{.Time}}"}), id);
  ASSERT_GE(want.size(), 2u);
  // The stop is the last event of this sequence, so once it has arrived the earlier ones can be
  // compared without a further wait.
  ASSERT_TRUE(waitStatus(id, "container_stop", 1, 20s)) << dir_.Read("agent.log");
  std::vector<std::string> got;
  for (const auto& message : statusMessages()) {
    if (message["container_id"] != id) continue;
    EXPECT_EQ(message["name"], "labelled");
    EXPECT_EQ(message["event"]["image"], "local/busybox:1.35");
    got.push_back(message["event"]["type"]);
  }
  std::vector<std::string> expected;
  for (const auto& [action, seconds] : want) expected.push_back("container_" + action);
  // Compares order and repeats as well: if the daemon recorded two kills, two messages must have
  // come.
  EXPECT_EQ(got, expected);
  EXPECT_EQ(expected.front(), "container_start");
  EXPECT_EQ(expected.back(), "container_stop");
  EXPECT_EQ(logged("Skipping undecodable Docker event"), 0u);
}

}  // namespace
