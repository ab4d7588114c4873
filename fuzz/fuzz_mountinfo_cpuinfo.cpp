// /proc/self/mountinfo (with /proc/filesystems) and /proc/cpuinfo, plus the other small
// /proc and /sys texts the hardware figures come from. Sections: mountinfo, filesystems,
// cpuinfo, CPU list, meminfo, loadavg and uptime.

#include <cmath>

#include "fuzz/fuzz_common.h"
#include "internal/system/facility.h"

using namespace kestrune;

namespace {

// A second count to hold parseCPUInfo against. The key is the trimmed text before the first colon,
// so "processor : 0" counts, while "processor 0" and "model name : processor" do not.
int countProcessorKeys(std::string_view text) {
  int count = 0;
  (void)utils::ForEachLine(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && utils::TrimSpace(line.substr(0, colon)) == "processor") ++count;
    return true;
  });
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto sections = fuzz::Sections(fuzz::AsText(data, size), 7);

  // Parsed first because parseMountinfo takes this set to tell physical types from virtual ones.
  std::set<std::string, std::less<>> physical = system::parsePhysicalFilesystems(sections[1]);
  for (const auto& type : physical) {
    fuzz::Check(!type.empty() && !fuzz::HasSpace(type), "filesystem type is empty or holds blanks", type);
  }
  // Without a fallback, an input that lists no physical type would leave parseMountinfo little to
  // accept but zfs, which passes the check below without being in the set.
  if (physical.empty()) physical = {"ext4", "xfs", "btrfs", "vfat"};
  for (const auto& partition : system::parseMountinfo(sections[0], physical)) {
    fuzz::Check(partition.FSType == "zfs" || physical.count(partition.FSType) > 0, "partition of a virtual type",
                partition.FSType);
    fuzz::Check(!partition.MountPoint.empty(), "partition without a mount point");
    // Devices and mount points are unescaped ("\012" is a line feed), so only the length holds.
    fuzz::Check(partition.Device.size() < utils::kMaxLineLength, "partition device longer than a line may be");
  }
  // The 64-byte prefix can end inside an escape, such as after "\01", which the whole text may
  // never do. Shorter text is used as it is.
  for (const std::string_view field : {sections[0].substr(0, 64), sections[0]}) {
    fuzz::Check(system::unescapeMountField(field).size() <= field.size(), "unescaping made a field longer");
  }

  const auto processors = system::parseCPUInfo(sections[2]);
  const int counted = system::countCPUInfoProcessors(sections[2]);
  fuzz::Check(static_cast<int>(processors.size()) == countProcessorKeys(sections[2]),
              "not one processor per processor line");
  // The numbered count may be lower than the number of processor lines, but never higher.
  fuzz::Check(counted >= 0 && counted <= static_cast<int>(processors.size()), "numbered processors outnumber all");
  for (const auto& processor : processors) fuzz::CheckLinePiece(processor.ModelName, "CPU model");

  // A refused list is fine. An accepted one must hold at least one processor, so a count of 0 has
  // to come back as an error.
  if (auto cpus = system::countCPUList(sections[3]); cpus.Ok()) {
    fuzz::Check(cpus.Value() > 0, "CPU list gives no processors", sections[3]);
  }
  // The byte counts have no second source to compare with, so the calls only exercise the parser.
  for (const std::string_view key : {"MemTotal", "SwapTotal"}) {
    (void)system::parseMeminfoBytes(sections[4], key);
  }
  if (auto load = system::parseLoadAverage(sections[5]); load.Ok()) {
    // Number parsers commonly accept words such as "nan" and "inf"; a successful result must not
    // carry them.
    for (const double average : load.Value()) {
      fuzz::Check(std::isfinite(average), "load average is not finite", sections[5]);
    }
  }
  (void)system::parseUptime(sections[6]);
  return 0;
}
