// Encoding the host report (the largest body the agent sends) and decoding large answers.
//
// The encode benchmarks also report the heap the encoder holds at its peak during one call:
// operator new/delete are replaced below to count live bytes (malloc_usable_size, so the
// figure includes the allocator's rounding). The output string itself is part of the peak,
// so the ratio to the output size is at least 1.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "internal/json/json.h"
#include "pkg/models/report.h"
#include "pkg/models/responses.h"

namespace {

// The constexpr constructors of std::atomic set both counters before any dynamic initialisation
// runs, so allocations made by static constructors are already counted.
std::atomic<std::int64_t> gLiveBytes{0};
std::atomic<std::int64_t> gPeakBytes{0};

// Shared by every replaced operator new. It returns null on failure and leaves it to the caller to
// throw or pass the null on.
void* countedAlloc(std::size_t size) {
  // malloc(0) may return null, which would look like exhaustion here, while operator new must give
  // a distinct pointer even for size 0.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  // fetch_add returns the count before the addition, so the block's size is added once more to get
  // the live count including this block.
  const auto live = gLiveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                    static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = gPeakBytes.load(std::memory_order_relaxed);
  // Raises the peak to live unless it is already that high. A failed exchange reloads peak, so the
  // loop ends either when this thread stores its value or when another has stored one at least as
  // large.
  while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {}
  return p;
}

void countedFree(void* p) {
  if (p == nullptr) return;
  // The size must be read before free, since the block may not be inspected afterwards. It is the
  // same measure that countedAlloc added, so a block's allocation and release cancel out.
  gLiveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// The replacements work as a set: memory from any of these forms comes from malloc and must return
// through countedFree. Leaving one delete form out could release blocks without lowering the live
// count, and later readings would drift upwards.
void* operator new(std::size_t size) {
  if (void* p = countedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = countedAlloc(size)) return p;
  throw std::bad_alloc();
}
// The nothrow forms pass the null through instead of throwing, as their callers test the pointer.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
// The size the compiler passes is ignored: it is the requested size, while the counters work with
// the allocator's usable size.
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace {

using namespace kestrune::models;
using kestrune::json::DecodeJSON;
using kestrune::json::EncodeJSON;

// Runs f once and returns the most heap it held above what was live before it started.
template <typename F>
std::int64_t peakTransientBytes(F&& f) {
  // The counters cover the whole process, so allocations by other threads during f would be
  // included. Calls must not be nested either, because an inner call resets the peak the outer one
  // is reading.
  const auto base = gLiveBytes.load();
  // Starting the peak at the current live count forgets earlier maxima. If f allocates nothing,
  // the result is 0.
  gPeakBytes.store(base);
  f();
  return gPeakBytes.load() - base;
}

// Debian-like names and versions; about one package in 200 carries characters that must be
// escaped (& < > quotes, backslashes, controls, U+2028, invalid UTF-8), as hand-built
// packages sometimes do.
constexpr std::array<const char*, 24> kStems = {
    "lib",      "python3-", "ruby-",   "fonts-",    "golang-",  "node-",    "libghc-", "r-cran-",
    "texlive-", "gir1.2-",  "perl-",   "php8.2-",   "linux-",   "xserver-", "gnome-",  "libreoffice-",
    "qml6-",    "openjdk-", "libx11-", "firmware-", "systemd-", "apt-",     "libgtk-", "postgresql-"};
constexpr std::array<const char*, 16> kWords = {"common", "data",  "dev",     "utils",    "core",    "doc",
                                                "bin",    "tools", "runtime", "plugins",  "headers", "extra",
                                                "cairo",  "ssl3",  "stdc++6", "glib2.0-0"};
constexpr std::array<const char*, 12> kVersions = {
    "2.36-9+deb12u4", "1:9.18.24-1", "3.0.11-1~deb12u2", "252.22-1~deb12u1", "1.22.1-1",         "6.1.76-1",
    "2:8.2.7+dfsg-1", "0.9.8-2+b1",  "20230210-5",       "1.8.9-2",          "4.18.0-2+deb12u2", "2.40.0-1"};
// A hex escape in C++ takes in every hex digit that follows it. Here the next letters are s and t,
// which are not hex digits; text starting with a to f would become part of the escape.
constexpr std::array<const char*, 6> kEscaped = {"r&d-tools",           "fonts-<test>",        "pkg \"quoted\"",
                                                 "c:\\windows\tlegacy", "line\xE2\x80\xA8sep", "latin1-\xE9t\xE9"};

// Builds the same report for the same count, so runs are comparable. Everything is derived from
// the index: package 7 is "r-cran-" + "common" + "-7", then "r&d-tools" because 7 % 200 == 7. Its
// version is entry 49 % 12 = 1, "1:9.18.24-1", with the update "1:9.18.24-1+deb12u1".
ReportPayload bigReport(int packages) {
  ReportPayload report;
  report.Packages.reserve(static_cast<std::size_t>(packages));
  for (int i = 0; i < packages; ++i) {
    std::string name = kStems[static_cast<std::size_t>(i) % kStems.size()];
    // The word changes only after all 24 stems have been used, so stem and word pairs repeat after
    // 24 * 16 = 384 packages. The index appended below keeps the names distinct.
    name += kWords[static_cast<std::size_t>(i / 24) % kWords.size()];
    name += '-';
    name += std::to_string(i);
    if (i % 200 == 7) name += kEscaped[static_cast<std::size_t>(i / 200) % kEscaped.size()];
    // 7 and 12 share no factor, so the step of 7 visits all twelve versions before repeating.
    const std::string current = kVersions[static_cast<std::size_t>(i * 7) % kVersions.size()];
    const bool update = i % 7 == 0;
    // Every seventh package has an update, and the last flag is set for those also divisible by 3,
    // that is every 21st. With 2000 packages this gives 286 updates, 96 of them with the last
    // flag.
    report.Packages.push_back(
        Package{std::move(name), current, update ? current + "+deb12u1" : "", update, update && i % 3 == 0});
  }
  std::vector<Repository> repositories;
  // Rows divisible by 5 pair the http address with a false last flag; the other 40 of the 50 have
  // https and true.
  for (int i = 0; i < 50; ++i) {
    repositories.push_back(
        Repository{"deb.debian.org-debian-bookworm-" + std::to_string(i),
                   i % 5 == 0 ? "http://deb.debian.org/debian" : "https://security.debian.org/debian-security",
                   i % 2 == 0 ? "bookworm" : "bookworm-security", "main contrib non-free non-free-firmware", "deb",
                   true, i % 5 != 0});
  }
  report.Repositories = std::move(repositories);
  report.OSType = "debian";
  report.OSVersion = "12";
  report.Hostname = "web-1";
  report.IP = "10.0.0.17";
  report.Architecture = "x86_64";
  report.AgentVersion = "1.3.6";
  report.MachineID = "2f6c1f0d9a3e4b5c8d7e6f5a4b3c2d1e";
  report.KernelVersion = "6.1.0-18-amd64";
  report.InstalledKernelVersion = "6.1.0-21-amd64";
  report.SELinuxStatus = "disabled";
  report.SystemUptime = "12 days, 3 hours, 4 minutes";
  report.LoadAverage = {0.52, 0.48, 0.31};
  report.CPUModel = "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz";
  report.CPUCores = 8;
  report.RAMInstalled = 3.7541275024414062;
  report.SwapSize = 1.9999961853027344;
  report.DiskDetails = std::vector<DiskInfo>{{"/dev/sda1", "40G total, 12G used, 26G free (31%)", "/"}};
  report.GatewayIP = "10.0.0.1";
  report.DNSServers = {"10.0.0.1"};
  report.NetworkInterfaces =
      std::vector<NetworkInterface>{{"eth0", "ethernet", {{"10.0.0.17", "IPv4"}, {"fe80::1", "IPv6"}}}};
  report.ExecutionTime = 12.345678901;
  report.NeedsReboot = true;
  report.RebootReason = "kernel update";
  return report;
}

// Encodes once under the heap counter for the sizes and the peak, then again in the timed loop.
// The report is built before both, so its own memory is part of the baseline and not of the peak.
void encodeReport(benchmark::State& state) {
  const ReportPayload report = bigReport(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  std::size_t capacity = 0;
  const auto peak = peakTransientBytes([&] {
    auto encoded = EncodeJSON(report);
    bytes = encoded.Value().size();
    // Capacity is reported beside size because the peak includes the string's unused reserve as
    // well as its text.
    capacity = encoded.Value().capacity();
  });
  // The encoded string is destroyed at the end of each pass, so the time includes releasing it.
  for (auto _ : state) {
    auto encoded = EncodeJSON(report);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["body_capacity"] = static_cast<double>(capacity);
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.counters["peak_ratio"] = static_cast<double>(peak) / static_cast<double>(bytes);
}

void BM_EncodeReport(benchmark::State& state) { encodeReport(state); }
BENCHMARK(BM_EncodeReport)->ArgName("packages")->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Times a small, ordinary answer. Its counts, 286 and 96, are those bigReport(2000) produces.
void BM_DecodeUpdateResponse(benchmark::State& state) {
  const std::string body =
      R"({"message":"Host updated successfully","packagesProcessed":2000,"updatesAvailable":286,)"
      R"("securityUpdates":96,"autoUpdate":{"shouldUpdate":false,"latestVersion":"1.3.6","currentVersion":"1.3.6",)"
      R"("message":""},"crontabUpdate":null})";
  for (auto _ : state) {
    auto decoded = DecodeJSON<UpdateResponse>(body);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeUpdateResponse);

// About 1 MB: a long "message" with escapes, then thousands of keys the record does not have
// (scalars, nested objects and arrays) before and after the members it does.
std::string bigAnswer() {
  std::string body = R"({"message":")";
  while (body.size() < 400'000) {
    body += R"(Package processed: libssl3 \u0026 openssl \"3.0.11\"\n\tstatus ok \u00e9\u2028 )";
  }
  body += R"(","packagesProcessed":10000,)";
  // The four kinds of value take turns: i = 0 gives "unknownKey0":"some text value 0", i = 1 gives
  // "unknownKey1":37.25, then come an object and an array. Each ends in a comma, so another member
  // must follow.
  for (int i = 0; body.size() < 1'000'000; ++i) {
    const std::string key = "\"unknownKey" + std::to_string(i) + "\":";
    switch (i % 4) {
      case 0: body += key + "\"some text value " + std::to_string(i) + "\","; break;
      case 1: body += key + std::to_string(i * 37) + ".25,"; break;
      case 2: body += key + R"({"nested":{"a":[1,2,3],"b":null,"c":true},"name":"x"},)"; break;
      default: body += key + R"([{"id":1,"v":"a"},{"id":2,"v":"b"},false,null],)"; break;
    }
  }
  // Supplies the member that the last filler's comma requires, and closes the object.
  body += R"("updatesAvailable":1430,"securityUpdates":96,"autoUpdate":{"shouldUpdate":false,)"
          R"("latestVersion":"1.3.6","currentVersion":"1.3.6","message":""},"crontabUpdate":null})";
  return body;
}

void BM_DecodeUpdateResponse1MB(benchmark::State& state) {
  const std::string body = bigAnswer();
  {
    auto check = DecodeJSON<UpdateResponse>(body);
    // One checked member lies before the unknown keys and the other after them, so a decoder that
    // stopped or lost its place among them is noticed before anything is timed.
    if (!check.Ok() || check.Value().PackagesProcessed != 10000 || check.Value().SecurityUpdates != 96) {
      state.SkipWithError("the 1 MB answer did not decode");
      return;
    }
  }
  // The body is live before the measurement and therefore not counted; the decoded record is,
  // although it is gone when the lambda returns.
  const auto peak = peakTransientBytes([&] {
    auto decoded = DecodeJSON<UpdateResponse>(body);
    benchmark::DoNotOptimize(decoded);
  });
  for (auto _ : state) {
    auto decoded = DecodeJSON<UpdateResponse>(body);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["peak_heap"] = static_cast<double>(peak);
}
BENCHMARK(BM_DecodeUpdateResponse1MB)->Unit(benchmark::kMicrosecond);

// About 1 MB of object members, "k0":[0],"k1":[1],...
std::string bigObject() {
  std::string object = "{";
  for (int i = 0; object.size() < 1'000'000; ++i)
    object += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  // Every member written by the loop ends in a comma, so this last one is needed to make the
  // object valid JSON.
  object += R"("end":0})";
  return object;
}

// A ping answer of about 1 MB: "message" as the long text it should be, side by side with the
// same size of text where it is an object (first, or after 1 MB of keys the record lacks).
void BM_DecodePingAnswer1MB(benchmark::State& state) {
  // The object is built for case 0 too, where only its size is used, so that all three bodies are
  // almost equally long.
  const std::string object = bigObject();
  std::string body;
  switch (state.range(0)) {
    case 0: body = R"({"message":")" + std::string(object.size(), 'm') + R"(","friendlyName":"x"})"; break;
    case 1: body = R"({"message":)" + object + R"(,"friendlyName":"x"})"; break;
    default: body = R"({"friendlyName":"x","unknown":)" + object + R"(,"message":{"a":1}})"; break;
  }
  const bool wellTyped = state.range(0) == 0;
  // Only case 0 may decode. The other two must be rejected, so their timings are those of the
  // error path; if either were accepted, the benchmark would stop here.
  if (DecodeJSON<PingResponse>(body).Ok() != wellTyped) {
    state.SkipWithError("unexpected decoding result");
    return;
  }
  for (auto _ : state) {
    auto decoded = DecodeJSON<PingResponse>(body);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetLabel(wellTyped ? "well-typed" : state.range(0) == 1 ? "object for text" : "object for text, last");
}
// DenseRange includes both ends, so cases 0, 1 and 2 run.
BENCHMARK(BM_DecodePingAnswer1MB)->ArgName("case")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The most heap a decoding holds beyond its input when the answer is one long text of a member
// the record has: the decoded record itself (the text) and what the parser holds meanwhile.
void BM_DecodeLongMessage(benchmark::State& state) {
  // The argument is in MiB, and shifting by 20 turns it into bytes: 16 becomes 16,777,216.
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string body = R"({"message":")" + std::string(size, 'm') + R"(","packagesProcessed":1})";
  std::int64_t peak = 0;
  for (auto _ : state) {
    // Here the measurement sits inside the timed loop. Each pass resets the peak, so the reported
    // figure is that of the last pass.
    peak = peakTransientBytes([&] {
      auto decoded = DecodeJSON<UpdateResponse>(body);
      if (!decoded.Ok() || decoded.Value().Message.size() != size) state.SkipWithError("did not decode");
      benchmark::DoNotOptimize(decoded);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["peak_heap"] = static_cast<double>(peak);
  // The decoded text is nearly as long as the body, so the ratio cannot fall much below 1; what
  // lies above that is held besides the text.
  state.counters["peak_ratio"] = static_cast<double>(peak) / static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeLongMessage)->ArgName("MiB")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

// The same for many small records, as a listing is: the records themselves and what the
// decoding holds beside them.
void BM_DecodeManyRecords(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  std::string body = "[";
  // Stops at the first entry that reaches the requested size, so the body exceeds it by less than
  // one entry.
  for (int i = 0; body.size() < size; ++i) {
    body += R"({"shouldUpdate":true,"message":"entry )" + std::to_string(i) + R"(","command":"run"},)";
  }
  // Turns the comma after the last entry into the closing bracket. This relies on the loop having
  // run at least once; otherwise it would overwrite the opening bracket.
  body.back() = ']';
  std::int64_t peak = 0;
  for (auto _ : state) {
    peak = peakTransientBytes([&] {
      auto decoded = DecodeJSON<std::vector<CrontabUpdateInfo>>(body);
      // An empty list would also count as a successful decode, so it is rejected separately.
      if (!decoded.Ok() || decoded.Value().empty()) state.SkipWithError("did not decode");
      benchmark::DoNotOptimize(decoded);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.counters["peak_ratio"] = static_cast<double>(peak) / static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeManyRecords)->ArgName("MiB")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
