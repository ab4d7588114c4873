#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/utils/result.h"

namespace kestrune::utils {

struct PageRange {
  std::uintptr_t Begin = 0;
  std::uintptr_t End = 0;  // one past the last byte; both on page boundaries
};

// The running executable's read-only segments (its code and constants), page-aligned, less
// any page that a writable segment shares.
std::vector<PageRange> programReadOnlyPages();

using AdviseFunction = int (*)(void*, std::size_t, int);

// Asks the kernel to reclaim the executable's read-only pages that no other process maps
// (MADV_PAGEOUT, Linux 5.4 or newer): start-up and a report touch most of the code once, and an
// idle service would otherwise keep all of it resident. The pages are clean and come back from
// the file when next run. An error (an older kernel, an emulator) changes nothing else.
Status PageOutProgram(AdviseFunction advise = ::madvise);

}  // namespace kestrune::utils
