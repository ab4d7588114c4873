#include "internal/packages/installed_index.h"

#include <algorithm>
#include <utility>

namespace kestrune::packages {
namespace {

bool nameLess(const InstalledEntry& a, const InstalledEntry& b) { return a.Name < b.Name; }

}  // namespace

InstalledIndex::InstalledIndex(std::vector<InstalledEntry> entries) : entries_(std::move(entries)) {
  // The tools print in name order, so the sort is skipped almost always. It is stable, so of
  // equal names the one printed last is still last of its run.
  if (!std::is_sorted(entries_.begin(), entries_.end(), nameLess)) {
    std::stable_sort(entries_.begin(), entries_.end(), nameLess);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && entries_[i + 1].Name == entries_[i].Name) continue;
    entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
}

const InstalledEntry* InstalledIndex::Find(std::string_view name) const {
  const auto found =
      std::lower_bound(entries_.begin(), entries_.end(), name,
                       [](const InstalledEntry& entry, std::string_view key) { return entry.Name < key; });
  return found != entries_.end() && found->Name == name ? &*found : nullptr;
}

std::pair<const InstalledEntry*, const InstalledEntry*> InstalledIndex::WithPrefix(std::string_view prefix) const {
  const InstalledEntry* first = std::lower_bound(
      begin(), end(), prefix, [](const InstalledEntry& entry, std::string_view key) { return entry.Name < key; });
  const InstalledEntry* last = std::partition_point(
      first, end(), [&](const InstalledEntry& entry) { return entry.Name.substr(0, prefix.size()) == prefix; });
  return {first, last};
}

}  // namespace kestrune::packages
