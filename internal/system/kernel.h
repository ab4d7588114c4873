#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/utils/files.h"
#include "internal/utils/result.h"

namespace kestrune::system {

struct UnameInfo {
  std::string NodeName;
  std::string Release;
  std::string Machine;
};

using StatfsInfo = utils::StatfsInfo;

struct InterfaceAddress {
  std::vector<std::uint8_t> IP;     // 4 or 16 bytes
  std::optional<int> PrefixLength;  // absent when the kernel gave no netmask

  bool operator==(const InterfaceAddress&) const = default;
};

// A link with the addresses the kernel keeps for it, whatever their labels: IPv4 first, then
// IPv6, each in the kernel's order.
struct InterfaceInfo {
  InterfaceInfo() = default;
  InterfaceInfo(std::string name, unsigned flags, std::vector<InterfaceAddress> addresses = {})
      : Name(std::move(name)), Flags(flags), Addresses(std::move(addresses)) {}

  std::string Name;
  unsigned Flags = 0;  // IFF_* bits
  std::vector<InterfaceAddress> Addresses;
  // Failed when the addresses could not be listed; Addresses is then empty.
  utils::Status AddressesListed;

  bool Up() const;
  bool Loopback() const;
};

// A kernel's answer to Interfaces(), which one report shares between its collectors.
using InterfaceList = utils::Result<std::vector<InterfaceInfo>>;

// The kernel calls that no file under /proc or /sys answers. One real implementation and one
// fake (internal/system/testing/testing.h); both may be called from query worker threads.
class Kernel {
 public:
  virtual ~Kernel() = default;

  virtual utils::Result<UnameInfo> Uname() = 0;
  virtual utils::Result<std::string> Hostname() = 0;
  virtual utils::Result<StatfsInfo> Statfs(const std::string& path) = 0;
  // Links in the kernel's order, each with its addresses, read in one pass over the system.
  virtual InterfaceList Interfaces() = 0;
};

class SystemKernel : public Kernel {
 public:
  // The process-wide instance; it has no state.
  static SystemKernel& Get();

  utils::Result<UnameInfo> Uname() override;
  utils::Result<std::string> Hostname() override;
  utils::Result<StatfsInfo> Statfs(const std::string& path) override;
  InterfaceList Interfaces() override;
};

// 4 bytes as is, the last 4 of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), else nullopt.
std::optional<std::vector<std::uint8_t>> AsIPv4(const std::vector<std::uint8_t>& ip);

// Dotted decimal for IPv4 (also when mapped into IPv6), the RFC 5952 form for IPv6; empty
// text for any other length.
std::string FormatIP(const std::vector<std::uint8_t>& ip);

// The netmask's leading one bits, or nullopt when the mask is not contiguous.
std::optional<int> prefixLength(const std::vector<std::uint8_t>& mask);

}  // namespace kestrune::system
