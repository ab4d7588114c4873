// /etc/selinux/config as the detector reads it when getenforce is missing, and getenforce's
// own output when it is there: the status word the report carries.

#include "fuzz/fuzz_common.h"
#include "internal/system/system.h"
#include "internal/system/testing/testing.h"

using namespace kestrune;

namespace {

// Checks for a status read from the configuration file; source is the text shown when "enforcing"
// comes through unchanged.
void checkStatus(const std::string& status, std::string_view source) {
  fuzz::CheckLinePiece(status, "SELinux status");
  fuzz::Check(!fuzz::HasUpperASCII(status), "SELinux status is not lower case", status);
  fuzz::Check(status != "enforcing", "enforcing is reported as enabled", source);
}

}  // namespace

// Sends one input through getSELinuxStatus twice. The runner decides the source: a missing program
// leads to the file, a successful answer supplies the status itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchRoot root;
  static system::FakeKernel kernel;
  const std::string_view text = fuzz::AsText(data, size);

  // Without getenforce: the configuration file.
  {
    root.WriteFile("/etc/selinux/config", text);
    fuzz::ScriptRunner runner(
        [](const std::string& name, const std::vector<std::string>&) { return fuzz::NotInstalled(name); });
    utils::Host host(root.Path(), runner);
    system::Detector detector(fuzz::QuietLogger(), host, kernel);
    const std::string status = detector.getSELinuxStatus();
    checkStatus(status, text);
    // This looks for the raw text anywhere, so a commented "#SELINUX=enforcing" also skips the
    // check. "SELINUXTYPE=targeted" does not contain it, and alone must still give "disabled".
    if (text.find("SELINUX=") == std::string_view::npos) {
      fuzz::Check(status == "disabled", "no SELINUX= line but not disabled", status);
    }
  }

  // With getenforce: its output, trimmed.
  {
    // Answers any command with the input and exit code 0, so the file left in the shared root by
    // the first block is not the source here.
    fuzz::ScriptRunner runner([&](const std::string&, const std::vector<std::string>&) {
      return utils::Result<utils::ProcessResult>(utils::ProcessResult{std::string(text), 0});
    });
    utils::Host host(root.Path(), runner);
    system::Detector detector(fuzz::QuietLogger(), host, kernel);
    const std::string status = detector.getSELinuxStatus();
    // Trimming and lower-casing cannot add bytes, and "enforcing" (9) becomes the shorter
    // "enabled" (7). Empty output must therefore give an empty status.
    fuzz::Check(status.size() <= text.size(), "getenforce status longer than its output", status);
    fuzz::Check(!fuzz::HasUpperASCII(status), "SELinux status is not lower case", status);
    fuzz::Check(status != "enforcing", "enforcing is reported as enabled", text);
  }
  return 0;
}
