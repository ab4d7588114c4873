/*
 * Checks the agent's own _dl_find_object against glibc's, then relies on it for real exception
 * unwinding, and draws a few values from arc4random. The comparison runs first on plain addresses,
 * some inside loaded objects and some outside. The unwinding test then covers throws that start in
 * the executable and pass through libc frames.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

using FindObject = int (*)(void*, dl_find_object*);

int local() { return 1; }

// glibc's own, where it has one (the build host's always does); the executable binds to ours.
FindObject glibcFindObject() {
  // RTLD_NEXT starts the search after the object that holds this code, so the executable's own
  // definition is not found. A null result makes the caller skip.
  return reinterpret_cast<FindObject>(::dlvsym(RTLD_NEXT, "_dl_find_object", "GLIBC_2.35"));
}

TEST(PortableFindObject, AgreesWithGlibc) {
  const FindObject glibc = glibcFindObject();
  if (glibc == nullptr) GTEST_SKIP() << "this glibc has no _dl_find_object to compare with";
  int onStack = 0;
  struct Case {
    const char* name;
    void* address;
  } cases[] = {
      {"this executable", reinterpret_cast<void*>(&local)},
      {"libc", reinterpret_cast<void*>(&::qsort)},
      {"the loader", reinterpret_cast<void*>(glibc)},
      {"the stack", &onStack},
      {"no object", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dl_find_object ours{}, theirs{};
    const int found = _dl_find_object(c.address, &ours);
    ASSERT_EQ(found, glibc(c.address, &theirs));
    // A failed lookup leaves both structs zeroed, so nothing is left to compare.
    if (found != 0) continue;
    EXPECT_EQ(ours.dlfo_eh_frame, theirs.dlfo_eh_frame);
#if DLFO_STRUCT_HAS_EH_COUNT
    EXPECT_EQ(ours.dlfo_eh_count, theirs.dlfo_eh_count);
#endif
    const auto address = reinterpret_cast<std::uintptr_t>(c.address);
    // Our bounds come from unrounded segment addresses, so the test asks only that the half-open
    // range holds the address, not that it equals glibc's.
    EXPECT_LE(reinterpret_cast<std::uintptr_t>(ours.dlfo_map_start), address);
    EXPECT_GT(reinterpret_cast<std::uintptr_t>(ours.dlfo_map_end), address);
  }
}

[[noreturn]] void raise(int value) { throw std::runtime_error(std::to_string(value)); }

TEST(PortableFindObject, ExceptionsUnwindThroughTheExecutableAndLibc) {
  EXPECT_THROW(raise(1), std::runtime_error);
  // A comparison that throws from inside glibc's qsort: the unwinder needs libc's frame table.
  std::vector<int> values{3, 1, 2};
  try {
    ::qsort(values.data(), values.size(), sizeof(int), [](const void*, const void*) -> int { raise(2); });
    ADD_FAILURE() << "qsort returned";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "2");
  }
}

TEST(PortableRandom, ValuesVary) {
  std::set<std::uint32_t> values;
  // Fails only if eight 32-bit draws are all equal, a chance of about 2^-224.
  for (int i = 0; i < 8; ++i) values.insert(::arc4random());
  EXPECT_GT(values.size(), 1u);
}

}  // namespace
