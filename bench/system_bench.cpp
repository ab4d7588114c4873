// Host facts on this machine, and the parsers over the real-world fixtures.
//
//   kestrune_system_bench                 Google Benchmark run
//   kestrune_system_bench --print-facts   collect the system, hardware and network facts once
//                                         (no reboot check, so no program runs), print them
//                                         and exit, for timing the whole process
//   kestrune_system_bench --print-facts-with-reboot   the same plus the reboot check

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/hardware/hardware.h"
#include "internal/network/network.h"
#include "internal/system/facility.h"
#include "internal/system/system.h"
#include "internal/utils/logger.h"
#include "internal/utils/testing/testing.h"

namespace {

using namespace kestrune;

// Measures how long the agent takes to gather host facts, and how fast its parsers handle fixture
// files. One shared collecting function serves both the benchmarks and the print switches: given a
// benchmark state it only keeps the results alive, given null it prints them. The parser
// benchmarks all go through one template that loads a fixture folder into memory first and then
// times the parser over every text. The main function looks for the print switches before it hands
// the command line to the benchmark library.
std::vector<std::string> readAll(const std::string& folder) {
  std::vector<std::string> texts;
  std::error_code error;
  // The error code overload turns a folder that cannot be opened into an empty range instead of an
  // exception, which parseAll then reports as a skipped benchmark.
  for (const auto& entry : std::filesystem::directory_iterator(utils::FixturesDir() + "/" + folder, error)) {
    texts.push_back(utils::ReadText(entry.path()));
  }
  return texts;
}

// The logger lives for the whole process and is set up on the first call, so later calls return
// the same object and repeated collections do not pay for the setup again.
utils::Logger& quietLogger() {
  static utils::Logger logger;
  static bool ready = false;
  if (!ready) {
    logger.SetOutput(std::make_shared<utils::DiscardWriter>());
    logger.SetLevel(utils::Level::Info);
    ready = true;
  }
  return logger;
}

// What a report asks of the three modules, in the report's order.
void collectFacts(benchmark::State* state, bool rebootCheck) {
  auto& logger = quietLogger();
  auto detector = system::New(logger);
  auto os = detector.DetectOS();
  auto hostname = detector.GetHostname();
  auto architecture = detector.GetArchitecture();
  auto info = detector.GetSystemInfo();
  // The interface list is read once and handed to both the address lookup and the network module,
  // so the two work from the same snapshot and the query is not timed twice.
  const system::InterfaceList interfaces = system::SystemKernel::Get().Interfaces();
  auto ip = detector.GetIPAddress(interfaces);
  auto hardware = hardware::New(logger).GetHardwareInfo();
  auto network = network::New(logger).GetNetworkInfo(interfaces);
  // Both stay at their defaults when the reboot check is off; the printing below reads them under
  // the same condition.
  std::string latest;
  system::RebootStatus reboot;
  if (rebootCheck) {
    // The installed kernel has to be found first, because the reboot check takes it as input.
    latest = detector.GetLatestInstalledKernel();
    reboot = detector.CheckRebootRequired(latest);
  }
  auto machineID = detector.GetMachineID();
  if (state != nullptr) {
    // Handing the results to the library keeps the compiler from dropping work whose outcome is
    // otherwise unread. The early return keeps printing out of the timed loop.
    benchmark::DoNotOptimize(os);
    benchmark::DoNotOptimize(hostname);
    benchmark::DoNotOptimize(hardware);
    benchmark::DoNotOptimize(network);
    benchmark::DoNotOptimize(machineID);
    return;
  }
  // The system and host name lookups can fail, so their values are read only after Ok() and
  // replaced by a question mark otherwise. The other facts here are plain values and are printed
  // as they are.
  std::printf("os: %s %s\nhostname: %s\narchitecture: %s\nkernel: %s\nselinux: %s\nuptime: %s\n",
              os.Ok() ? os.Value().Type.c_str() : "?", os.Ok() ? os.Value().Version.c_str() : "?",
              hostname.Ok() ? hostname.Value().c_str() : "?", architecture.c_str(), info.KernelVersion.c_str(),
              info.SELinuxStatus.c_str(), info.Uptime.c_str());
  std::printf("load: %.2f %.2f %.2f\nip: %s\nmachine id: %s\n", info.LoadAverages[0], info.LoadAverages[1],
              info.LoadAverages[2], ip.c_str(), machineID.c_str());
  std::printf("cpu: %s x %d\nram: %.2fGB\nswap: %.2fGB\n", hardware.CPUModel.c_str(), hardware.CPUCores, hardware.RAM,
              hardware.Swap);
  // The disk list may be absent, so it is tested before it is dereferenced; then no disk lines are
  // printed. The interface list below is treated the same way.
  if (hardware.Disks) {
    for (const auto& disk : *hardware.Disks)
      std::printf("disk: %s %s %s\n", disk.Name.c_str(), disk.MountPoint.c_str(), disk.Size.c_str());
  }
  std::printf("gateway: %s\n", network.Gateway.c_str());
  for (const auto& server : network.DNSServers) std::printf("dns: %s\n", server.c_str());
  if (network.Interfaces) {
    for (const auto& interface : *network.Interfaces) {
      // One line is printed per address: an interface with two addresses appears twice, and one
      // without addresses does not appear.
      for (const auto& address : interface.Addresses) {
        std::printf("interface: %s %s %s %s\n", interface.Name.c_str(), interface.Type.c_str(), address.Family.c_str(),
                    address.Address.c_str());
      }
    }
  }
  if (rebootCheck)
    std::printf("reboot: %s (%s), installed kernel %s\n", reboot.Required ? "yes" : "no", reboot.Reason.c_str(),
                latest.c_str());
}

// CPU time is the agent's own (all its threads, programs it runs excluded); time is wall time
// with the programs (uname -r, rpm, dpkg -l, ...) included.
void BM_HostFactsWithRebootCheck(benchmark::State& state) {
  for (auto _ : state) collectFacts(&state, true);
}
BENCHMARK(BM_HostFactsWithRebootCheck)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// The facts read from files and kernel calls only: no program is run.
void BM_HostFactsWithoutPrograms(benchmark::State& state) {
  for (auto _ : state) collectFacts(&state, false);
}
BENCHMARK(BM_HostFactsWithoutPrograms)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DeadlineQueryOverhead(benchmark::State& state) {
  for (auto _ : state) {
    auto result = system::RunWithDeadline(utils::Deadline(system::kQueryLimit), [] { return utils::Result<int>(1); });
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DeadlineQueryOverhead)->MeasureProcessCPUTime()->UseRealTime();

// Each iteration parses the whole folder, so the reported time is for all its files together and
// changes when fixtures are added. The parse callable must keep its own result alive with
// DoNotOptimize, since nothing is returned here.
template <typename Parse>
void parseAll(benchmark::State& state, const std::string& folder, Parse parse) {
  const auto texts = readAll(folder);
  // A missing folder and an empty one look the same here. The return is needed as well, because
  // SkipWithError does not leave the function.
  if (texts.empty()) {
    state.SkipWithError("no fixture folder");
    return;
  }
  std::size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size();
  for (auto _ : state) {
    for (const auto& text : texts) parse(text);
  }
  // The byte total covers one pass over the texts, so two files of 300 and 700 bytes over 50
  // iterations give 50000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(texts.size());
}

void BM_ParseOSReleaseFixtures(benchmark::State& state) {
  parseAll(state, "os-release", [](const std::string& text) {
    auto info = system::parseOSReleaseText(text);
    benchmark::DoNotOptimize(info);
  });
}
BENCHMARK(BM_ParseOSReleaseFixtures);

void BM_ParseCPUInfoFixtures(benchmark::State& state) {
  parseAll(state, "proc/cpuinfo", [](const std::string& text) {
    auto processors = system::parseCPUInfo(text);
    benchmark::DoNotOptimize(processors);
  });
}
BENCHMARK(BM_ParseCPUInfoFixtures);

void BM_ParseMeminfoFixtures(benchmark::State& state) {
  parseAll(state, "proc/meminfo", [](const std::string& text) {
    auto total = system::parseMeminfoBytes(text, "MemTotal");
    benchmark::DoNotOptimize(total);
  });
}
BENCHMARK(BM_ParseMeminfoFixtures);

void BM_ParseMountinfoFixtures(benchmark::State& state) {
  // The set is built once outside the timed loop and captured by reference, which holds because
  // parseAll finishes before this function returns.
  const std::set<std::string, std::less<>> physical = {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "squashfs"};
  parseAll(state, "proc/mountinfo", [&](const std::string& text) {
    auto partitions = system::parseMountinfo(text, physical);
    benchmark::DoNotOptimize(partitions);
  });
}
BENCHMARK(BM_ParseMountinfoFixtures);

void BM_ParseRouteFixtures(benchmark::State& state) {
  parseAll(state, "proc/net-route", [](const std::string& text) {
    auto gateway = network::parseGatewayIP(text);
    benchmark::DoNotOptimize(gateway);
  });
}
BENCHMARK(BM_ParseRouteFixtures);

void BM_ParseResolvConfFixtures(benchmark::State& state) {
  parseAll(state, "resolv-conf", [](const std::string& text) {
    auto servers = network::parseDNSServers(text);
    benchmark::DoNotOptimize(servers);
  });
}
BENCHMARK(BM_ParseResolvConfFixtures);

}  // namespace

int main(int argc, char** argv) {
  // The switch counts only as the sole argument. It has to be handled before the library sees it,
  // which would otherwise report it as unrecognized and end with status 1.
  if (argc == 2 && std::strcmp(argv[1], "--print-facts") == 0) {
    collectFacts(nullptr, false);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--print-facts-with-reboot") == 0) {
    collectFacts(nullptr, true);
    return 0;
  }
  // Initialize removes the options it knows from argc and argv, so whatever is left for the next
  // check is an unknown argument.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
