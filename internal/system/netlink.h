#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "internal/system/kernel.h"
#include "internal/utils/result.h"

namespace kestrune::system {

struct NetlinkLimits {
  // Each dump must end within this time.
  std::chrono::milliseconds Time{5000};
  // Each dump's answers together; link messages without statistics are under 1 KiB, so this
  // holds some 60,000 links.
  std::size_t MaxBytes = 64 * 1024 * 1024;
};

// Every link in the kernel's order with its addresses, from one RTM_GETLINK and one
// RTM_GETADDR dump over a NETLINK_ROUTE socket. A failed address dump leaves each link
// without addresses and with the error; a failed link dump is the error.
utils::Result<std::vector<InterfaceInfo>> DumpInterfaces(const NetlinkLimits& limits = {});

}  // namespace kestrune::system
