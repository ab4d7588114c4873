#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::system {

struct RebootStatus {
  bool Required = false;
  std::string Reason;

  bool operator==(const RebootStatus&) const = default;
};

// Kernel version texts split at '.', '-' and white space, empty parts dropped:
// 5.14.0-362.el9 gives 5, 14, 0, 362, el9.
std::vector<std::string> parseKernelVersion(std::string_view version);

// -1 when a is older than b, 0 when equal, 1 when newer. Parts that are both decimal
// integers compare as numbers of any length, others byte by byte, a missing part as the
// empty text.
int compareKernelVersions(std::string_view a, std::string_view b);

}  // namespace kestrune::system
