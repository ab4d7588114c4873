/*
 * Decides whether the host needs a reboot, and finds the running and the newest installed kernel
 * for that decision. checkRebootRequired tries its signals in turn and returns at the first that
 * fires, so the later commands run only when the earlier signals are silent. The installed kernel
 * comes from the first of three sources to give a non-empty text, and only the /boot source ranks
 * versions with compareKernelVersions. A failed lookup becomes empty text or a not-required
 * status, so callers get no error to handle.
 */
#include "internal/system/reboot.h"

#include <algorithm>
#include <optional>

#include "internal/system/system.h"
#include "internal/utils/text.h"

namespace kestrune::system {
namespace {

constexpr std::string_view kRebootFlagPath = "/var/run/reboot-required";

// The digits stay as text rather than a machine integer, so a part of any length compares without
// overflow. Digits is a view into the text given to decimalInteger, which must outlive it.
struct DecimalInteger {
  bool Negative = false;
  std::string_view Digits;  // without leading zeros; empty for zero
};

// An optional sign and digits, of any length.
std::optional<DecimalInteger> decimalInteger(std::string_view text) {
  DecimalInteger number;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    number.Negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Empty text and a lone sign are not numbers, so a missing version part is compared as text.
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // For all zeros find_first_not_of gives npos, which min cuts to the size so that substr stays in
  // range: "007" becomes "7" and "000" becomes empty.
  number.Digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  if (number.Digits.empty()) number.Negative = false;  // -0 is 0
  return number;
}

// string_view::compare promises only the sign of its result, not exactly -1 or 1.
int sign(int order) { return order < 0 ? -1 : (order > 0 ? 1 : 0); }

// Digit strings without leading zeros order by length first, then as text.
int compareMagnitude(std::string_view x, std::string_view y) {
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return sign(x.compare(y));
}

// A number against a non-number is compared as text. The missing third part of 5.14 is empty and
// sorts before "0", so 5.14 is older than 5.14.0.
int comparePart(std::string_view a, std::string_view b) {
  const auto x = decimalInteger(a);
  const auto y = decimalInteger(b);
  if (x && y) {
    if (x->Negative != y->Negative) return x->Negative ? -1 : 1;
    const int order = compareMagnitude(x->Digits, y->Digits);
    // Between two negatives the larger magnitude is the smaller number: -5 against -3 gives 1 by
    // magnitude and -1 here.
    return x->Negative ? -order : order;
  }
  return sign(a.compare(b));
}

}  // namespace

std::vector<std::string> parseKernelVersion(std::string_view version) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : version) {
    if (c == '.' || c == '-' || utils::IsSpace(c)) {
      if (!part.empty()) parts.push_back(std::move(part));
      // A moved-from string has unspecified contents, so it must be cleared before the next part
      // is built in it.
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

// The first differing part decides: 5.14.0-362 and 5.14.0-70 agree on 5, 14 and 0, then 362 beats
// 70 and the result is 1. Texts that differ only in separators, such as 5.14-0 and 5.14.0, are
// equal.
int compareKernelVersions(std::string_view a, std::string_view b) {
  const auto partsA = parseKernelVersion(a);
  const auto partsB = parseKernelVersion(b);
  const std::size_t length = std::max(partsA.size(), partsB.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::string_view x = i < partsA.size() ? std::string_view(partsA[i]) : std::string_view();
    const std::string_view y = i < partsB.size() ? std::string_view(partsB[i]) : std::string_view();
    if (const int order = comparePart(x, y); order != 0) return order;
  }
  return 0;
}

RebootStatus Detector::CheckRebootRequired() { return checkRebootRequired(nullptr); }

// Empty text here means that no installed kernel is known: the mismatch test is then skipped
// without a new lookup.
RebootStatus Detector::CheckRebootRequired(const std::string& latestInstalled) {
  return checkRebootRequired(&latestInstalled);
}

RebootStatus Detector::checkRebootRequired(const std::string* latestInstalled) {
  if (host_.Stat(kRebootFlagPath).Ok()) {
    logger_.Debug("Reboot required: /var/run/reboot-required file exists");
    return {true, "Reboot flag file exists"};
  }
  if (auto restarting = checkNeedsRestarting(); restarting.Required) {
    logger_.Debug("Reboot required: needs-restarting check", {{"reason", restarting.Reason}});
    return restarting;
  }
  const std::string running = getRunningKernel();
  const std::string latest = latestInstalled != nullptr ? *latestInstalled : getLatestInstalledKernel();
  // This tests for different text, not for a newer version, so both sides must be spelled alike,
  // down to the architecture suffix.
  if (!latest.empty() && latest != running) {
    logger_.Debug("Reboot required: kernel version mismatch", {{"running", running}, {"latest", latest}});
    return {true, "Kernel version mismatch"};
  }
  logger_.Debug("No reboot required");
  return {false, "No reboot required"};
}

// An absent tool or a failed start gives the default status, not required, so checkRebootRequired
// goes on to the kernel comparison.
RebootStatus Detector::checkNeedsRestarting() {
  auto& runner = host_.Runner();
  if (!runner.LookPath("needs-restarting")) {
    logger_.Debug("needs-restarting command not found, skipping check");
    return {};
  }
  // Exit status 1 means "reboot needed"; the output is only the tool's explanation, so it goes
  // to /dev/null (a background child holding a pipe would stall the report). A run ended by a
  // signal also counts as "needed"; only a failure to start is a failed check.
  auto result = runner.Exec("needs-restarting", {"-r"}, utils::ExecOptions({}, utils::StdoutMode::Discard));
  if (!result.Ok()) {
    logger_.Debug("needs-restarting command failed", {{"error", result.Err()}});
    return {};
  }
  if (result.Value().ExitStatus == 0) return {};
  return {true, "needs-restarting indicates reboot needed"};
}

std::string Detector::getRunningKernel() {
  auto output = host_.Runner().Output("uname", {"-r"});
  if (!output.Ok()) {
    logger_.Warn("Failed to get running kernel version", {{"error", output.Err()}});
    return "";
  }
  // uname ends its output with a newline, which would make the text differ from an installed
  // version of the same name.
  return std::string(utils::TrimSpace(output.Value()));
}

std::string Detector::GetLatestInstalledKernel() { return getLatestInstalledKernel(); }

std::string Detector::getLatestInstalledKernel() {
  for (auto source :
       {&Detector::getLatestKernelFromBoot, &Detector::getLatestKernelFromRPM, &Detector::getLatestKernelFromDpkg}) {
    std::string kernel = (this->*source)();
    if (!kernel.empty()) return kernel;
  }
  logger_.Debug("Could not determine latest installed kernel");
  return "";
}

std::string Detector::getLatestKernelFromBoot() {
  const auto entries = host_.ListDirectory("/boot");
  if (!entries.Ok()) {
    logger_.Debug("Failed to read /boot directory", {{"error", entries.Err()}});
    return "";
  }
  std::vector<std::string> kernels;
  for (const auto& entry : entries.Value()) {
    if (!utils::StartsWith(entry.Name, "vmlinuz-")) continue;
    // 8 is the length of "vmlinuz-": vmlinuz-5.14.0-362.el9.x86_64 gives 5.14.0-362.el9.x86_64.
    std::string version = entry.Name.substr(8);
    if (utils::Contains(version, "generic") || utils::Contains(version, "recovery")) continue;
    kernels.push_back(std::move(version));
  }
  // The newest by a linear scan, not a sort: the mixed number/text order is not transitive
  // for every set of names (2 < 10 < 1a < 2), and std::sort needs a strict weak order.
  std::string newest;
  for (auto& kernel : kernels) {
    // On a tie the later entry wins. Moving out of the list is fine because each element is
    // visited once.
    if (newest.empty() || compareKernelVersions(kernel, newest) >= 0) newest = std::move(kernel);
  }
  return newest;
}

std::string Detector::getLatestKernelFromRPM() {
  auto& runner = host_.Runner();
  if (!runner.LookPath("rpm")) return "";
  auto output = runner.Output("rpm", {"-q", "kernel", "--last"});
  if (!output.Ok()) {
    logger_.Debug("Failed to query RPM for kernel packages", {{"error", output.Err()}});
    return "";
  }
  const auto first = utils::FirstLine(output.Value());
  if (!first.Ok()) {
    logger_.Debug("Failed to query RPM for kernel packages", {{"error", first.Err()}});
    return "";
  }
  const auto fields = utils::SplitFields(first.Value());
  if (fields.empty()) return "";
  // rpm --last puts the most recently installed package first, so the first field of the first
  // line is enough: kernel-5.14.0-362.el9.x86_64 loses its 7-character prefix.
  std::string_view package = fields[0];
  if (utils::StartsWith(package, "kernel-")) package.remove_prefix(7);
  return std::string(package);
}

std::string Detector::getLatestKernelFromDpkg() {
  auto& runner = host_.Runner();
  if (!runner.LookPath("dpkg")) return "";
  auto output = runner.Output("dpkg", {"-l"});
  if (!output.Ok()) {
    logger_.Debug("Failed to query dpkg for kernel packages", {{"error", output.Err()}});
    return "";
  }
  std::string latest;
  // Only the state and the name matter; the descriptions after them are long.
  std::vector<std::string_view> fields;
  const auto error = utils::ForEachLine(output.Value(), [&](std::string_view line) {
    utils::SplitFieldsInto(line, fields, 2);
    // "ii" marks a package that is wanted and installed, so one removed with its configuration
    // left behind ("rc") is passed over. From linux-image-6.1.0-18-amd64 the 12-character prefix
    // is cut, leaving 6.1.0-18-amd64.
    if (fields.size() >= 2 && fields[0] == "ii" && utils::StartsWith(fields[1], "linux-image-")) {
      const std::string_view rest = fields[1].substr(12);
      if (rest != "generic" && rest != "lowlatency") latest = std::string(rest);
    }
    return true;
  });
  // A scan that fails part way drops whatever name it had already found.
  if (!error.Ok()) {
    logger_.Debug("Failed to query dpkg for kernel packages", {{"error", error.Err()}});
    return "";
  }
  return latest;
}

}  // namespace kestrune::system
