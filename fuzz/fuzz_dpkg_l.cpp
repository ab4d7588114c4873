// dpkg -l output, as the reboot check reads it for the newest installed kernel image.

#include "fuzz/fuzz_common.h"
#include "internal/system/system.h"
#include "internal/system/testing/testing.h"

using namespace kestrune;

// The input becomes the answer to "dpkg -l", so the detector's own parsing runs without dpkg. An
// empty version means no kernel was found and passes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static system::FakeKernel kernel;
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::ScriptRunner runner = fuzz::AnswerOne("dpkg", {"-l"}, text);
  utils::Host host("", runner);
  system::Detector detector(fuzz::QuietLogger(), host, kernel);

  const std::string kernelVersion = detector.getLatestKernelFromDpkg();
  if (!kernelVersion.empty()) {
    fuzz::Check(!fuzz::HasSpace(kernelVersion), "kernel version holds blanks", kernelVersion);
    fuzz::Check(kernelVersion != "generic" && kernelVersion != "lowlatency", "meta package taken for a kernel");
    // The prefix ties the version to a package name: for 6.1.0-13-amd64 the text must hold
    // linux-image-6.1.0-13-amd64, not just the digits in another column.
    fuzz::Check(text.find("linux-image-" + kernelVersion) != std::string_view::npos,
                "kernel version not from a linux-image package", kernelVersion);
  }
  return 0;
}
