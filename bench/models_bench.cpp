// Encoding the host report: the largest body the agent sends.

#include <benchmark/benchmark.h>

#include "pkg/models/json.h"
#include "pkg/models/report.h"
#include "pkg/models/responses.h"

namespace {

using namespace kestrune::models;

ReportPayload bigReport() {
  ReportPayload report;
  for (int i = 0; i < 2000; ++i) {
    const bool update = i % 7 == 0;
    report.Packages.push_back(Package{"libpackage-name-" + std::to_string(i), "1:2.36.1-8+deb12u" + std::to_string(i % 9),
                                      update ? "1:2.36.1-8+deb12u9" : "", update, update && i % 3 == 0});
  }
  std::vector<Repository> repositories;
  for (int i = 0; i < 50; ++i) {
    repositories.push_back(Repository{"deb.example.org-bookworm-" + std::to_string(i),
                                      "https://deb.example.org/debian", "bookworm", "main contrib non-free", "deb",
                                      true, true});
  }
  report.Repositories = std::move(repositories);
  report.OSType = "debian";
  report.OSVersion = "12";
  report.Hostname = "web-1";
  report.LoadAverage = {0.52, 0.48, 0.31};
  report.RAMInstalled = 3.7541275024414062;
  report.SwapSize = 1.9999961853027344;
  report.ExecutionTime = 12.345678901;
  report.DNSServers = {"10.0.0.1"};
  return report;
}

void BM_EncodeReport2000Packages50Repositories(benchmark::State& state) {
  const ReportPayload report = bigReport();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = EncodeJSON(report);
    bytes = encoded.Value().size();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeReport2000Packages50Repositories);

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

}  // namespace

BENCHMARK_MAIN();
