/*
 * Checks the inventory half of the integration without a real Docker daemon. The first tests feed
 * hand-built API records to the converters and compare records or exact JSON; the fixture test
 * decodes stored daemon answers and is skipped where they are absent. DockerCollect then runs the
 * whole path, from DOCKER_HOST through probe, version choice and requests to the result, against a
 * fake daemon on a socket in a temporary directory. Its tests override single answers to break one
 * step and read the captured log for the cause.
 */
#include "internal/integrations/docker/docker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "internal/integrations/docker/api_json.h"
#include "internal/integrations/docker/testing/fake_daemon.h"
#include "internal/json/json.h"
#include "internal/system/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::docker {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeDaemon;

// Each row runs the chain that convertContainer uses: the reference is parsed first, and
// repository and source are both derived from the parsed name, not from the reference.
TEST(DockerImages, ReferencesSplitIntoNameTagRepositoryAndSource) {
  struct Row {
    const char* name;
    const char* reference;
    const char* imageName;
    const char* tag;
    const char* repository;
    const char* source;
  };
  // Besides the plain registries, the rows hold the edge cases: a registry port that must not be
  // read as a tag, hosts that are recognised as a source but stay in the repository, and a bare
  // digest, which splits at its colon into the name "sha256" and a tag of 64 digits.
  const Row rows[] = {
      {"bare hub name", "nginx", "nginx", "latest", "nginx", "docker-hub"},
      {"hub user path", "acme/app:2", "acme/app", "2", "acme/app", "docker-hub"},
      {"github registry", "ghcr.io/acme/app:1.2", "ghcr.io/acme/app", "1.2", "acme/app", "github"},
      {"github packages", "docker.pkg.github.com/acme/app/web:3", "docker.pkg.github.com/acme/app/web", "3",
       "docker.pkg.github.com/acme/app/web", "github"},
      {"gitlab", "registry.gitlab.com/group/app:v1", "registry.gitlab.com/group/app", "v1", "group/app", "gitlab"},
      {"registry port no tag", "registry.local:5000/app", "registry.local:5000/app", "latest",
       "registry.local:5000/app", "private"},
      {"registry port and tag", "localhost:5000/app:9", "localhost:5000/app", "9", "localhost:5000/app", "private"},
      {"hub domain kept", "docker.io/library/redis:7", "docker.io/library/redis", "7", "docker.io/library/redis",
       "docker-hub"},
      {"google", "gcr.io/proj/app:1", "gcr.io/proj/app", "1", "proj/app", "google"},
      {"regional google", "eu.gcr.io/proj/app:1", "eu.gcr.io/proj/app", "1", "eu.gcr.io/proj/app", "private"},
      {"artifact registry", "europe-docker.pkg.dev/p/r/app:1", "europe-docker.pkg.dev/p/r/app", "1",
       "europe-docker.pkg.dev/p/r/app", "google"},
      {"quay", "quay.io/org/app:1", "quay.io/org/app", "1", "org/app", "quay"},
      {"red hat", "registry.access.redhat.com/ubi9:9.3", "registry.access.redhat.com/ubi9", "9.3",
       "registry.access.redhat.com/ubi9", "redhat"},
      {"azure", "acme.azurecr.io/app:1", "acme.azurecr.io/app", "1", "acme.azurecr.io/app", "azure"},
      {"aws", "1234.dkr.ecr.eu-west-1.amazonaws.com/app:1", "1234.dkr.ecr.eu-west-1.amazonaws.com/app", "1",
       "1234.dkr.ecr.eu-west-1.amazonaws.com/app", "aws"},
      {"digest only", "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "sha256",
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "sha256", "docker-hub"},
      {"leading colon", ":x", ":x", "latest", ":x", "docker-hub"},
      {"prefix alone is not cleaned", "ghcr.io/", "ghcr.io/", "latest", "ghcr.io/", "github"},
      {"empty", "", "", "latest", "", "unknown"},
  };
  for (const auto& row : rows) {
    // Puts the row's name into the message of a failure, since all rows share the same checks.
    SCOPED_TRACE(row.name);
    const ImageName parsed = parseImageName(row.reference);
    EXPECT_EQ(parsed.Name, row.imageName);
    EXPECT_EQ(parsed.Tag, row.tag);
    EXPECT_EQ(cleanImageRepository(parsed.Name), row.repository);
    EXPECT_EQ(determineImageSource(parsed.Name), row.source);
  }
}

TEST(DockerContainers, StatusPortsNamesAndTimes) {
  EXPECT_EQ(normalizeStatus("running"), "running");
  EXPECT_EQ(normalizeStatus("dead"), "dead");
  // The comparison is case-sensitive: the API's states are lower case, and anything else is
  // unknown.
  EXPECT_EQ(normalizeStatus("Running"), "unknown");
  EXPECT_EQ(normalizeStatus(""), "unknown");

  APIContainer container;
  container.Id = "sha256:abc";
  // The first name counts, without its leading slash.
  container.Names = {"/web", "/other"};
  container.Image = "nginx";
  container.ImageID = "sha256:def";
  // A state outside the known list shows the difference between the two fields: Status becomes
  // "unknown" while State keeps the daemon's word.
  container.State = "weird";
  // The same port on two addresses: the one listed last wins; exposed-only ports are left out.
  container.Ports = {{"0.0.0.0", 80, 8080, "tcp"}, {"::", 80, 8080, "tcp"}, {"", 443, 0, "tcp"}};
  container.HostConfig.NetworkMode = "none";
  const models::DockerContainer converted = convertContainer(container);
  EXPECT_EQ(converted.ContainerID, "abc");
  EXPECT_EQ(converted.Name, "web");
  EXPECT_EQ(converted.ImageID, "def");
  EXPECT_EQ(converted.Status, "unknown");
  EXPECT_EQ(converted.State, "weird");
  // Address and port are joined by a plain colon without brackets, so "::" and 8080 give
  // ":::8080". Port 443 has public port 0 and gives no entry.
  EXPECT_EQ(converted.Ports, (models::StringMap{{"80/tcp", ":::8080"}}));
  EXPECT_FALSE(converted.CreatedAt.has_value()) << "Created 0 leaves the time out";

  // The whole text is compared, so the order of the keys counts too. The empty labels and the
  // absent creation time leave no key at all.
  auto text = json::EncodeJSON(converted);
  ASSERT_TRUE(text.Ok());
  EXPECT_EQ(text.Value(),
            R"({"container_id":"abc","name":"web","image_name":"nginx","image_tag":"latest",)"
            R"("image_repository":"nginx","image_source":"docker-hub","image_id":"def","status":"unknown",)"
            R"("state":"weird","ports":{"80/tcp":":::8080"},"network_mode":"none"})");

  container.Ports.clear();
  // A container without names must convert to an empty name; taking the front of an empty list
  // would be undefined behaviour.
  container.Names.clear();
  container.Created = 1700000000;
  const models::DockerContainer bare = convertContainer(container);
  EXPECT_EQ(bare.Name, "");
  ASSERT_TRUE(bare.CreatedAt.has_value());
  // Compares the instant, which is the same in every zone, so the test does not depend on the zone
  // of the machine it runs on.
  EXPECT_EQ(bare.CreatedAt->Instant.time_since_epoch(), std::chrono::seconds(1700000000));
  EXPECT_EQ(json::EncodeJSON(bare).Value().find("\"ports\""), std::string::npos) << "an empty map is omitted";
  // The largest count would overflow when turned into nanoseconds, so the conversion has to refuse
  // it beforehand.
  container.Created = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(convertContainer(container).CreatedAt.has_value()) << "a count no time can hold is left out";
}

TEST(DockerImages, OneEntryPerTagWithDigestAndSource) {
  APIImage pulled;
  pulled.Id = "sha256:1111";
  pulled.Size = 4096;
  pulled.Created = 1700000000;
  pulled.RepoTags = {"ghcr.io/acme/app:1", "ghcr.io/acme/app:latest", "<none>:<none>"};
  // The digest of the entries is what follows "@sha256:", here "feed".
  pulled.RepoDigests = {"ghcr.io/acme/app@sha256:feed"};
  APIImage local;
  local.Id = "sha256:2222";
  local.RepoTags = {"local/busybox:1.35"};
  APIImage untagged;
  // An image with nothing but the placeholder gives no entry, so it is missing from the result
  // altogether.
  untagged.RepoTags = {"<none>:<none>"};
  APIImage oddDigest;
  oddDigest.Id = "3333";
  oddDigest.RepoTags = {"quay.io/x/y:2"};
  // A digest without an "@" cannot be split. The image then has no digest, and its source is
  // "local" although its name points to quay.io.
  oddDigest.RepoDigests = {"no-at-sign"};

  const auto images = convertImages({pulled, local, untagged, oddDigest});
  // Two entries from the pulled image, none from the untagged one and one from each of the others:
  // 2 + 1 + 0 + 1 = 4, in the order of the input.
  ASSERT_EQ(images.size(), 4u);
  // The creation time is compared with itself because it carries the zone of the test machine; the
  // other members are fixed.
  EXPECT_EQ(images[0],
            (models::DockerImage{"ghcr.io/acme/app", "1", "1111", "github", 4096, images[0].CreatedAt, "feed", {}}));
  EXPECT_EQ(images[1].Tag, "latest");
  EXPECT_EQ(images[1].Digest, "feed");
  EXPECT_EQ(images[1].ImageID, images[0].ImageID);
  // Created is 0 for this image, so the time is absent. Without a digest the source is "local",
  // whatever the name says.
  EXPECT_EQ(images[2], (models::DockerImage{"local/busybox", "1.35", "2222", "local", 0, std::nullopt, "", {}}));
  EXPECT_EQ(images[3].Source, "local") << "digests that give no digest count as local";
  EXPECT_EQ(json::EncodeJSON(images[2]).Value(),
            R"({"repository":"local/busybox","tag":"1.35","image_id":"2222","source":"local","size_bytes":0})");
}

TEST(DockerVolumes, SizesComeFromTheDiskUsageReport) {
  APIVolume data;
  data.Name = "data";
  data.Driver = "local";
  data.Scope = "local";
  data.Mountpoint = "/var/lib/docker/volumes/data/_data";
  // The offset is part of what is checked: +01:00 must survive as 3600 seconds.
  data.CreatedAt = "2026-12-20T13:04:49+01:00";
  data.Options = {{"type", "tmpfs"}, {"device", "tmpfs"}};
  // The volume's own size of -1 stands for "not computed" in the Engine API; the disk usage report
  // below has to supply the real one.
  data.UsageData = APIUsageData{-1, 2};
  APIVolume empty = data;
  empty.Name = "empty";
  empty.CreatedAt = "yesterday";
  empty.Options.clear();
  empty.UsageData.reset();
  // Copied after options and usage were cleared, and left out of the report below, so nothing
  // gives it a size.
  APIVolume missing = empty;
  missing.Name = "missing";

  APIDiskUsage usage;
  // The report matches the first two volumes by name. One has a real size and the other a size of
  // 0, which is a known value and not an absent one.
  usage.Volumes = {data, empty};
  usage.Volumes[0].UsageData = APIUsageData{12345, 2};
  usage.Volumes[1].UsageData = APIUsageData{0, 0};

  const auto volumes = convertVolumes({data, empty, missing}, usage);
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].SizeBytes, 12345);
  EXPECT_EQ(volumes[0].RefCount, 2);
  EXPECT_EQ(volumes[0].Renderer, "tmpfs");
  ASSERT_TRUE(volumes[0].CreatedAt.has_value());
  EXPECT_EQ(volumes[0].CreatedAt->OffsetSeconds, 3600);
  EXPECT_EQ(volumes[1].SizeBytes, 0);
  EXPECT_FALSE(volumes[1].CreatedAt.has_value()) << "an unreadable time is left out";
  EXPECT_FALSE(volumes[2].SizeBytes.has_value());
  // A size of 0 is written out, while the unknown size of the next volume leaves no key. Readers
  // can thus tell an empty volume from an unmeasured one.
  EXPECT_NE(json::EncodeJSON(volumes[1]).Value().find(R"("size_bytes":0)"), std::string::npos);
  EXPECT_EQ(json::EncodeJSON(volumes[2]).Value(),
            R"({"volume_id":"missing","name":"missing","driver":"local",)"
            R"("mountpoint":"/var/lib/docker/volumes/data/_data","scope":"local"})");
  // Without a report the -1 in the volume's own data must not come through as a size.
  EXPECT_FALSE(convertVolumes({data}, std::nullopt)[0].SizeBytes.has_value());
}

TEST(DockerNetworks, IPAMIsKeptWhenItSaysSomething) {
  APINetwork network;
  network.Id = "n1";
  network.Name = "net";
  network.Driver = "bridge";
  network.Scope = "local";
  network.IPAM.Driver = "default";
  // Only the number of entries matters; what the daemon says about each container is not read.
  network.Containers = {{"c1", {}}, {"c2", {}}};
  models::DockerNetwork converted = convertNetwork(network);
  ASSERT_TRUE(converted.IPAM.has_value());
  EXPECT_EQ(converted.ContainerCount, 2);
  EXPECT_EQ(json::EncodeJSON(converted).Value(),
            R"({"network_id":"n1","name":"net","driver":"bridge","scope":"local","ipv6_enabled":false,)"
            R"("internal":false,"attachable":false,"ingress":false,"config_only":false,)"
            R"("ipam":{"driver":"default"},"container_count":2})");
  // With no driver, options or address ranges left, the whole IPAM part has to disappear instead
  // of being sent empty.
  network.IPAM.Driver.clear();
  network.Containers.clear();
  converted = convertNetwork(network);
  EXPECT_FALSE(converted.IPAM.has_value());
  // The two records order their members differently: the API's has subnet, range, gateway, the
  // model's has subnet, gateway, range. The expected value below swaps the last two accordingly,
  // and a conversion by position would fail here.
  network.IPAM.Config = {{"10.9.0.0/24", "10.9.0.128/25", "10.9.0.1", {{"host", "10.9.0.5"}}}};
  converted = convertNetwork(network);
  ASSERT_TRUE(converted.IPAM.has_value());
  EXPECT_EQ(
      converted.IPAM->Config,
      (std::vector<models::DockerIPAMConfig>{{"10.9.0.0/24", "10.9.0.1", "10.9.0.128/25", {{"host", "10.9.0.5"}}}}));
}

TEST(DockerPayload, InventoryMembersAreFlattenedAndCredentialsNeverWritten) {
  models::DockerPayload payload;
  // Recognisable values are set for both credentials. The exact comparisons below would fail if
  // either appeared in the text.
  payload.APIID = "id-secret";
  payload.APIKey = "key-secret";
  payload.Hostname = "host1";
  payload.MachineID = "m1";
  payload.AgentVersion = "1.3.6";
  // Containers, images and updates are written even when empty, as "[]". Empty volumes and
  // networks and an absent daemon record leave no key.
  EXPECT_EQ(
      json::EncodeJSON(payload).Value(),
      R"({"containers":[],"images":[],"updates":[],"hostname":"host1","machine_id":"m1","agent_version":"1.3.6"})");
  payload.DaemonInfo = models::DockerDaemonInfo{"24.0.7", "1.43", "Debian", "x86_64", "6.1.0", 1024, 2};
  // One default volume is enough to bring the "volumes" key back, and it shows which members are
  // written even when empty.
  payload.Volumes.push_back({});
  EXPECT_EQ(json::EncodeJSON(payload).Value(),
            R"({"containers":[],"images":[],"volumes":[{"volume_id":"","name":"","driver":"","scope":""}],)"
            R"("updates":[],"daemon_info":{"version":"24.0.7","api_version":"1.43","os":"Debian",)"
            R"("architecture":"x86_64","kernel_version":"6.1.0","total_memory":1024,"ncpu":2},)"
            R"("hostname":"host1","machine_id":"m1","agent_version":"1.3.6"})");
}

std::string fixturesDir() { return utils::FixturesDir() + "/docker-api"; }

std::vector<std::filesystem::path> fixtureFiles(const std::string& kind) {
  return utils::FixtureFiles("docker-api/" + kind);
}

// Gives "" for text that decodes and the error's message otherwise, so that a failed comparison
// prints the reason.
template <typename T>
std::string decodeError(const std::string& text) {
  auto decoded = json::DecodeJSON<T>(text);
  return decoded.Ok() ? "" : decoded.Err().Message();
}

// Answers of daemons from API 1.22 on decode into the records the inventory reads.
TEST(DockerFixtures, RealAnswersDecode) {
  // The stored answers are optional: without the directory the test is skipped, not failed.
  if (!std::filesystem::is_directory(fixturesDir())) GTEST_SKIP() << "no fixtures at " << fixturesDir();
  for (const auto& file : fixtureFiles("containers-json")) {
    SCOPED_TRACE(file.filename().string());
    auto decoded = json::DecodeJSON<std::vector<APIContainer>>(utils::ReadText(file));
    ASSERT_TRUE(decoded.Ok()) << decoded.Err().Message();
    EXPECT_FALSE(decoded.Value().empty());
    for (const auto& container : decoded.Value()) {
      // Goes one step past decoding, since an ID that was not read would decode without an error
      // and stay empty.
      EXPECT_FALSE(convertContainer(container).ContainerID.empty());
    }
  }
  // Some files hold one object where the list endpoint answers with an array of them.
  const auto isList = [](const std::string& text) {
    // The first character that is not white space tells an array from an object. Text of white
    // space alone counts as no list.
    const auto first = text.find_first_not_of(" \n\t");
    return first != std::string::npos && text[first] == '[';
  };
  for (const auto& file : fixtureFiles("networks")) {
    SCOPED_TRACE(file.filename().string());
    const std::string text = utils::ReadText(file);
    EXPECT_EQ(isList(text) ? decodeError<std::vector<APINetwork>>(text) : decodeError<APINetwork>(text), "");
  }
  for (const auto& file : fixtureFiles("volumes")) {
    SCOPED_TRACE(file.filename().string());
    const std::string text = utils::ReadText(file);
    EXPECT_EQ(isList(text) ? decodeError<std::vector<APIVolume>>(text) : decodeError<APIVolume>(text), "");
  }
  for (const auto& file : fixtureFiles("info")) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(decodeError<APIInfo>(utils::ReadText(file)), "");
  }
  for (const auto& file : fixtureFiles("version")) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(decodeError<APIVersion>(utils::ReadText(file)), "");
  }
  for (const auto& file : fixtureFiles("images-json")) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(decodeError<std::vector<APIImage>>(utils::ReadText(file)), "");
  }

  // One stored answer is checked by value as well. It is looked for separately, so a fixture set
  // without it still passes.
  const std::string watchtower = fixturesDir() + "/containers-json/watchtower-containers.json";
  if (std::filesystem::exists(watchtower)) {
    const auto containers = json::DecodeJSON<std::vector<APIContainer>>(utils::ReadText(watchtower)).Value();
    // at() throws when the file holds fewer containers than expected, which gtest reports as a
    // failure, where an unchecked index would read past the end.
    const auto portainer = convertContainer(containers.at(2));
    EXPECT_EQ(portainer.Name, "portainer");
    EXPECT_EQ(portainer.Ports, (models::StringMap{{"9000/tcp", "0.0.0.0:9000"}}));
    EXPECT_EQ(portainer.ImageRepository, "portainer/portainer");
    EXPECT_EQ(convertContainer(containers.at(3)).Status, "restarting");
  }
}

// A daemon on a socket of the test's own, reached through DOCKER_HOST.
class DockerCollect : public ::testing::Test {
 protected:
  void SetUp() override {
    // A complete set of good answers for one container, image, volume and network. Each test
    // replaces just the answers it is about. The daemon must be listening before a probe is made,
    // so it is started here.
    daemon_ = std::make_unique<FakeDaemon>(socket());
    daemon_->Set("/containers/json?all=1",
                 {200, R"([{"Id":"c1","Names":["/web"],"Image":"nginx:1","ImageID":"sha256:i1",)"
                       R"("Created":1700000000,"State":"running","Status":"Up 2 hours",)"
                       R"("HostConfig":{"NetworkMode":"none"},"NetworkSettings":{"Networks":{}}}])"});
    // One image with two tags, which the inventory turns into two entries.
    daemon_->Set("/images/json", {200, R"([{"Id":"sha256:i1","RepoTags":["nginx:1","nginx:latest"],"Size":10}])"});
    daemon_->Set("/volumes", {200, R"({"Volumes":[{"Name":"v1","Driver":"local","Scope":"local"}],"Warnings":null})"});
    // The size of v1 is found only here; the answer for /volumes carries none.
    daemon_->Set("/system/df", {200, R"({"Volumes":[{"Name":"v1","UsageData":{"Size":7,"RefCount":1}}]})"});
    daemon_->Set("/networks",
                 {200, R"([{"Id":"n1","Name":"none","Driver":"null","Scope":"local","IPAM":{"Driver":"default"}}])"});
    daemon_->Set(
        "/info",
        {200, R"({"OperatingSystem":"Debian","Architecture":"x86_64","KernelVersion":"6.1","MemTotal":99,"NCPU":4})"});
    daemon_->Set("/version", {200, R"({"Version":"20.10.24","ApiVersion":"1.41"})"});
  }

  std::string socket() const { return dir_.File("d.sock"); }

  // The production limits: the fake answers at once, so they cost a passing test nothing and
  // a loaded emulator (the armhf run) does not fail it.
  static Options options() { return {}; }
  // The machine, with DOCKER_HOST naming host (by default the fake daemon's socket) and the
  // other variables given.
  const system::Machine& machine(const std::string& host = "", std::map<std::string, std::string> more = {}) {
    // Set last, so a DOCKER_HOST among the extra variables is replaced. Every call rebuilds the
    // environment from scratch, and nothing from an earlier call stays behind.
    more["DOCKER_HOST"] = host.empty() ? "unix://" + socket() : host;
    machine_.Env = system::EnvironmentOf(std::move(more));
    return machine_;
  }

  models::DockerData collect(utils::CaptureLogger& logger, const Options& settings,
                             const std::map<std::string, std::string>& more = {}) {
    // No probe is made beforehand, so Collect has to find the daemon by itself.
    auto integration = New(logger, machine("", more), settings);
    auto result = integration->Collect(utils::Context::WithTimeout(10s));
    EXPECT_TRUE(result.Ok());
    // Reading the value of a failed result is avoided; the caller gets empty data and the failure
    // is already recorded.
    if (!result.Ok()) return {};
    EXPECT_EQ(result.Value().Name, "docker");
    EXPECT_TRUE(result.Value().Error.empty());
    return std::any_cast<models::DockerData>(result.Value().Data);
  }

  // Declared before the daemon and therefore destroyed after it: the directory must outlast the
  // socket that lies in it.
  utils::TempDir dir_;
  std::unique_ptr<FakeDaemon> daemon_;
  // Comes before machine_, whose initializer takes it.
  system::FakeKernel kernel_;
  system::Machine machine_ = system::TestMachine(utils::Host::System(), kernel_, "/usr/bin/kestrune-agent");
};

TEST_F(DockerCollect, FullInventoryWithNegotiatedVersion) {
  // The network's own answer holds two containers. Set in this test because the shared set has
  // just the list, which names none.
  daemon_->Set("/networks/n1", {200, R"({"Id":"n1","Containers":{"a":{"Name":"x"},"b":{}}})"});
  utils::CaptureLogger logger;
  const models::DockerData data = collect(logger, options());
  ASSERT_EQ(data.Containers.size(), 1u);
  EXPECT_EQ(data.Containers[0].ImageTag, "1");
  EXPECT_EQ(data.Images.size(), 2u);
  ASSERT_EQ(data.Volumes.size(), 1u);
  EXPECT_EQ(data.Volumes[0].SizeBytes, 7);
  ASSERT_EQ(data.Networks.size(), 1u);
  EXPECT_EQ(data.Networks[0].ContainerCount, 2) << "the list has no containers; the network's own answer has";
  ASSERT_TRUE(data.DaemonInfo.has_value());
  EXPECT_EQ(*data.DaemonInfo, (models::DockerDaemonInfo{"20.10.24", "1.41", "Debian", "x86_64", "6.1", 99, 4}));
  // The daemon's 1.41 is older than the client's own version, so every request uses it.
  for (const auto& target : daemon_->Requests()) {
    // The ping comes before a version is agreed on, so its path has no version prefix.
    if (target == "/_ping") continue;
    EXPECT_EQ(target.rfind("/v1.41/", 0), 0u) << target;
  }
  for (const char* message : {"Collecting Docker data...", "Collected containers", "Collected images",
                              "Collected volumes", "Collected networks"}) {
    EXPECT_NE(logger.Find(message), nullptr) << message;
  }
}

TEST_F(DockerCollect, PinnedVersionIsUsedAsGiven) {
  utils::CaptureLogger logger;
  collect(logger, options(), {{"DOCKER_API_VERSION", "1.30"}});
  // The pin differs from the 1.41 that the daemon reports, so the prefix can only come from the
  // environment variable.
  EXPECT_EQ(daemon_->Requests().back().rfind("/v1.30/", 0), 0u);
}

TEST_F(DockerCollect, FailingStepsLeaveTheirPartEmptyAndTheRestIsSent) {
  // Four kinds of failure at once: an error with a JSON message, one in a secondary request, a
  // success whose body has the wrong shape, and an error in plain text.
  daemon_->Set("/images/json", {500, R"({"message":"image store broken"})"});
  daemon_->Set("/system/df", {500, R"({"message":"busy"})"});
  daemon_->Set("/networks", {200, R"({"not":"a list"})"});
  daemon_->Set("/version", {500, "plain text failure\n"});
  utils::CaptureLogger logger;
  const models::DockerData data = collect(logger, options());
  EXPECT_EQ(data.Containers.size(), 1u);
  EXPECT_TRUE(data.Images.empty());
  ASSERT_EQ(data.Volumes.size(), 1u);
  // The disk usage report is an extra: when it fails, the volume stays in the inventory without a
  // size.
  EXPECT_FALSE(data.Volumes[0].SizeBytes.has_value());
  EXPECT_TRUE(data.Networks.empty());
  // /info answered well, but the daemon record is given up as a whole when /version fails.
  EXPECT_FALSE(data.DaemonInfo.has_value());

  const auto error = [&](const char* message) {
    const auto* entry = logger.Find(message);
    // A missing entry gives a visible placeholder, so the comparison fails with a readable text
    // instead of dereferencing null.
    return entry == nullptr ? std::string("<no entry>") : *utils::CaptureLogger::FieldOf(*entry, "error");
  };
  // The text shows the layers of an error: the step that failed, the request, the status, and the
  // message taken out of the daemon's JSON.
  EXPECT_EQ(error("Failed to collect images"),
            "failed to list images: GET /images/json: daemon answered 500: image store broken");
  EXPECT_EQ(error("Failed to get disk usage (volume sizes unavailable)"), "GET /system/df: daemon answered 500: busy");
  EXPECT_EQ(error("Failed to collect networks")
                .rfind("failed to list networks: GET /networks: json: cannot unmarshal object", 0),
            0u)
      << error("Failed to collect networks");
  // An error body that is not JSON is quoted as it stands, without its trailing newline.
  EXPECT_EQ(error("Failed to collect daemon info"),
            "failed to get server version: GET /version: daemon answered 500: plain text failure");
}

TEST_F(DockerCollect, AnswersPastTheLimitFailWithAClearError) {
  Options settings = options();
  // The body below has 1 + 200 + 1 = 202 bytes and is a valid empty list, so nothing but its size
  // can make the request fail.
  settings.Limits.MaxAnswerBytes = 64;
  daemon_->Set("/containers/json?all=1", {200, "[" + std::string(200, ' ') + "]"});
  utils::CaptureLogger logger;
  collect(logger, settings);
  const auto* entry = logger.Find("Failed to collect containers");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(utils::CaptureLogger::FieldOf(*entry, "error"),
            "failed to list containers: GET /containers/json?all=1: answer larger than 64 bytes");
}

TEST_F(DockerCollect, DaemonGoneDuringCollectStillReturnsTheResult) {
  utils::CaptureLogger logger;
  auto integration = New(logger, machine(), options());
  // The successful probe stores the client. Collect therefore does not probe again and meets the
  // missing daemon in its listings.
  ASSERT_TRUE(integration->IsAvailable());
  daemon_.reset();  // the socket goes away between the probe and the listings
  auto result = integration->Collect(utils::Context::WithTimeout(10s));
  // Success with empty parts is the contract here; "docker is not available" is kept for a probe
  // that fails.
  ASSERT_TRUE(result.Ok());
  const auto data = std::any_cast<models::DockerData>(result.Value().Data);
  EXPECT_TRUE(data.Containers.empty());
  EXPECT_FALSE(data.DaemonInfo.has_value());
  for (const char* message : {"Failed to collect containers", "Failed to collect images", "Failed to collect volumes",
                              "Failed to collect networks", "Failed to collect daemon info"}) {
    EXPECT_NE(logger.Find(message), nullptr) << message;
  }
}

TEST_F(DockerCollect, ProbeFailures) {
  struct Row {
    const char* name;
    std::string host;
    const char* message;
  };
  // A socket file nobody listens on.
  const std::string stale = dir_.File("stale.sock");
  { FakeDaemon closed(stale); }
  // Puts an ordinary file at the path after the daemon there has ended. The socket lookup then
  // finds something, and the probe gets as far as the ping.
  dir_.Write("stale.sock", "");
  const std::string slow = dir_.File("slow.sock");
  FakeDaemon slowDaemon(slow);
  slowDaemon.Set("/_ping", FakeAnswer{200, "OK", 0ms, true});
  // The expected message shows how far each probe got: the socket lookup, the making of the
  // client, or the ping. For the TCP and ssh rows no socket path is derived, so they pass over the
  // lookup.
  const Row rows[] = {
      {"no socket", "unix://" + dir_.File("absent.sock"), "Docker socket not found"},
      {"nobody listening", "unix://" + stale, "Failed to ping Docker daemon"},
      {"slow daemon", "unix://" + slow, "Failed to ping Docker daemon"},
      {"tcp nobody listening", "tcp://127.0.0.1:1", "Failed to ping Docker daemon"},
      {"unsupported scheme", "ssh://host", "Failed to create Docker client"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    utils::CaptureLogger logger;
    Options settings = options();
    settings.PingTimeout = 300ms;  // every row fails anyway: a slow machine cannot change the outcome
    auto integration = New(logger, machine(row.host), settings);
    const auto start = std::chrono::steady_clock::now();
    // The time around this call covers just the probe, and 3 s leaves a wide margin over the
    // ping's 300 ms.
    EXPECT_FALSE(integration->IsAvailable());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the probe has its own limit, not the requests' 30 s";
    EXPECT_NE(logger.Find(row.message), nullptr);
    // No client was stored, so Collect probes a second time, fails the same way and returns an
    // error instead of an empty inventory.
    auto collected = integration->Collect(utils::Context::Background());
    ASSERT_FALSE(collected.Ok());
    EXPECT_EQ(collected.Err().Message(), "docker is not available");
  }
}

TEST_F(DockerCollect, DefaultSocketIsLookedUpUnderTheRoot) {
  utils::CaptureLogger logger;
  utils::FakeRunner runner;
  // The host's root is the temporary directory, so the default path leads into it and a real
  // Docker socket on the test machine plays no part.
  utils::Host host(dir_.Root(), runner);
  const system::Machine rooted = system::TestMachine(host, kernel_, "/usr/bin/kestrune-agent");
  // The directory is still empty, so the lookup itself has to fail. A new integration is used for
  // each probe, and no client is carried over.
  EXPECT_FALSE(New(logger, rooted, options())->IsAvailable());
  EXPECT_NE(logger.Find("Docker socket not found"), nullptr);

  std::filesystem::create_directories(dir_.At("/var/run"));
  // The same machine record is used as before; the socket that now exists under the root is what
  // changes the outcome.
  FakeDaemon daemon(dir_.File("/var/run/docker.sock"));
  EXPECT_TRUE(New(logger, rooted, options())->IsAvailable());
}

}  // namespace
}  // namespace kestrune::docker
