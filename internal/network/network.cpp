/*
 * Gathers the default gateway, the name servers and the addressed non-loopback interfaces into one
 * NetworkInfo. Gateway and name servers come from bounded text reads handed to free parsers that
 * need no Manager, so they can be run on plain text. Interfaces come from a kernel list, either
 * queried here or passed in by the caller. A failed source is logged as a warning and yields an
 * empty value, so the other parts are still reported.
 */
#include "internal/network/network.h"

#include "internal/utils/text.h"

namespace kestrune::network {
namespace {

// A read that hit its bound may have cut the last line in two; that part is not data.
utils::Result<std::string> readBounded(const utils::Host& host, std::string_view path, std::size_t bound) {
  auto text = host.ReadFileHead(path, bound);
  // A read of exactly the bound cannot be told from a cut one, so both are trimmed after the last
  // newline. Text that ends in a newline loses nothing; text without one becomes empty.
  if (text.Ok() && text.Value().size() >= bound) {
    const auto lastNewline = text.Value().rfind('\n');
    text.Value().resize(lastNewline == std::string::npos ? 0 : lastNewline + 1);
  }
  return text;
}

}  // namespace

// Only references are kept, so the logger, host and kernel must outlive the Manager.
Manager::Manager(utils::Logger& logger, utils::Host& host, system::Kernel& kernel)
    : logger_(logger), host_(host), kernel_(kernel) {}

Manager New(utils::Logger& logger) { return Manager(logger, utils::Host::System(), system::SystemKernel::Get()); }

Manager New(utils::Logger& logger, utils::Host& host, system::Kernel& kernel) { return Manager(logger, host, kernel); }

NetworkInfo Manager::GetNetworkInfo() { return GetNetworkInfo(kernel_.Interfaces()); }

NetworkInfo Manager::GetNetworkInfo(const system::InterfaceList& interfaces) {
  NetworkInfo info;
  info.Gateway = getGatewayIP();
  info.DNSServers = getDNSServers();
  info.Interfaces = getNetworkInterfaces(interfaces);
  logger_.Debug("Collected gateway, DNS, and interface information",
                {{"gateway", info.Gateway},
                 {"dns_servers", info.DNSServers.size()},
                 {"interfaces", info.Interfaces ? info.Interfaces->size() : 0}});
  return info;
}

utils::Result<std::uint8_t> parseHexByte(std::string_view hex) {
  std::uint8_t value = 0;
  for (const char c : hex) {
    int digit = 0;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return utils::Error(std::string("invalid hex character: ") + c);
    // For "A8" this runs 0 * 16 + 10 = 10, then 10 * 16 + 8 = 168. A third digit would wrap, which
    // hexToIP avoids by passing two at a time.
    value = static_cast<std::uint8_t>(value * 16 + digit);
  }
  return value;
}

std::string hexToIP(std::string_view hex) {
  if (hex.size() != 8) return "";
  std::string ip;
  // The kernel prints the address as one host-order number: the first byte is last.
  for (std::size_t at = 8; at >= 2; at -= 2) {
    auto byte = parseHexByte(hex.substr(at - 2, 2));
    if (!byte.Ok()) return "";
    if (!ip.empty()) ip += '.';
    ip += std::to_string(byte.Value());
  }
  return ip;
}

std::string parseGatewayIP(std::string_view routes) {
  std::string gateway;
  (void)utils::ForEachLine(routes, [&](std::string_view line) {
    const auto fields = utils::SplitFields(line);
    if (fields.size() < 3 || fields[1] != "00000000") return true;
    gateway = hexToIP(fields[2]);
    return gateway.empty();
  });
  return gateway;
}

std::string Manager::getGatewayIP() {
  auto routes = readBounded(host_, "/proc/net/route", kMaxRouteFileBytes);
  if (!routes.Ok()) {
    logger_.Warn("Failed to read /proc/net/route", {{"error", routes.Err()}});
    return "";
  }
  return parseGatewayIP(routes.Value());
}

std::vector<std::string> parseDNSServers(std::string_view resolvConf) {
  std::vector<std::string> servers;
  (void)utils::ForEachTrimmedLine(resolvConf, [&](std::string_view line) {
    if (!utils::StartsWith(line, "nameserver")) return true;
    const auto fields = utils::SplitFields(line);
    // A bare "nameserver" line has one field and is skipped.
    if (fields.size() >= 2) servers.emplace_back(fields[1]);
    return true;
  });
  return servers;
}

std::vector<std::string> Manager::getDNSServers() {
  auto text = readBounded(host_, "/etc/resolv.conf", kMaxResolvConfBytes);
  if (!text.Ok()) {
    logger_.Warn("Failed to read /etc/resolv.conf", {{"error", text.Err()}});
    return {};
  }
  return parseDNSServers(text.Value());
}

std::string interfaceType(std::string_view name) {
  // Only the name's prefix decides: "wlan0" is wifi, "br-1a2b" is a bridge, while "br0" and "va0"
  // fall through to ethernet.
  if (utils::StartsWith(name, "wl") || utils::StartsWith(name, "wifi")) return "wifi";
  if (utils::StartsWith(name, "docker") || utils::StartsWith(name, "br-")) return "bridge";
  return "ethernet";
}

std::optional<std::vector<models::NetworkInterface>> Manager::getNetworkInterfaces() {
  return getNetworkInterfaces(kernel_.Interfaces());
}

std::optional<std::vector<models::NetworkInterface>> Manager::getNetworkInterfaces(
    const system::InterfaceList& interfaces) {
  if (!interfaces.Ok()) {
    logger_.Warn("Failed to get network interfaces", {{"error", interfaces.Err()}});
    return std::vector<models::NetworkInterface>{};
  }
  std::optional<std::vector<models::NetworkInterface>> result;
  for (const auto& interface : interfaces.Value()) {
    // Down interfaces are kept: their addresses are still configured.
    if (interface.Loopback()) continue;
    if (!interface.AddressesListed.Ok()) {
      logger_.Warn("Failed to get addresses for interface",
                   {{"error", interface.AddressesListed.Err()}, {"interface", interface.Name}});
      // One unreadable interface is left out without losing the rest.
      continue;
    }
    models::NetworkInterface entry{interface.Name, interfaceType(interface.Name), {}};
    for (const auto& address : interface.Addresses) {
      if (!address.PrefixLength) continue;
      entry.Addresses.push_back(
          models::NetworkAddress{system::FormatIP(address.IP), system::AsIPv4(address.IP) ? "inet" : "inet6"});
    }
    if (entry.Addresses.empty()) continue;
    // Created with the first entry, so the result stays absent rather than empty when nothing
    // qualifies.
    if (!result) result.emplace();
    result->push_back(std::move(entry));
  }
  return result;
}

}  // namespace kestrune::network
