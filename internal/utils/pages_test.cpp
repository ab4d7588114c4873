#include "internal/utils/pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kestrune::utils {
namespace {

int written = 1;                            // data: must never be paged out
const char kConstant[] = "constant bytes";  // read-only data

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// End is exclusive: with a range of 0x1000 to 0x2000, 0x1fff is covered and 0x2000 is not.
bool covered(const std::vector<PageRange>& ranges, std::uintptr_t at) {
  for (const PageRange& range : ranges) {
    if (at >= range.Begin && at < range.End) return true;
  }
  return false;
}

TEST(ProgramPages, CodeAndConstantsButNoWrittenPage) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::vector<PageRange> ranges = programReadOnlyPages();
  ASSERT_FALSE(ranges.empty());
  for (const PageRange& range : ranges) {
    EXPECT_LT(range.Begin, range.End);
    EXPECT_EQ(range.Begin % page, 0u);
    EXPECT_EQ(range.End % page, 0u);
  }
  EXPECT_TRUE(covered(ranges, address(reinterpret_cast<const void*>(&covered))));
  EXPECT_TRUE(covered(ranges, address(kConstant)));
  EXPECT_FALSE(covered(ranges, address(&written)));
  // Without a write, the compiler could place this file-local variable in read-only data, and the
  // check above would fail.
  ++written;
}

// AdviseFunction is a plain function pointer and cannot carry captures, so the recorder leaves its
// results in these globals.
std::vector<PageRange> advised;
int advisedWith = 0;

int recordAdvice(void* at, std::size_t length, int advice) {
  advised.push_back({address(at), address(at) + length});
  advisedWith = advice;
  return 0;
}

int refuseAdvice(void*, std::size_t, int) {
  errno = EINVAL;  // what a kernel older than 5.4 answers
  return -1;
}

TEST(ProgramPages, PagesOutEveryReadOnlyRange) {
  advised.clear();
  ASSERT_TRUE(PageOutProgram(recordAdvice).Ok());
  const std::vector<PageRange> ranges = programReadOnlyPages();
  // The ranges are computed afresh here; the loaded segments do not change between calls, so order
  // and bounds must match.
  ASSERT_EQ(advised.size(), ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(advised[i].Begin, ranges[i].Begin);
    EXPECT_EQ(advised[i].End, ranges[i].End);
  }
  EXPECT_EQ(advisedWith, 21);  // MADV_PAGEOUT
}

TEST(ProgramPages, ARefusalIsAnErrorAndTheRealCallLeavesTheProgramWorking) {
  const Status refused = PageOutProgram(refuseAdvice);
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Message(), "cannot page out the program's code: Invalid argument");
  // The real kernel (or emulator) may refuse too; either way the code and constants come back.
  (void)PageOutProgram();
  EXPECT_STREQ(kConstant, "constant bytes");
  EXPECT_TRUE(covered(programReadOnlyPages(), address(kConstant)));
}

}  // namespace
}  // namespace kestrune::utils
