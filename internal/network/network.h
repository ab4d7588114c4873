#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/system/kernel.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"
#include "pkg/models/host.h"

namespace kestrune::network {

// Upper bounds for the two files read whole; a line cut by the bound is dropped. The kernel
// pads each route line to 128 bytes, so the route bound holds about 8,000 routes.
inline constexpr std::size_t kMaxRouteFileBytes = 1024 * 1024;
inline constexpr std::size_t kMaxResolvConfBytes = 256 * 1024;

struct NetworkInfo {
  std::string Gateway;
  std::vector<std::string> DNSServers;
  // Absent (JSON null) when no interface qualifies, empty after a failed interface query.
  std::optional<std::vector<models::NetworkInterface>> Interfaces;
};

// Gateway, name servers and interfaces of the host report; every failure degrades to an
// empty value.
class Manager {
 public:
  Manager(utils::Logger& logger, utils::Host& host, system::Kernel& kernel);

  NetworkInfo GetNetworkInfo();
  // The same over an interface list the caller already has.
  NetworkInfo GetNetworkInfo(const system::InterfaceList& interfaces);

  std::string getGatewayIP();
  std::vector<std::string> getDNSServers();
  std::optional<std::vector<models::NetworkInterface>> getNetworkInterfaces();
  std::optional<std::vector<models::NetworkInterface>> getNetworkInterfaces(const system::InterfaceList& interfaces);

 private:
  utils::Logger& logger_;
  utils::Host& host_;
  system::Kernel& kernel_;
};

// The production host and kernel.
Manager New(utils::Logger& logger);
Manager New(utils::Logger& logger, utils::Host& host, system::Kernel& kernel);

// The gateway of the first default route in /proc/net/route text, or empty text.
std::string parseGatewayIP(std::string_view routes);
// The second field of each "nameserver" line, in file order, duplicates kept.
std::vector<std::string> parseDNSServers(std::string_view resolvConf);
// An 8-digit route table address (bytes in little-endian order) as dotted decimal, or empty text.
std::string hexToIP(std::string_view hex);
// Hex digits folded into one byte (wrapping); an empty text gives 0.
utils::Result<std::uint8_t> parseHexByte(std::string_view hex);
// "wifi", "bridge" or "ethernet", by the interface name.
std::string interfaceType(std::string_view name);

}  // namespace kestrune::network
