#include "internal/utils/pages.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace kestrune::utils {
namespace {

struct Segments {
  std::uintptr_t page = 0;
  std::vector<PageRange> readOnly;
  std::vector<PageRange> writable;
};

int collectProgram(dl_phdr_info* info, std::size_t, void* data) {
  auto& segments = *static_cast<Segments*>(data);
  const std::uintptr_t page = segments.page;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || header.p_memsz == 0) continue;
    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    const PageRange range{begin & ~(page - 1), (begin + header.p_memsz + page - 1) & ~(page - 1)};
    ((header.p_flags & PF_W) != 0 ? segments.writable : segments.readOnly).push_back(range);
  }
  return 1;  // the executable comes first; the libraries are shared with other processes
}

}  // namespace

std::vector<PageRange> programReadOnlyPages() {
  Segments segments;
  segments.page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  ::dl_iterate_phdr(collectProgram, &segments);
  std::vector<PageRange> pages;
  for (PageRange range : segments.readOnly) {
    // A page shared with data is left alone: paging out written memory would mean swapping it.
    // Segments do not overlap, so such a page can only be at either end.
    for (const PageRange& data : segments.writable) {
      if (data.Begin >= range.End || data.End <= range.Begin) continue;
      if (data.Begin <= range.Begin) range.Begin = std::min(data.End, range.End);
      if (data.End >= range.End) range.End = std::max(data.Begin, range.Begin);
    }
    if (range.Begin < range.End) pages.push_back(range);
  }
  return pages;
}

Status PageOutProgram(AdviseFunction advise) {
  for (const PageRange& range : programReadOnlyPages()) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the range comes from the loaded segments
    if (advise(reinterpret_cast<void*>(range.Begin), range.End - range.Begin, MADV_PAGEOUT) != 0) {
      return Error(std::string("cannot page out the program's code: ") + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace kestrune::utils
