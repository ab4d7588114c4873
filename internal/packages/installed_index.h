#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::packages {

struct InstalledEntry {
  std::string_view Name;
  std::string_view Version;
};

// The installed map as one array sorted by name, of views into text the caller keeps alive
// (the tool's output, or a map's strings). A tree node and two strings per package cost
// several times the line they came from; an entry here costs 32 bytes and no allocation.
class InstalledIndex {
 public:
  InstalledIndex() = default;
  // Entries in the order the tool printed them; a later entry for a name replaces the earlier.
  explicit InstalledIndex(std::vector<InstalledEntry> entries);

  // nullptr when the name is not installed.
  const InstalledEntry* Find(std::string_view name) const;
  // The entries whose name begins with prefix, a run in name order: [first, second).
  std::pair<const InstalledEntry*, const InstalledEntry*> WithPrefix(std::string_view prefix) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const InstalledEntry* begin() const { return entries_.data(); }
  const InstalledEntry* end() const { return entries_.data() + entries_.size(); }

 private:
  std::vector<InstalledEntry> entries_;
};

}  // namespace kestrune::packages
