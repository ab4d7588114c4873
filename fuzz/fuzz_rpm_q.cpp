// rpm -q kernel --last output, as the reboot check reads it, and the kernel version order it
// compares with. Sections: rpm output, a second version text.

#include "fuzz/fuzz_common.h"
#include "internal/system/reboot.h"
#include "internal/system/system.h"
#include "internal/system/testing/testing.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static system::FakeKernel kernel;
  const auto sections = fuzz::Sections(fuzz::AsText(data, size), 2);
  const std::string_view text = sections[0];
  fuzz::ScriptRunner runner = fuzz::AnswerOne("rpm", {"-q", "kernel", "--last"}, text);
  utils::Host host("", runner);
  system::Detector detector(fuzz::QuietLogger(), host, kernel);

  const std::string latest = detector.getLatestKernelFromRPM();
  if (!latest.empty()) {
    fuzz::Check(!fuzz::HasSpace(latest), "kernel version holds blanks", latest);
    const std::string_view firstLine = text.substr(0, text.find('\n'));
    fuzz::Check(firstLine.find(latest) != std::string_view::npos, "kernel version not from the first line", latest);
  }

  // The order the reboot check uses is a consistent comparison.
  const std::string_view other = sections[1];
  const int forward = system::compareKernelVersions(latest, other);
  const int backward = system::compareKernelVersions(other, latest);
  fuzz::Check(forward >= -1 && forward <= 1, "comparison outside -1..1");
  fuzz::Check(forward == -backward, "comparison is not antisymmetric", other);
  fuzz::Check(system::compareKernelVersions(other, other) == 0, "a version differs from itself", other);
  for (const auto& part : system::parseKernelVersion(other)) {
    fuzz::Check(!part.empty(), "empty kernel version part");
    fuzz::Check(part.find_first_of(".-") == std::string::npos && !fuzz::HasSpace(part), "unsplit version part", part);
  }
  return 0;
}
