#pragma once

#include <ostream>
#include <string>

#include "internal/json/members.h"

namespace kestrune::models {

struct Package {
  std::string Name;
  std::string CurrentVersion;
  std::string AvailableVersion;
  bool NeedsUpdate = false;
  bool IsSecurityUpdate = false;

  bool operator==(const Package&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Package& p) {
  return out << "{" << p.Name << " " << p.CurrentVersion << " -> " << p.AvailableVersion << " update=" << p.NeedsUpdate
             << " security=" << p.IsSecurityUpdate << "}";
}

template <>
struct JSONRecord<Package> {
  static constexpr std::string_view Name = "Package";
  static constexpr auto Members = std::make_tuple(
      JSONField("name", &Package::Name), JSONField("currentVersion", &Package::CurrentVersion),
      JSONField("availableVersion", &Package::AvailableVersion, Omit::WhenEmpty),
      JSONField("needsUpdate", &Package::NeedsUpdate), JSONField("isSecurityUpdate", &Package::IsSecurityUpdate));
};

}  // namespace kestrune::models
