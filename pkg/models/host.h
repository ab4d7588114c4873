/*
 * Records for a host's disks and network interfaces, with their JSON keys and a short text form
 * for streams. A NetworkInterface owns its list of NetworkAddress values. The JSONRecord
 * specialisations must be kept in step with the structs.
 */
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

// Gives one line such as "{sda 20G /}"; an empty member leaves just its separating space.
inline std::ostream& operator<<(std::ostream& out, const DiskInfo& d) {
  return out << "{" << d.Name << " " << d.Size << " " << d.MountPoint << "}";
}

// Addresses are formatted in place, as NetworkAddress has no stream operator here. Each adds a
// space and "address/family", so an interface without any prints as "{eth0 ethernet}".
inline std::ostream& operator<<(std::ostream& out, const NetworkInterface& n) {
  out << "{" << n.Name << " " << n.Type;
  for (const auto& a : n.Addresses) out << " " << a.Address << "/" << a.Family;
  return out << "}";
}

}  // namespace kestrune::models

namespace kestrune::json {

template <>
struct JSONRecord<models::DiskInfo> {
  static constexpr std::string_view Name = "DiskInfo";
  // No key is marked for omission, so empty strings are written too.
  static constexpr auto Members =
      std::make_tuple(JSONField("name", &models::DiskInfo::Name), JSONField("size", &models::DiskInfo::Size),
                      JSONField("mountpoint", &models::DiskInfo::MountPoint));
};

template <>
struct JSONRecord<models::NetworkAddress> {
  static constexpr std::string_view Name = "NetworkAddress";
  static constexpr auto Members = std::make_tuple(JSONField("address", &models::NetworkAddress::Address),
                                                  JSONField("family", &models::NetworkAddress::Family));
};

template <>
struct JSONRecord<models::NetworkInterface> {
  static constexpr std::string_view Name = "NetworkInterface";
  // Addresses nest through the NetworkAddress record above.
  static constexpr auto Members = std::make_tuple(JSONField("name", &models::NetworkInterface::Name),
                                                  JSONField("type", &models::NetworkInterface::Type),
                                                  JSONField("addresses", &models::NetworkInterface::Addresses));
};

}  // namespace kestrune::json
