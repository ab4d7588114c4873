#pragma once

#include <ostream>
#include <string>

#include "internal/json/members.h"

namespace kestrune::models {

struct Repository {
  std::string Name;
  std::string URL;
  std::string Distribution;
  std::string Components;
  std::string RepoType;
  bool IsEnabled = false;
  bool IsSecure = false;

  // Strings compare exactly, so two URLs that differ only by a trailing slash make unequal
  // repositories.
  bool operator==(const Repository&) const = default;
};

// Values are not quoted, so an empty URL shows as "url= dist=".
inline std::ostream& operator<<(std::ostream& out, const Repository& r) {
  return out << "{name=" << r.Name << " url=" << r.URL << " dist=" << r.Distribution << " comp=" << r.Components
             << " type=" << r.RepoType << " enabled=" << r.IsEnabled << " secure=" << r.IsSecure << "}";
}

}  // namespace kestrune::models

namespace kestrune::json {

template <>
struct JSONRecord<models::Repository> {
  static constexpr std::string_view Name = "Repository";
  static constexpr auto Members = std::make_tuple(
      JSONField("name", &models::Repository::Name), JSONField("url", &models::Repository::URL),
      JSONField("distribution", &models::Repository::Distribution),
      JSONField("components", &models::Repository::Components), JSONField("repoType", &models::Repository::RepoType),
      JSONField("isEnabled", &models::Repository::IsEnabled), JSONField("isSecure", &models::Repository::IsSecure));
};

}  // namespace kestrune::json
