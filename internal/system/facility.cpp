/*
 * Answers queries about a Linux host from its /proc, /sys and /etc files and from kernel calls,
 * and turns the text into typed values. Each Facility method hands its work to RunWithDeadline, so
 * the reading happens on a worker thread and may go on after the caller has given up. The lambdas
 * therefore copy the host and any path they need, and refer only to the kernel object. Where
 * several sources can answer, they are tried in a fixed order and the first usable one wins. The
 * parsers take plain text and touch no files, so they can be run on any sample.
 */
#include "internal/system/facility.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/utils/text.h"

namespace kestrune::system {
namespace {

constexpr std::string_view kCPUInfoPath = "/proc/cpuinfo";
constexpr std::string_view kMeminfoPath = "/proc/meminfo";

// Files that hold one value (host name, uptime, an identifier, a release number).
constexpr std::size_t kValueFileBytes = 64 * 1024;
// Kernel tables that grow with the machine: cpuinfo on hundreds of cores, mountinfo on a
// container host with thousands of mounts.
constexpr std::size_t kProcTableBytes = 16 * 1024 * 1024;

// The first line, or empty text when it breaks the line rule.
std::string_view firstLine(std::string_view text) {
  // A refused line looks like an empty one to the callers, which then report an error, try their
  // next source or return empty text.
  auto line = utils::FirstLine(text);
  return line.Ok() ? line.Value() : std::string_view();
}

// Succeeds only when the whole text is one number: "12kB", " 12" and "" all fail. For "12kB" value
// has already been set to 12 when false is returned, so it must not be used without checking the
// result.
template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Splits "key : value" at the first ':' and trims both sides.
bool splitKeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  // Later colons stay in the value: "model name : A: B" gives "A: B".
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = utils::TrimSpace(line.substr(0, colon));
  value = utils::TrimSpace(line.substr(colon + 1));
  return true;
}

// A UUID of only zeros or only f's is a firmware placeholder shared by many boards.
bool placeholderUUID(std::string_view uuid) {
  // Both flags start true and only a differing digit clears them, so empty text or bare dashes
  // also count as a placeholder.
  bool zeros = true;
  bool ones = true;
  for (const char c : uuid) {
    if (c == '-') continue;
    zeros = zeros && c == '0';
    ones = ones && (c == 'f' || c == 'F');
  }
  return zeros || ones;
}

// Goes from the most to the least descriptive source and moves on when a release file names no
// distribution. anyRead is kept apart from the result so that PlatformInfo can tell a host without
// release files from one whose files give no name.
Platform platformFromFiles(const utils::Host& host, bool& anyRead) {
  for (const std::string_view path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = host.ReadFile(path, kReleaseFileBytes);
    if (!text.Ok()) continue;
    anyRead = true;
    Platform platform{releaseValue(text.Value(), "ID"), releaseValue(text.Value(), "VERSION_ID")};
    if (!platform.Name.empty()) return platform;
  }
  if (auto text = host.ReadFile("/etc/lsb-release", kReleaseFileBytes); text.Ok()) {
    anyRead = true;
    // Lowered to match the form of os-release identifiers: "Ubuntu" becomes "ubuntu".
    Platform platform{utils::ASCIILower(releaseValue(text.Value(), "DISTRIB_ID")),
                      releaseValue(text.Value(), "DISTRIB_RELEASE")};
    if (!platform.Name.empty()) return platform;
  }
  // These files hold only a version, so the name follows from which one exists: "12.5" in
  // /etc/debian_version gives "debian" and "12.5". They come last because distributions derived
  // from Debian, Ubuntu among them, ship debian_version too.
  const std::pair<std::string_view, std::string_view> versionFiles[] = {{"/etc/alpine-release", "alpine"},
                                                                        {"/etc/debian_version", "debian"}};
  for (const auto& [path, name] : versionFiles) {
    auto text = host.ReadFile(path, kValueFileBytes);
    if (!text.Ok()) continue;
    anyRead = true;
    return Platform{std::string(name), std::string(utils::TrimSpace(firstLine(text.Value())))};
  }
  return {};
}

}  // namespace

utils::Result<UnameInfo> Facility::Uname(const utils::Deadline& deadline) const {
  // The capture binds the kernel object itself and not this, as a query that outlives its caller
  // may outlive the Facility as well.
  return RunWithDeadline(deadline, [&kernel = kernel_] { return kernel.Uname(); });
}

utils::Result<std::string> Facility::Hostname(const utils::Deadline& deadline) const {
  return RunWithDeadline(deadline, [host = host_, &kernel = kernel_]() -> utils::Result<std::string> {
    // An unreadable or blank file is not an error; the node name from uname is used instead, and
    // only a failure there reaches the caller.
    if (auto text = host.ReadFile("/proc/sys/kernel/hostname", kValueFileBytes); text.Ok()) {
      const auto name = utils::TrimSpace(firstLine(text.Value()));
      if (!name.empty()) return std::string(name);
    }
    auto uname = kernel.Uname();
    if (!uname.Ok()) return uname.Err();
    return uname.Value().NodeName;
  });
}

utils::Result<Platform> Facility::PlatformInfo(const utils::Deadline& deadline) const {
  return RunWithDeadline(deadline, [host = host_]() -> utils::Result<Platform> {
    bool anyRead = false;
    Platform platform = platformFromFiles(host, anyRead);
    // Only a host where no release file could be read gets NotFound. If one was read but named no
    // distribution, the result is a success with an empty name.
    if (!anyRead) return utils::Error("no distribution release file found", utils::ErrorKind::NotFound);
    return platform;
  });
}

utils::Result<std::uint64_t> Facility::UptimeSeconds(const utils::Deadline& deadline) const {
  return RunWithDeadline(deadline, [host = host_]() -> utils::Result<std::uint64_t> {
    auto text = host.ReadFile("/proc/uptime", kValueFileBytes);
    if (!text.Ok()) return text.Err();
    return parseUptime(text.Value());
  });
}

utils::Result<std::string> Facility::HostID(const utils::Deadline& deadline) const {
  return RunWithDeadline(deadline, [host = host_]() -> utils::Result<std::string> {
    // Linux normally lets only root read this file, so an unprivileged run on the same machine may
    // get its identifier from the next source.
    if (auto text = host.ReadFile("/sys/class/dmi/id/product_uuid", kValueFileBytes); text.Ok()) {
      const auto line = firstLine(text.Value());
      if (!line.empty() && !placeholderUUID(line)) return utils::ASCIILower(line);
    }
    if (auto text = host.ReadFile("/etc/machine-id", kValueFileBytes); text.Ok()) {
      if (auto dashed = dashedMachineID(firstLine(text.Value()))) return *dashed;
    }
    if (auto text = host.ReadFile("/proc/sys/kernel/random/boot_id", kValueFileBytes); text.Ok()) {
      // The kernel draws a new boot_id at each start, so this last resort identifies the host only
      // until it reboots.
      return utils::ASCIILower(firstLine(text.Value()));
    }
    // With no source at all the query still succeeds, with empty text; callers have to expect
    // that.
    return std::string();
  });
}

utils::Result<LoadAverage> Facility::LoadAverages(const utils::Deadline& deadline) const {
  return RunWithDeadline(deadline, [host = host_]() -> utils::Result<LoadAverage> {
    auto text = host.ReadFile("/proc/loadavg", kValueFileBytes);
    if (!text.Ok()) return text.Err();
    return parseLoadAverage(text.Value());
  });
}

utils::Result<std::vector<Processor>> Facility::Processors(const utils::Deadline& deadline) const {
  return RunWithDeadline(deadline, [host = host_]() -> utils::Result<std::vector<Processor>> {
    auto text = host.ReadFile(kCPUInfoPath, kProcTableBytes);
    if (!text.Ok()) return text.Err();
    return parseCPUInfo(text.Value());
  });
}

utils::Result<int> Facility::LogicalProcessorCount(const utils::Deadline& deadline) const {
  return RunWithDeadline(deadline, [host = host_]() -> utils::Result<int> {
    // The kernel's online list is cheap to read and covers s390x, whose cpuinfo has no
    // "processor : N" lines; /proc/cpuinfo (costly to generate) counts when /sys is absent.
    if (auto online = host.ReadFile("/sys/devices/system/cpu/online", kValueFileBytes); online.Ok()) {
      // A list that is empty or malformed is treated like a missing one, and the count falls back
      // to cpuinfo.
      if (auto count = countCPUList(online.Value()); count.Ok()) return count;
    }
    auto text = host.ReadFile(kCPUInfoPath, kProcTableBytes);
    if (!text.Ok()) return utils::Wrap("failed to count processors", text.Err());
    const int count = countCPUInfoProcessors(text.Value());
    // Zero would look like a real answer to the caller, so it is turned into an error.
    if (count == 0) return utils::Error("failed to count processors: no processor lines");
    return count;
  });
}

utils::Result<std::uint64_t> Facility::MemoryTotal(const utils::Deadline& deadline) const {
  return RunWithDeadline(deadline, [host = host_]() -> utils::Result<std::uint64_t> {
    auto text = host.ReadFile(kMeminfoPath, kProcTableBytes);
    if (!text.Ok()) return text.Err();
    return parseMeminfoBytes(text.Value(), "MemTotal");
  });
}

utils::Result<std::uint64_t> Facility::SwapTotal(const utils::Deadline& deadline) const {
  return RunWithDeadline(deadline, [host = host_]() -> utils::Result<std::uint64_t> {
    auto text = host.ReadFile(kMeminfoPath, kProcTableBytes);
    if (!text.Ok()) return text.Err();
    return parseMeminfoBytes(text.Value(), "SwapTotal");
  });
}

utils::Result<std::vector<Partition>> Facility::Partitions(const utils::Deadline& deadline) const {
  return RunWithDeadline(deadline, [host = host_]() -> utils::Result<std::vector<Partition>> {
    auto filesystems = host.ReadFile("/proc/filesystems", kProcTableBytes);
    if (!filesystems.Ok()) return filesystems.Err();
    // The mounts as process 1 sees them, since this process may run in a mount namespace of its
    // own.
    auto mounts = host.ReadFile("/proc/1/mountinfo", kProcTableBytes);
    if (!mounts.Ok()) return mounts.Err();
    return parseMountinfo(mounts.Value(), parsePhysicalFilesystems(filesystems.Value()));
  });
}

utils::Result<DiskUsage> Facility::Usage(const std::string& mountPoint, const utils::Deadline& deadline) const {
  // The mount point is copied into the query: statfs may hang past the deadline, when the caller's
  // string may be gone.
  return RunWithDeadline(deadline, [&kernel = kernel_, mountPoint]() -> utils::Result<DiskUsage> {
    auto info = kernel.Statfs(mountPoint);
    if (!info.Ok()) return info.Err();
    return usageFromStatfs(info.Value());
  });
}

// Returns the value of the last line whose text before "=" is exactly key, so "ID" does not match
// "VERSION_ID=12". Quotes are stripped, comments are skipped, and a missing key gives empty text,
// the same as an empty value.
std::string releaseValue(std::string_view text, std::string_view key) {
  std::string value;
  (void)utils::ForEachTrimmedLine(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return true;
    const auto equals = line.find('=');
    if (equals != std::string_view::npos && line.substr(0, equals) == key) {
      value = std::string(utils::StripQuotes(line.substr(equals + 1)));
    }
    return true;
  });
  return value;
}

utils::Result<std::uint64_t> parseUptime(std::string_view text) {
  const auto fields = utils::SplitFields(firstLine(text));
  if (fields.empty()) return utils::Error("empty /proc/uptime");
  // Cuts the fraction off without rounding: "12345.67" gives 12345. Without a dot, find returns
  // npos and substr keeps the whole field.
  const std::string_view whole = fields[0].substr(0, fields[0].find('.'));
  std::uint64_t seconds = 0;
  if (!parseNumber(whole, seconds)) return utils::Error("invalid uptime \"" + std::string(fields[0]) + "\"");
  return seconds;
}

utils::Result<LoadAverage> parseLoadAverage(std::string_view text) {
  const auto fields = utils::SplitFields(firstLine(text));
  // The first three fields are the averages over 1, 5 and 15 minutes; what follows them is
  // ignored.
  if (fields.size() < 3) return utils::Error("truncated /proc/loadavg");
  LoadAverage averages{};
  for (std::size_t i = 0; i < 3; ++i) {
    // from_chars also reads "nan" and "inf", which no JSON report can carry.
    if (!parseNumber(fields[i], averages[i]) || !std::isfinite(averages[i])) {
      return utils::Error("invalid load average \"" + std::string(fields[i]) + "\"");
    }
  }
  return averages;
}

// Each "processor" line opens a record, and the name lines after it fill that record, the first
// non-empty one winning. "cpu" is the key POWER kernels use for the model. A name line before the
// first "processor" line is dropped.
std::vector<Processor> parseCPUInfo(std::string_view text) {
  std::vector<Processor> processors;
  std::string sharedName;
  (void)utils::ForEachLine(text, [&](std::string_view line) {
    std::string_view key;
    std::string_view value;
    if (!splitKeyValue(line, key, value)) return true;
    if (key == "processor") {
      processors.emplace_back();
    } else if (key == "Processor") {
      // Some ARM kernels give one "Processor" name for the whole machine, before or after the
      // numbered entries, so it is kept aside and handed out once all lines are read.
      sharedName = std::string(value);
    } else if ((key == "model name" || key == "cpu") && !processors.empty() && processors.back().ModelName.empty()) {
      processors.back().ModelName = std::string(value);
    }
    return true;
  });
  for (auto& processor : processors) {
    if (processor.ModelName.empty()) processor.ModelName = sharedName;
  }
  return processors;
}

int countCPUInfoProcessors(std::string_view text) {
  int count = 0;
  (void)utils::ForEachLine(text, [&](std::string_view line) {
    std::string_view key;
    std::string_view value;
    int number = 0;
    // The value must be a number, so a descriptive "processor" line is not counted, and on s390x
    // the key is "processor 0" and does not match.
    if (splitKeyValue(line, key, value) && key == "processor" && parseNumber(value, number)) ++count;
    return true;
  });
  return count;
}

// Adds up a kernel CPU list: "0-3,8" gives 4 + 1 = 5. Blanks around an entry and a trailing comma
// are accepted, while an empty entry, as in "0,,1", makes the whole list invalid.
utils::Result<int> countCPUList(std::string_view text) {
  text = utils::TrimSpace(text);
  int count = 0;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view range = utils::TrimSpace(text.substr(0, comma));
    const auto dash = range.find('-');
    int first = 0;
    int last = 0;
    bool valid = false;
    if (dash == std::string_view::npos) {
      valid = parseNumber(range, first);
      // A single number is a range of one, so the sum below needs no second case.
      last = first;
    } else {
      // A negative number cannot get through: in "-1" the minus is taken for the dash and leaves
      // an empty first half, and in "3--1" the last is below the first.
      valid = parseNumber(range.substr(0, dash), first) && parseNumber(range.substr(dash + 1), last);
    }
    if (!valid || last < first) return utils::Error("invalid CPU list \"" + std::string(range) + "\"");
    // Summed wide, so a range such as 0-2147483647 is refused instead of overflowing.
    const std::int64_t total = std::int64_t{count} + (std::int64_t{last} - first + 1);
    if (total > std::numeric_limits<int>::max()) return utils::Error("invalid CPU list \"" + std::string(range) + "\"");
    count = static_cast<int>(total);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (count == 0) return utils::Error("no processors listed");
  return count;
}

// The first line with the key decides, and the walk stops there. found stays empty when the key is
// missing, which keeps that error apart from a bad value. "MemTotal: 16384 kB" gives 16384 * 1024
// = 16777216; an amount without "kB" is taken as bytes.
utils::Result<std::uint64_t> parseMeminfoBytes(std::string_view text, std::string_view key) {
  std::optional<utils::Result<std::uint64_t>> found;
  (void)utils::ForEachLine(text, [&](std::string_view line) {
    std::string_view name;
    std::string_view value;
    if (!splitKeyValue(line, name, value) || name != key) return true;
    const auto fields = utils::SplitFields(value);
    std::uint64_t amount = 0;
    if (fields.empty() || !parseNumber(fields[0], amount)) {
      found.emplace(utils::Error("invalid " + std::string(key) + " value \"" + std::string(value) + "\""));
      return false;
    }
    if (fields.size() > 1 && fields[1] == "kB") {
      // Tested before multiplying, since an unsigned product would wrap round to a small,
      // believable number.
      if (amount > std::numeric_limits<std::uint64_t>::max() / 1024) {
        found.emplace(utils::Error(std::string(key) + " out of range"));
        return false;
      }
      amount *= 1024;
    }
    found.emplace(amount);
    return false;
  });
  if (!found) return utils::Error(std::string(key) + " not found in /proc/meminfo");
  return std::move(*found);
}

std::set<std::string, std::less<>> parsePhysicalFilesystems(std::string_view text) {
  std::set<std::string, std::less<>> types;
  (void)utils::ForEachLine(text, [&](std::string_view line) {
    const auto fields = utils::SplitFields(line);
    // Types that need no block device are listed as "nodev proc", two fields; a type on a disk
    // stands alone, as "ext4".
    if (fields.size() == 1) types.emplace(fields[0]);
    return true;
  });
  return types;
}

std::vector<Partition> parseMountinfo(std::string_view text, const std::set<std::string, std::less<>>& physical) {
  std::vector<Partition> partitions;
  (void)utils::ForEachLine(text, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto fields = utils::SplitFields(line);
    // Six fixed fields come first, then a varying number of optional ones closed by "-". In "25 1
    // 8:1 / / rw shared:1 - ext4 /dev/sda1 rw" the separator is at 7, the type at 8 and the source
    // at 9.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 1 >= fields.size()) return true;  // no separator or no type
    const std::string_view type = fields[separator + 1];
    // The kernel lists zfs as "nodev" although its pools lie on disks, so it is let through by
    // name.
    if (type != "zfs" && physical.find(type) == physical.end()) return true;
    const std::string_view source = separator + 2 < fields.size() ? fields[separator + 2] : std::string_view();
    // Unescaping comes after the split: a blank in a mount point is written as \040 and would
    // otherwise break the field in two.
    partitions.push_back(Partition{unescapeMountField(source), unescapeMountField(fields[4]), std::string(type)});
    return true;
  });
  return partitions;
}

std::string unescapeMountField(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Without three characters after it, a backslash is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      // The first digit stops at 3 because \377, 255, is the largest value a byte holds.
      if (digits[0] >= '0' && digits[0] <= '3' && digits[1] >= '0' && digits[1] <= '7' && digits[2] >= '0' &&
          digits[2] <= '7') {
        // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space. The three digits are then skipped
        // here and the backslash by the loop's own step.
        text += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

// Free counts the blocks open to ordinary users, Used those that are not free at all, so blocks
// reserved for root are in neither. With 1000 blocks, 300 free and 250 available, Used is 700
// blocks, Free is 250, and UsedPercent is 700 / 950, about 73.7, not 70.
DiskUsage usageFromStatfs(const StatfsInfo& info) {
  DiskUsage usage;
  usage.Total = info.BlockSize * info.Blocks;
  usage.Free = info.BlockSize * info.BlocksAvailable;
  usage.Used = info.Blocks >= info.BlocksFree ? info.BlockSize * (info.Blocks - info.BlocksFree) : 0;
  const double both = static_cast<double>(usage.Used) + static_cast<double>(usage.Free);
  // A filesystem that reports no blocks would otherwise give 0 / 0, which is NaN.
  usage.UsedPercent = both == 0 ? 0 : static_cast<double>(usage.Used) / both * 100;
  return usage;
}

// Writes a 32-character machine ID in UUID form, 32 characters plus 4 dashes making the 36
// reserved: "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef".
// Only the length is checked, not the digits; any other length gives nullopt, and HostID moves on
// to boot_id.
std::optional<std::string> dashedMachineID(std::string_view firstLineText) {
  if (firstLineText.size() != 32) return std::nullopt;
  std::string id;
  id.reserve(36);
  std::size_t at = 0;
  for (const std::size_t length : {8, 4, 4, 4, 12}) {
    if (!id.empty()) id += '-';
    id += firstLineText.substr(at, length);
    at += length;
  }
  return id;
}

}  // namespace kestrune::system
