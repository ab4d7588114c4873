// One Docker inventory collection against the daemon named by DOCKER_HOST (bench/docker.sh
// starts a private one with a few hundred containers), and the event stream's reading.
//
//   kestrune_docker_bench                  Google Benchmark run: probe plus Collect, wall and
//                                          process CPU time per collection; one container
//                                          event with 64 KiB to 4 MiB of labels read (the
//                                          bytes per second stay level: linear time)
//   kestrune_docker_bench --collect-once   one probe and Collect, counts printed, for timing
//                                          the whole process

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/integrations/docker/docker.h"
#include "internal/json/json.h"
#include "internal/utils/logger.h"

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
  auto result = integration->Collect(utils::Context::WithTimeout(std::chrono::seconds(60)));
  if (!result.Ok()) return 0;
  models::DockerPayload payload;
  static_cast<models::DockerData&>(payload) = std::any_cast<models::DockerData>(result.Value().Data);
  auto body = json::EncodeJSON(payload);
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

// A container event whose attributes carry labels of state.range(0) bytes in all, as the
// daemon sends it for a container with large labels, fed in 16 KiB pieces as from the socket.
void BM_EventReaderLargeLabels(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  std::string labels;
  for (std::size_t i = 0; labels.size() < total; ++i) {
    labels += "\"label" + std::to_string(i) + "\":\"" + std::string(4000, 'v') + "\",";
  }
  const std::string event = R"({"Type":"container","Action":"start","Actor":{"ID":")" + std::string(64, 'a') +
                            R"(","Attributes":{)" + labels + R"("image":"nginx:1","name":"web"}},"time":1700000000,)" +
                            R"("timeNano":1700000000000000001})" + "\n";
  std::size_t events = 0;
  docker::EventReader::Handlers handlers;
  handlers.OnEvent = [&](const docker::APIEvent&) { ++events; };
  handlers.OnUndecodable = [](const utils::Error&) {};
  docker::EventReader reader(std::move(handlers));
  for (auto _ : state) {
    for (std::size_t at = 0; at < event.size(); at += 16384) reader.Feed(std::string_view(event).substr(at, 16384));
  }
  if (events != static_cast<std::size_t>(state.iterations())) state.SkipWithError("an event was not read");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event.size()));
}
BENCHMARK(BM_EventReaderLargeLabels)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Unit(benchmark::kMicrosecond);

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
