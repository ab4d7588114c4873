#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/integrations/docker/engine.h"
#include "internal/integrations/docker/event_reader.h"
#include "internal/integrations/integration.h"
#include "internal/system/machine.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"

namespace kestrune::docker {

// The limits, the defaults being the agent's own. Where the daemon is comes from the machine's
// environment.
struct Options {
  std::chrono::milliseconds PingTimeout = std::chrono::seconds(5);
  // After a failed event stream: the first pause, doubled after every stream that delivered
  // nothing, up to the most. The service retries a failed monitoring start the same way.
  std::chrono::milliseconds EventRetryFirst = std::chrono::seconds(5);
  std::chrono::milliseconds EventRetryMost = std::chrono::seconds(60);
  EngineLimits Limits;
};

// Engine API answers, as far as the inventory reads them.
struct APIPort {
  std::string IP;
  int PrivatePort = 0;
  int PublicPort = 0;
  std::string Type;
};
struct APIHostConfig {
  std::string NetworkMode;
};
struct APIContainer {
  std::string Id;
  std::vector<std::string> Names;
  std::string Image;
  std::string ImageID;
  std::int64_t Created = 0;
  std::vector<APIPort> Ports;
  models::StringMap Labels;
  std::string State;
  APIHostConfig HostConfig;
};
struct APIImage {
  std::string Id;
  std::int64_t Created = 0;
  std::int64_t Size = 0;
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  models::StringMap Labels;
};
struct APIUsageData {
  std::int64_t Size = -1;
  std::int64_t RefCount = -1;
};
struct APIVolume {
  std::string Name;
  std::string Driver;
  std::string Mountpoint;
  std::string CreatedAt;
  models::StringMap Labels;
  models::StringMap Options;
  std::string Scope;
  std::optional<APIUsageData> UsageData;
};
struct APIVolumeList {
  std::vector<APIVolume> Volumes;
};
struct APIDiskUsage {
  std::vector<APIVolume> Volumes;
};
struct APIIPAMConfig {
  std::string Subnet;
  std::string IPRange;
  std::string Gateway;
  models::StringMap AuxiliaryAddresses;
};
struct APIIPAM {
  std::string Driver;
  models::StringMap Options;
  std::vector<APIIPAMConfig> Config;
};
struct APINothing {};  // a value only counted
struct APINetwork {
  std::string Id;
  std::string Name;
  std::string Driver;
  std::string Scope;
  bool EnableIPv6 = false;
  bool Internal = false;
  bool Attachable = false;
  bool Ingress = false;
  bool ConfigOnly = false;
  models::StringMap Labels;
  APIIPAM IPAM;
  std::map<std::string, APINothing> Containers;
};
struct APIInfo {
  std::string OperatingSystem;
  std::string Architecture;
  std::string KernelVersion;
  std::int64_t MemTotal = 0;
  int NCPU = 0;
};
struct APIVersion {
  std::string Version;
  std::string ApiVersion;
};

// The Docker integration: inventory through the Engine API and live container events.
class Integration : public integrations::RealtimeIntegration {
 public:
  // The socket is looked up and reached under the machine's root, with the daemon's settings
  // read from its environment at each probe; the machine's host outlives the integration.
  Integration(utils::Logger& logger, const system::Machine& machine, Options options);
  Integration(const Integration&) = delete;
  Integration& operator=(const Integration&) = delete;
  // Ends and joins the event loop.
  ~Integration() override;

  utils::Result<models::IntegrationData> Collect(const utils::Context& ctx) override;
  bool IsAvailable() override;
  std::string Name() const override { return "docker"; }
  int Priority() const override { return 10; }
  bool SupportsRealtime() const override { return true; }
  utils::Status StartMonitoring(const utils::Context& ctx, integrations::EventQueue& queue) override;
  utils::Status StopMonitoring() override;
  // Releases the client's idle connection; the client stays.
  utils::Status Close();

  utils::Result<std::vector<models::DockerContainer>> collectContainers(const utils::Context& ctx);
  utils::Result<std::vector<models::DockerImage>> collectImages(const utils::Context& ctx);
  utils::Result<std::vector<models::DockerVolume>> collectVolumes(const utils::Context& ctx);
  utils::Result<std::vector<models::DockerNetwork>> collectNetworks(const utils::Context& ctx);
  utils::Result<models::DockerDaemonInfo> collectDaemonInfo(const utils::Context& ctx);

  // The event loop: reads the stream until ctx ends, subscribing again after failures.
  void processEvents(const utils::Context& ctx, integrations::EventQueue& queue);
  void handleContainerEvent(const APIEvent& event, integrations::EventQueue& queue);

  bool Monitoring();

 private:
  template <typename T>
  utils::Result<T> get(const utils::Context& ctx, const std::string& path);
  // The stream of one subscription: true when it delivered at least one event.
  bool readStream(const utils::Context& ctx, integrations::EventQueue& queue);

  std::shared_ptr<EngineClient> client_;
  utils::Logger* logger_;
  const utils::Host* host_;
  std::function<std::string(const std::string&)> env_;
  bool monitoring_ = false;
  std::shared_mutex monitoringMu_;  // guards monitoring_, stopMonitoring_ and loop_
  std::optional<utils::Context> stopMonitoring_;
  Options options_;
  std::thread loop_;
  // Where the next subscription starts (Unix nanoseconds): the time of the last event
  // received, else the moment a stream or a start failed; none for "from now on". Written by
  // the event loop, or by StartMonitoring while no loop runs.
  std::optional<std::int64_t> resumeAt_;
};

// On the system machine.
std::unique_ptr<Integration> New(utils::Logger& logger, Options options = {});
std::unique_ptr<Integration> New(utils::Logger& logger, const system::Machine& machine, Options options = {});

// Helpers of the inventory.
struct ImageName {
  std::string Name;
  std::string Tag;
};
ImageName parseImageName(std::string_view reference);
std::string cleanImageRepository(const std::string& name);
std::string determineImageSource(const std::string& name);
std::string normalizeStatus(const std::string& state);
models::StringMap convertPorts(const std::vector<APIPort>& ports);
std::string mapActionToStatus(const std::string& action);
// The pause after pause in the retry schedule of streams and starts: doubled, up to most.
std::chrono::milliseconds nextRetryPause(std::chrono::milliseconds pause, std::chrono::milliseconds most);
// The event stream's since value for a time in Unix nanoseconds: "<seconds>.<nine digits>".
std::string sinceText(std::int64_t unixNano);
// Unix seconds from the Engine API as a time in the host's zone; none for a count outside
// what a time holds (about the years 1678 to 2262).
std::optional<utils::Time> localTimeFromUnix(std::int64_t seconds);
// The Engine API's IDs may carry the digest's algorithm.
std::string trimSHA256(std::string_view id);

models::DockerContainer convertContainer(const APIContainer& container);
std::vector<models::DockerImage> convertImages(const std::vector<APIImage>& images);
std::vector<models::DockerVolume> convertVolumes(const std::vector<APIVolume>& volumes,
                                                 const std::optional<APIDiskUsage>& usage);
models::DockerNetwork convertNetwork(const APINetwork& network);
// The "docker_status" message for one event.
models::DockerStatusMessage statusMessage(const models::DockerStatusEvent& event);

}  // namespace kestrune::docker
