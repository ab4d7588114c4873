/*
 * Answers the Kernel interface with C library calls and shared helpers, turning a failed uname or
 * gethostname into an error with the call's name and errno text. The address functions below are
 * pure and work on bytes in network order; FormatIP tries AsIPv4 first, so a mapped address never
 * reaches the IPv6 part.
 */
#include "internal/system/kernel.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/system/netlink.h"
#include "internal/utils/host.h"

namespace kestrune::system {

bool InterfaceInfo::Up() const { return (Flags & IFF_UP) != 0; }
bool InterfaceInfo::Loopback() const { return (Flags & IFF_LOOPBACK) != 0; }

SystemKernel& SystemKernel::Get() {
  // Created on the first call, and only once even when several worker threads arrive together.
  static SystemKernel kernel;
  return kernel;
}

utils::Result<UnameInfo> SystemKernel::Uname() {
  utsname data{};
  if (::uname(&data) != 0) return utils::Error("uname: " + utils::ErrnoText(errno));
  return UnameInfo{data.nodename, data.release, data.machine};
}

utils::Result<std::string> SystemKernel::Hostname() {
  // The buffer starts zeroed and the call is told one byte less, so a terminator remains even if a
  // truncated name comes back without one.
  char buffer[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return utils::Error("gethostname: " + utils::ErrnoText(errno));
  return std::string(buffer);
}

utils::Result<StatfsInfo> SystemKernel::Statfs(const std::string& path) { return utils::Statfs(path); }

InterfaceList SystemKernel::Interfaces() { return DumpInterfaces(); }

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
  // Starting at 1 keeps a single zero group from winning, and the strict comparison below keeps
  // the first of equal runs. In 2001:0:0:1:0:0:0:1 the run of 2 at group 1 gives way to the run of
  // 3 at group 4.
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
      // The loop's own ++i steps over the last group of the run.
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is always written, so a zero group outside
      // the run prints as "0".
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
      // Ones must all come first; an empty mask passes and gives 0.
      if (set && zeroSeen) return std::nullopt;
      if (set)
        ++ones;
      else
        zeroSeen = true;
    }
  }
  return ones;
}

}  // namespace kestrune::system
