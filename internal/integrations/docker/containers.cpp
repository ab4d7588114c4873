/*
 * Turns the daemon's container list into the inventory's container records. collectContainers
 * fetches the list and hands each entry to convertContainer, which cuts the image reference into
 * name and tag, derives a short repository and a source label from that name, and maps state,
 * ports and creation time. The helpers share no state and report no errors: input they cannot
 * place becomes a fallback such as "latest", "unknown" or "private", or an absent time. Only the
 * request itself can make the listing fail.
 */
#include "internal/integrations/docker/api_json.h"
#include "internal/integrations/docker/docker.h"

#include <limits>

namespace kestrune::docker {
namespace {

// Registry hosts as their operators publish them.
constexpr std::string_view kGitHubRegistry = "ghcr.io";
constexpr std::string_view kGitHubPackages = "docker.pkg.github.com";
constexpr std::string_view kGitLabRegistry = "registry.gitlab.com";
constexpr std::string_view kGoogleRegistry = "gcr.io";
constexpr std::string_view kGoogleArtifactDomain = "pkg.dev";
constexpr std::string_view kQuayRegistry = "quay.io";
constexpr std::string_view kRedHatRegistry = "registry.access.redhat.com";
constexpr std::string_view kAzureDomain = "azurecr.io";
constexpr std::string_view kAWSDomain = "amazonaws.com";
constexpr std::string_view kDockerHubDomain = "docker.io";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::optional<utils::Time> localTimeFromUnix(std::int64_t seconds) {
  // The count becomes nanoseconds in 64 bits, so the bound is 9223372036 - 1 = 9223372035 seconds
  // either way. Checking before the multiplication keeps it from overflowing.
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (seconds > kMost || seconds < -kMost) return std::nullopt;
  return utils::InLocalZone(utils::Nanoseconds(std::chrono::seconds(seconds)));
}

ImageName parseImageName(std::string_view reference) {
  // The last of the two separators decides. In "registry.local:5000/app" it is the slash, so the
  // port's colon is not taken for a tag and the tag becomes "latest"; in "localhost:5000/app:9" it
  // is the colon and the tag is "9". A colon at position 0 leaves the reference whole.
  const auto at = reference.find_last_of(":/");
  if (at != std::string_view::npos && at > 0 && reference[at] == ':') {
    return {std::string(reference.substr(0, at)), std::string(reference.substr(at + 1))};
  }
  return {std::string(reference), "latest"};
}

std::string cleanImageRepository(const std::string& name) {
  for (const std::string_view host : {kGitHubRegistry, kGitLabRegistry, kGoogleRegistry, kQuayRegistry}) {
    const std::string prefix = std::string(host) + "/";
    // The name must be longer than the prefix, so "ghcr.io/" alone stays as it is instead of
    // becoming empty.
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) return name.substr(prefix.size());
  }
  return name;
}

std::string determineImageSource(const std::string& name) {
  if (name.empty()) return "unknown";
  const auto slash = name.find('/');
  if (slash == std::string::npos) return "docker-hub";
  const std::string_view registry = std::string_view(name).substr(0, slash);
  // A first component without a dot or colon is a user or organisation on the hub, not a host:
  // "acme/app" ends here, "localhost:5000/app" goes on to the registry checks.
  if ((!contains(registry, ".") && !contains(registry, ":")) || registry == kDockerHubDomain) return "docker-hub";
  if (registry == kGitHubRegistry || registry == kGitHubPackages) return "github";
  if (registry == kGitLabRegistry) return "gitlab";
  if (registry.rfind(kGoogleRegistry, 0) == 0 || contains(registry, kGoogleArtifactDomain)) return "google";
  if (registry == kQuayRegistry) return "quay";
  if (registry == kRedHatRegistry) return "redhat";
  if (contains(registry, kAzureDomain)) return "azure";
  if (contains(registry, kAWSDomain)) return "aws";
  return "private";
}

std::string normalizeStatus(const std::string& state) {
  // The match is exact and case-sensitive, so "Running" gives "unknown".
  for (const char* known : {"running", "exited", "paused", "created", "restarting", "removing", "dead"}) {
    if (state == known) return state;
  }
  return "unknown";
}

models::StringMap convertPorts(const std::vector<APIPort>& ports) {
  models::StringMap converted;
  for (const auto& port : ports) {
    // A port that is exposed but not published has public port 0 and no host side to record.
    if (port.PublicPort == 0) continue;
    // The key leaves out the host address, so a port published on both IPv4 and IPv6 keeps the
    // entry listed last.
    converted[std::to_string(port.PrivatePort) + "/" + port.Type] = port.IP + ":" + std::to_string(port.PublicPort);
  }
  return converted;
}

models::DockerContainer convertContainer(const APIContainer& container) {
  models::DockerContainer converted;
  converted.ContainerID = trimSHA256(container.Id);
  if (!container.Names.empty()) {
    const std::string& first = container.Names.front();
    converted.Name = !first.empty() && first.front() == '/' ? first.substr(1) : first;
  }
  ImageName image = parseImageName(container.Image);
  converted.ImageRepository = cleanImageRepository(image.Name);
  // The source needs the name with its host: from the cleaned "acme/app" a ghcr.io image would
  // count as docker-hub. Both derivations must also come before the name is moved away below.
  converted.ImageSource = determineImageSource(image.Name);
  converted.ImageName = std::move(image.Name);
  converted.ImageTag = std::move(image.Tag);
  converted.ImageID = trimSHA256(container.ImageID);
  converted.Status = normalizeStatus(container.State);
  converted.State = container.State;
  converted.Ports = convertPorts(container.Ports);
  if (container.Created > 0) converted.CreatedAt = localTimeFromUnix(container.Created);
  converted.Labels = container.Labels;
  converted.NetworkMode = container.HostConfig.NetworkMode;
  return converted;
}

utils::Result<std::vector<models::DockerContainer>> Integration::collectContainers(const utils::Context& ctx) {
  // Without all=1 the daemon lists running containers only.
  auto listed = get<std::vector<APIContainer>>(ctx, "/containers/json?all=1");
  if (!listed.Ok()) return utils::Wrap("failed to list containers", listed.Err());
  std::vector<models::DockerContainer> containers;
  containers.reserve(listed.Value().size());
  for (const auto& container : listed.Value()) containers.push_back(convertContainer(container));
  return containers;
}

}  // namespace kestrune::docker
