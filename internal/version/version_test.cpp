#include "internal/version/version.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

namespace kestrune::version {
namespace {

// The word the server is told follows the processor this test itself was built for, as its ELF
// header names it (run under qemu-user for the cross builds).
TEST(Architecture, NamesTheProcessorOfTheBuild) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  Elf32_Ehdr header{};  // e_machine sits at the same offset in both classes
  ASSERT_TRUE(self.read(reinterpret_cast<char*>(&header), sizeof header));
  std::string_view expected;
  switch (header.e_machine) {
    case EM_X86_64: expected = "amd64"; break;
    case EM_AARCH64: expected = "arm64"; break;
    case EM_ARM: expected = "arm"; break;
    case EM_386: expected = "386"; break;
    default: FAIL() << "unknown ELF machine " << header.e_machine;
  }
  EXPECT_EQ(Architecture, expected);
}

}  // namespace
}  // namespace kestrune::version
