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

// The flags print as 1 or 0 unless the stream has boolalpha set, as in {bash 5.1 -> 5.2 update=1
// security=0}.
inline std::ostream& operator<<(std::ostream& out, const Package& p) {
  return out << "{" << p.Name << " " << p.CurrentVersion << " -> " << p.AvailableVersion << " update=" << p.NeedsUpdate
             << " security=" << p.IsSecurityUpdate << "}";
}

}  // namespace kestrune::models

namespace kestrune::json {

template <>
struct JSONRecord<models::Package> {
  static constexpr std::string_view Name = "Package";
  static constexpr auto Members = std::make_tuple(
      JSONField("name", &models::Package::Name), JSONField("currentVersion", &models::Package::CurrentVersion),
      JSONField("availableVersion", &models::Package::AvailableVersion, Omit::WhenEmpty),
      JSONField("needsUpdate", &models::Package::NeedsUpdate),
      JSONField("isSecurityUpdate", &models::Package::IsSecurityUpdate));
};

}  // namespace kestrune::json
