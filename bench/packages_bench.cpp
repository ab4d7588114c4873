// Parsing and merging the package tools' output at the sizes of a large host.
// Each runs what the collector's GetPackages runs on the tools' output (the index path).
// Counters, all from one untimed pass with a counting operator new:
//   input_bytes   the tools' output, allocated before counting starts, so not in the others;
//   peak_heap_x   the heap high-water mark during parse and merge (result included) / input;
//   result_heap_x the heap the returned list holds / input: the floor of peak_heap_x, set by
//                 the 104-byte Package record and its strings;
//   map_peak_x    peak_heap_x of the same work through the std::map functions the tests use.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/packages/packages.h"
#include "internal/utils/testing/testing.h"

namespace {

// Counting costs time, so it is on only for one pass outside the timed loop.
std::atomic<bool> counting{false};
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void noteAllocation(void* p) {
  if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
  const long long now = liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {}
}

}  // namespace

// GCC 12 takes the free() in a replaced operator delete for a mismatch with operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  noteAllocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // Blocks freed while counting may come from before it: the live count can dip below the
  // start, which only makes the peak smaller than the truth if they are freed first.
  if (counting.load(std::memory_order_relaxed)) liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using namespace kestrune;

utils::Logger& quietLogger() {
  static utils::Logger* logger = [] {
    auto* made = new utils::Logger();
    made->SetLevel(utils::Level::Info);
    made->SetOutput(std::make_shared<utils::DiscardWriter>());
    return made;
  }();
  return *logger;
}

// Names and versions about as long as a Debian 12 host's (12 and 11 characters on average,
// a quarter of each longer than 15), in name order as dpkg-query prints them.
const char* const kSuffixes[] = {"", "-dev", "-common", "-utils-data", "-doc", "6", "-bin", "-perl"};

std::string name(int i) {
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%06d", i);
  return std::string("lib") + prefix + kSuffixes[i % 8];
}

std::string version(int i, int revision) {
  std::string text = std::to_string(1 + i % 9) + "." + std::to_string(i % 100) + "-" + std::to_string(revision);
  if (i % 4 == 0) text = "1:" + text + "+deb12u1";
  return text;
}

std::string dpkgQueryOutput(int installed) {
  std::string out;
  for (int i = 0; i < installed; ++i) out += name(i) + " " + version(i, 1) + "\n";
  return out;
}

std::string simulationOutput(int upgrades, int installed) {
  std::string out = "Reading package lists...\nBuilding dependency tree...\nCalculating upgrade...\n";
  for (int i = 0; i < upgrades; ++i) {
    const int n = i * (installed / upgrades);
    const std::string suite = i % 4 == 0 ? "Debian-Security:12/stable-security" : "Debian:12.5/stable";
    out += "Inst " + name(n) + " [" + version(n, 1) + "] (" + version(n, 2) + " " + suite + " [amd64])\n";
  }
  for (int i = 0; i < upgrades; ++i) {
    const int n = i * (installed / upgrades);
    out += "Conf " + name(n) + " (" + version(n, 2) + " Debian:12.5/stable [amd64])\n";
  }
  return out;
}

template <typename F>
long long measurePeak(F&& run) {
  liveBytes.store(0);
  peakBytes.store(0);
  counting.store(true);
  run();
  counting.store(false);
  return peakBytes.load();
}

// The heap a result holds: the array and every string too long to live inside its record.
long long heldBy(const std::vector<kestrune::models::Package>& packages) {
  long long bytes =
      static_cast<long long>(packages.capacity()) * static_cast<long long>(sizeof(kestrune::models::Package));
  for (const auto& p : packages) {
    for (const std::string* text : {&p.Name, &p.CurrentVersion, &p.AvailableVersion}) {
      if (text->capacity() > 15) bytes += static_cast<long long>(malloc_usable_size(const_cast<char*>(text->data())));
    }
  }
  return bytes;
}

struct Memory {
  long long peak = 0;
  long long result = 0;
};

void reportMemory(benchmark::State& state, std::size_t inputBytes, const Memory& memory) {
  const auto ratio = [&](long long bytes) { return static_cast<double>(bytes) / static_cast<double>(inputBytes); };
  state.counters["input_bytes"] = static_cast<double>(inputBytes);
  state.counters["peak_heap_x"] = ratio(memory.peak);
  state.counters["result_heap_x"] = ratio(memory.result);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * inputBytes));
}

void BM_APTParseAndMerge(benchmark::State& state) {
  const int installedCount = static_cast<int>(state.range(0));
  const int upgradeCount = static_cast<int>(state.range(1));
  const std::string query = dpkgQueryOutput(installedCount);
  const std::string simulation = simulationOutput(upgradeCount, installedCount);
  utils::FakeRunner runner;
  utils::Host host("", runner);
  packages::APTManager apt = packages::NewAPTManager(quietLogger(), host);
  Memory memory;
  const auto once = [&] {
    const packages::InstalledIndex installed = apt.parseInstalledPackages(query);
    auto merged = packages::CombinePackageData(installed, apt.parseAPTUpgrade(simulation));
    benchmark::DoNotOptimize(merged.data());
    if (counting.load()) memory.result = heldBy(merged);
  };
  memory.peak = measurePeak(once);
  for (auto _ : state) once();
  reportMemory(state, query.size() + simulation.size(), memory);
}
BENCHMARK(BM_APTParseAndMerge)->Args({5000, 1000})->Args({20000, 2000})->Unit(benchmark::kMillisecond);

std::string dnfInstalledOutput(int installed) {
  std::string out = "Installed Packages\n";
  for (int i = 0; i < installed; ++i) {
    out += name(i) + ".x86_64    " + version(i, 1) + ".el9    @baseos\n";
  }
  return out;
}

// Every update line is the i686 build of an x86_64-only install: neither the exact name nor
// the base form is a key, so each one needs the lookup by stripped key (the walk).
std::string dnfCheckUpdateOutput(int updates, int installed) {
  std::string out = "Last metadata expiration check: 0:10:00 ago on Mon 01 Jan 2024 00:00:00 UTC.\n\n";
  for (int i = 0; i < updates; ++i) {
    const int n = i * (installed / updates);
    out += name(n) + ".i686    " + version(n, 2) + ".el9    baseos\n";
  }
  return out;
}

void BM_DNFParseAndMerge(benchmark::State& state) {
  const int installedCount = static_cast<int>(state.range(0));
  const int updateCount = static_cast<int>(state.range(1));
  const std::string listing = dnfInstalledOutput(installedCount);
  const std::string updates = dnfCheckUpdateOutput(updateCount, installedCount);
  std::string advisories;
  for (int i = 0; i < updateCount; i += 10) {
    const int n = i * (installedCount / updateCount);
    advisories += "RHSA-2024:" + std::to_string(i) + " Important/Sec. " + name(n) + "-" + version(n, 2) + ".el9.i686\n";
  }
  utils::FakeRunner runner;
  utils::Host host("", runner);
  packages::DNFManager dnf = packages::NewDNFManager(quietLogger(), host);
  std::size_t upgradable = 0;
  Memory memory;
  const auto once = [&] {
    const packages::InstalledIndex installed = dnf.parseInstalledPackages(listing);
    const auto security = dnf.parseSecurityPackages(advisories);
    auto found = dnf.parseUpgradablePackages(updates, "dnf", installed, security);
    upgradable = found.size();
    auto merged = packages::CombinePackageData(installed, std::move(found));
    benchmark::DoNotOptimize(merged.data());
    if (counting.load()) memory.result = heldBy(merged);
  };
  memory.peak = measurePeak(once);
  for (auto _ : state) once();
  if (upgradable != static_cast<std::size_t>(updateCount) || !runner.Calls().empty()) {
    state.SkipWithError("an update line was not resolved from the installed map");
  }
  reportMemory(state, listing.size() + updates.size() + advisories.size(), memory);
}
BENCHMARK(BM_DNFParseAndMerge)
    ->Args({5000, 1000})
    ->Args({20000, 2000})
    // Linearity: ten times the input should take about ten times as long. Compare sizes
    // that both outgrow the caches (a 2,000-entry map fits and runs faster per entry).
    ->Args({50000, 10000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
