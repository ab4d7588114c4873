#include "internal/system/kernel.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "internal/utils/host.h"

namespace kestrune::system {
namespace {

struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using IfAddrsList = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

utils::Result<IfAddrsList> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return utils::Error("getifaddrs: " + utils::ErrnoText(errno));
  return IfAddrsList(list);
}

std::vector<std::uint8_t> sockaddrBytes(const sockaddr* address) {
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return {bytes, bytes + 4};
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return {bytes, bytes + 16};
  }
  return {};
}

// Address entries carry the IPv4 label ("eth0:1") as their name; the link is the part before ':'.
std::string linkName(const char* name, const std::vector<std::string>& links) {
  std::string text = name != nullptr ? name : "";
  if (std::find(links.begin(), links.end(), text) != links.end()) return text;
  const auto colon = text.find(':');
  return colon == std::string::npos ? text : text.substr(0, colon);
}

std::vector<std::string> packetLinks(const ifaddrs* list) {
  std::vector<std::string> links;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET || entry->ifa_name == nullptr) continue;
    if (std::find(links.begin(), links.end(), entry->ifa_name) == links.end()) links.emplace_back(entry->ifa_name);
  }
  return links;
}

}  // namespace

bool InterfaceInfo::Up() const { return (Flags & IFF_UP) != 0; }
bool InterfaceInfo::Loopback() const { return (Flags & IFF_LOOPBACK) != 0; }

SystemKernel& SystemKernel::Get() {
  static SystemKernel kernel;
  return kernel;
}

utils::Result<UnameInfo> SystemKernel::Uname() {
  utsname data{};
  if (::uname(&data) != 0) return utils::Error("uname: " + utils::ErrnoText(errno));
  return UnameInfo{data.nodename, data.release, data.machine};
}

utils::Result<std::string> SystemKernel::Hostname() {
  char buffer[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return utils::Error("gethostname: " + utils::ErrnoText(errno));
  return std::string(buffer);
}

utils::Result<StatfsInfo> SystemKernel::Statfs(const std::string& path) {
  struct statfs data {};
  int rc = 0;
  do {
    rc = ::statfs(path.c_str(), &data);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int errnum = errno;
    return utils::Error("statfs " + path + ": " + utils::ErrnoText(errnum),
                        errnum == ENOENT ? utils::ErrorKind::NotFound : utils::ErrorKind::Other);
  }
  // The block counts are in fragment units; f_bsize is only the preferred I/O size, which
  // differs on some network filesystems.
  const auto unit = data.f_frsize != 0 ? data.f_frsize : data.f_bsize;
  return StatfsInfo{static_cast<std::uint64_t>(unit), static_cast<std::uint64_t>(data.f_blocks),
                    static_cast<std::uint64_t>(data.f_bfree), static_cast<std::uint64_t>(data.f_bavail)};
}

utils::Result<std::vector<InterfaceInfo>> SystemKernel::Interfaces() {
  auto list = listInterfaces();
  if (!list.Ok()) return list.Err();
  const ifaddrs* head = list.Value().get();
  std::vector<InterfaceInfo> interfaces;
  // Every link has one AF_PACKET entry, in index order; without them (no packet sockets)
  // the first appearance of each name gives the order.
  const auto links = packetLinks(head);
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const bool packet = entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET;
    if (!links.empty() && !packet) continue;
    const std::string name = links.empty() ? linkName(entry->ifa_name, links) : entry->ifa_name;
    const auto known = std::find_if(interfaces.begin(), interfaces.end(),
                                    [&](const InterfaceInfo& i) { return i.Name == name; });
    if (known == interfaces.end()) interfaces.push_back(InterfaceInfo{name, entry->ifa_flags});
  }
  return interfaces;
}

utils::Result<std::vector<InterfaceAddress>> SystemKernel::InterfaceAddresses(const std::string& name) {
  auto list = listInterfaces();
  if (!list.Ok()) return list.Err();
  const ifaddrs* head = list.Value().get();
  const auto links = packetLinks(head);
  std::vector<InterfaceAddress> v4;
  std::vector<InterfaceAddress> v6;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (linkName(entry->ifa_name, links) != name) continue;
    InterfaceAddress address{sockaddrBytes(entry->ifa_addr), std::nullopt};
    if (entry->ifa_netmask != nullptr) address.PrefixLength = prefixLength(sockaddrBytes(entry->ifa_netmask)).value_or(0);
    (family == AF_INET ? v4 : v6).push_back(std::move(address));
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::optional<std::vector<std::uint8_t>> AsIPv4(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() != 16) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return std::vector<std::uint8_t>(ip.begin() + 12, ip.end());
}

std::string FormatIP(const std::vector<std::uint8_t>& ip) {
  if (const auto v4 = AsIPv4(ip)) {
    return std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." + std::to_string((*v4)[2]) + "." +
           std::to_string((*v4)[3]);
  }
  if (ip.size() != 16) return "";
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(ip[2 * i]) << 8) | ip[2 * i + 1];
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xf;
      if (digit == 0 && leading && shift > 0) continue;
      leading = false;
      text += kHex[digit];
    }
  }
  return text;
}

std::optional<int> prefixLength(const std::vector<std::uint8_t>& mask) {
  int ones = 0;
  bool zeroSeen = false;
  for (const std::uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool set = ((byte >> bit) & 1) != 0;
      if (set && zeroSeen) return std::nullopt;
      if (set) ++ones;
      else zeroSeen = true;
    }
  }
  return ones;
}

}  // namespace kestrune::system
