// The control channel in this process against the development server on loopback: how long a
// pushed message takes to reach the control-message queue, and reconnects after server-side
// drops with the delays shortened (every drop must be followed by a new connection, and the
// descriptors and threads must come back to their starting counts).

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/kestrune-agent/commands/serve.h"
#include "internal/client/testing/devserver_process.h"
#include "internal/utils/testing/testing.h"

namespace {

using namespace std::chrono_literals;
using namespace kestrune;
using client::testing::DevServer;

std::size_t entriesIn(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A service side without the service loop: wsLoop with both queues, on a thread of its own.
struct Channel {
  explicit Channel(DevServer& server) {
    logger.SetOutput(std::make_shared<utils::DiscardWriter>());
    manager.UpdateConfig([&](models::Config& c) {
      c.KestruneServer = server.URL();
      c.CredentialsFile = dir.File("credentials.yml");
    });
    (void)manager.SaveCredentials(client::testing::kDevAPIID, client::testing::kDevAPIKey);
    options.FirstDelay = 1ms;
    options.DoubleBelow = 1ms;  // stays at 1 ms
    options.Proxy = transfer::ProxyEnv{};
    loop = std::thread([this] { commands::wsLoop(globals, options, control, realtime, stop.get_token()); });
  }
  ~Channel() {
    stop.request_stop();
    loop.join();
  }

  utils::TempDir dir;
  utils::Logger logger;
  config::Manager manager;
  update::BackgroundChecks checks;
  commands::Globals globals{logger, manager, system::SystemMachine(), checks};
  commands::ChannelOptions options;
  commands::ControlQueue control{commands::kControlQueueCapacity};
  integrations::EventQueue realtime{integrations::kEventQueueCapacity};
  std::stop_source stop;
  std::thread loop;
};

std::unique_ptr<DevServer> startServer(benchmark::State& state) {
  auto server = DevServer::Start({});
  if (!server.Ok()) {
    state.SkipWithError(server.Err().Message().c_str());
    return nullptr;
  }
  return std::move(server).Value();
}

void BM_PushedMessageReachesTheQueue(benchmark::State& state) {
  auto server = startServer(state);
  if (!server) return;
  Channel channel(*server);
  if (!server->WaitWS(R"({"open": 1})").Ok()) return state.SkipWithError("no connection");
  for (auto _ : state) {
    (void)server->PushWSText(R"({"type":"report_now"})");
    auto msg = channel.control.TakeUntil(std::chrono::steady_clock::now() + 5s);
    if (!msg) return state.SkipWithError("message lost");
  }
}
BENCHMARK(BM_PushedMessageReachesTheQueue)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

void BM_ReconnectAfterServerDrop(benchmark::State& state) {
  auto server = startServer(state);
  if (!server) return;
  Channel channel(*server);
  if (!server->WaitWS(R"({"open": 1})").Ok()) return state.SkipWithError("no connection");
  const std::size_t fds = entriesIn("/proc/self/fd");
  const std::size_t threads = entriesIn("/proc/self/task");
  std::size_t made = 0;
  for (auto _ : state) {
    (void)server->DropWS(made % 2 == 0 ? "reset" : "close");
    ++made;
    const std::string want = nlohmann::json{{"open", 1}, {"connections", made + 1}}.dump();
    if (!server->WaitWS(want).Ok()) return state.SkipWithError("no reconnect");
  }
  state.counters["reconnects"] = static_cast<double>(made);
  state.counters["fd_growth"] = static_cast<double>(entriesIn("/proc/self/fd")) - static_cast<double>(fds);
  state.counters["thread_growth"] = static_cast<double>(entriesIn("/proc/self/task")) - static_cast<double>(threads);
}
BENCHMARK(BM_ReconnectAfterServerDrop)->Unit(benchmark::kMillisecond)->Iterations(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
