// The two glibc functions that the static libstdc++ and libgcc of the build's compiler call
// although the oldest glibc the agent runs on lacks them (2.35 brought _dl_find_object, 2.36
// arc4random). Defined here, the executable binds to these and needs no newer glibc. Hidden, so
// that they stand in for the static runtime alone and never interpose glibc's own for the
// shared libraries.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#define HIDDEN __attribute__((visibility("hidden")))

#if DLFO_STRUCT_HAS_EH_DBASE
#error "no _dl_find_object for a processor whose unwinder needs the data base address"
#endif

struct Search {
  uintptr_t address;
  struct dl_find_object* result;
  int found;
};

static int findInObject(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct Search* search = data;
  uintptr_t start = UINTPTR_MAX, end = 0;
  int contains = 0;
  const ElfW(Phdr)* frames = NULL;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* header = &info->dlpi_phdr[i];
    if (header->p_type == DLFO_EH_SEGMENT_TYPE) frames = header;
    if (header->p_type != PT_LOAD) continue;
    const uintptr_t first = info->dlpi_addr + header->p_vaddr, last = first + header->p_memsz;
    if (first < start) start = first;
    if (last > end) end = last;
    if (search->address >= first && search->address < last) contains = 1;
  }
  if (!contains) return 0;
  memset(search->result, 0, sizeof *search->result);
  search->result->dlfo_map_start = (void*)start;
  search->result->dlfo_map_end = (void*)end;
  if (frames != NULL) {
    search->result->dlfo_eh_frame = (void*)(info->dlpi_addr + frames->p_vaddr);
#if DLFO_STRUCT_HAS_EH_COUNT
    search->result->dlfo_eh_count = (int)(frames->p_memsz / 8);  // 8 bytes per index entry
#endif
  }
  search->found = 1;
  return 1;
}

// Slower than glibc's own (dl_iterate_phdr takes the loader's lock), as libgcc was before it.
HIDDEN int _dl_find_object(void* address, struct dl_find_object* result) {
  struct Search search = {(uintptr_t)address, result, 0};
  dl_iterate_phdr(findInObject, &search);
  return search.found ? 0 : -1;
}

HIDDEN uint32_t arc4random(void) {
  uint32_t value;
  for (;;) {
    const ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == (ssize_t)sizeof value) return value;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  // A kernel without getrandom: the same source through the device.
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t got = read(fd, &value, sizeof value);
    close(fd);
    if (got == (ssize_t)sizeof value) return value;
  }
  abort();  // as glibc's own does when no randomness can be had
}
