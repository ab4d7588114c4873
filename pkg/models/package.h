#pragma once

#include <ostream>
#include <string>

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
  return out << "{" << p.Name << " " << p.CurrentVersion << " -> " << p.AvailableVersion
             << " update=" << p.NeedsUpdate << " security=" << p.IsSecurityUpdate << "}";
}

}  // namespace kestrune::models
