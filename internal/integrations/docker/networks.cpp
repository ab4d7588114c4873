/*
 * Turns the Docker daemon's network list into the program's own network records. collectNetworks
 * fetches the list, converts each entry with convertNetwork, and makes a second request for a
 * network whose entry shows no containers. A failed list ends the call with an error; a failed
 * second request costs only that network's count.
 */
#include "internal/integrations/docker/api_json.h"
#include "internal/integrations/docker/docker.h"

namespace kestrune::docker {

models::DockerNetwork convertNetwork(const APINetwork& network) {
  models::DockerNetwork converted;
  converted.NetworkID = network.Id;
  converted.Name = network.Name;
  converted.Driver = network.Driver;
  converted.Scope = network.Scope;
  converted.IPv6Enabled = network.EnableIPv6;
  converted.Internal = network.Internal;
  converted.Attachable = network.Attachable;
  converted.Ingress = network.Ingress;
  converted.ConfigOnly = network.ConfigOnly;
  converted.Labels = network.Labels;
  // IPAM stays unset when the driver and the config list are both empty; options alone do not
  // bring it in.
  if (!network.IPAM.Config.empty() || !network.IPAM.Driver.empty()) {
    models::DockerIPAM ipam;
    ipam.Driver = network.IPAM.Driver;
    ipam.Options = network.IPAM.Options;
    for (const auto& config : network.IPAM.Config) {
      // The braces fill the fields by position, so this order has to match the target type's.
      ipam.Config.push_back({config.Subnet, config.Gateway, config.IPRange, config.AuxiliaryAddresses});
    }
    converted.IPAM = std::move(ipam);
  }
  converted.ContainerCount = static_cast<int>(network.Containers.size());
  return converted;
}

utils::Result<std::vector<models::DockerNetwork>> Integration::collectNetworks(const utils::Context& ctx) {
  auto listed = get<std::vector<APINetwork>>(ctx, "/networks");
  if (!listed.Ok()) return utils::Wrap("failed to list networks", listed.Err());
  std::vector<models::DockerNetwork> networks;
  networks.reserve(listed.Value().size());
  for (const auto& network : listed.Value()) {
    networks.push_back(convertNetwork(network));
    // The daemon's list leaves the attached containers out; only a network's own answer
    // has them, so the count would otherwise always be 0.
    if (!network.Containers.empty() || network.Id.empty()) continue;
    auto inspected = get<APINetwork>(ctx, "/networks/" + network.Id);
    if (inspected.Ok()) {
      // back() is the record pushed earlier in this same pass, so nothing may be pushed in
      // between.
      networks.back().ContainerCount = static_cast<int>(inspected.Value().Containers.size());
    } else {
      logger_->Debug("Failed to inspect network (container count unavailable)", {{"error", inspected.Err()}});
    }
  }
  return networks;
}

}  // namespace kestrune::docker
