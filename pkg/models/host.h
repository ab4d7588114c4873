#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kestrune::models {

struct DiskInfo {
  std::string Name;
  std::string Size;
  std::string MountPoint;

  bool operator==(const DiskInfo&) const = default;
};

struct NetworkAddress {
  std::string Address;
  std::string Family;

  bool operator==(const NetworkAddress&) const = default;
};

struct NetworkInterface {
  std::string Name;
  std::string Type;
  std::vector<NetworkAddress> Addresses;

  bool operator==(const NetworkInterface&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const DiskInfo& d) {
  return out << "{" << d.Name << " " << d.Size << " " << d.MountPoint << "}";
}

inline std::ostream& operator<<(std::ostream& out, const NetworkInterface& n) {
  out << "{" << n.Name << " " << n.Type;
  for (const auto& a : n.Addresses) out << " " << a.Address << "/" << a.Family;
  return out << "}";
}

}  // namespace kestrune::models
