#pragma once

#include <ostream>
#include <string>

namespace kestrune::models {

struct Repository {
  std::string Name;
  std::string URL;
  std::string Distribution;
  std::string Components;
  std::string RepoType;
  bool IsEnabled = false;
  bool IsSecure = false;

  bool operator==(const Repository&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Repository& r) {
  return out << "{name=" << r.Name << " url=" << r.URL << " dist=" << r.Distribution << " comp=" << r.Components
             << " type=" << r.RepoType << " enabled=" << r.IsEnabled << " secure=" << r.IsSecure << "}";
}

}  // namespace kestrune::models
