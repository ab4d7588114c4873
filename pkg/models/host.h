#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/json/members.h"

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

template <>
struct JSONRecord<DiskInfo> {
  static constexpr std::string_view Name = "DiskInfo";
  static constexpr auto Members =
      std::make_tuple(JSONField("name", &DiskInfo::Name), JSONField("size", &DiskInfo::Size),
                      JSONField("mountpoint", &DiskInfo::MountPoint));
};

template <>
struct JSONRecord<NetworkAddress> {
  static constexpr std::string_view Name = "NetworkAddress";
  static constexpr auto Members =
      std::make_tuple(JSONField("address", &NetworkAddress::Address), JSONField("family", &NetworkAddress::Family));
};

template <>
struct JSONRecord<NetworkInterface> {
  static constexpr std::string_view Name = "NetworkInterface";
  static constexpr auto Members =
      std::make_tuple(JSONField("name", &NetworkInterface::Name), JSONField("type", &NetworkInterface::Type),
                      JSONField("addresses", &NetworkInterface::Addresses));
};

}  // namespace kestrune::models
