// The network inventory of a namespace holding 250, 500 and 1,000 links (veth pairs, one
// IPv4 address per end). Needs root and the ip tool; without them each case is skipped.
//
//   kestrune_network_bench

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/network/network.h"
#include "internal/network/testing/testing.h"
#include "internal/utils/logger.h"

namespace {

using namespace kestrune;

void BM_NetworkInventory(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  network::testing::TestNamespace ns("bench-" + std::to_string(links));
  if (!ns.Error().empty()) {
    state.SkipWithError(ns.Error().c_str());
    return;
  }
  if (auto made = ns.Batch(network::testing::VethPairs(links / 2)); !made.Ok()) {
    state.SkipWithError(made.Err().Message().c_str());
    return;
  }
  // The benchmark runs on this thread only, so it may move into the namespace.
  if (!ns.Enter()) {
    state.SkipWithError("setns failed");
    return;
  }
  utils::Logger logger;
  logger.SetOutput(std::make_shared<utils::DiscardWriter>());
  auto manager = network::New(logger);
  std::size_t found = 0;
  for (auto _ : state) {
    const auto interfaces = manager.getNetworkInterfaces();
    found = interfaces ? interfaces->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  ns.Leave();
  if (found != static_cast<std::size_t>(links)) state.SkipWithError("not every link was listed");
  state.SetComplexityN(links);
  state.counters["links"] = static_cast<double>(found);
}
BENCHMARK(BM_NetworkInventory)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
