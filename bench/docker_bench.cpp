// One Docker inventory collection against the daemon named by DOCKER_HOST (bench/docker.sh
// starts a private one with a few hundred containers).
//
//   kestrune_docker_bench                  Google Benchmark run: probe plus Collect, wall and
//                                          process CPU time per collection
//   kestrune_docker_bench --collect-once   one probe and Collect, counts printed, for timing
//                                          the whole process

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/integrations/docker/docker.h"
#include "internal/utils/logger.h"
#include "pkg/models/json.h"

namespace {

using namespace kestrune;

utils::Logger& quietLogger() {
  static utils::Logger logger;
  logger.SetOutput(std::make_shared<utils::DiscardWriter>());
  logger.SetLevel(utils::Level::Warn);
  return logger;
}

// The report's path: a fresh integration that probes, collects and is encoded for upload.
std::size_t collectOnce() {
  auto integration = docker::New(quietLogger());
  auto result = integration->Collect(client::Context::WithTimeout(std::chrono::seconds(60)));
  if (!result.Ok()) return 0;
  models::DockerPayload payload;
  static_cast<models::DockerData&>(payload) = std::any_cast<models::DockerData>(result.Value().Data);
  auto body = models::EncodeJSON(payload);
  benchmark::DoNotOptimize(body);
  return payload.Containers.size();
}

void BM_DockerCollect(benchmark::State& state) {
  if (std::getenv("DOCKER_HOST") == nullptr) {
    state.SkipWithError("DOCKER_HOST is not set (bench/docker.sh sets it)");
    return;
  }
  std::size_t containers = 0;
  for (auto _ : state) containers = collectOnce();
  state.counters["containers"] = static_cast<double>(containers);
}
BENCHMARK(BM_DockerCollect)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--collect-once") == 0) {
    std::printf("containers: %zu\n", collectOnce());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
