#include "cmd/kestrune-agent/commands/integrations.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/integrations/docker/fake_daemon.h"
#include "internal/utils/testing.h"

namespace kestrune::commands {
namespace {

using namespace std::chrono_literals;

models::DockerStatusEvent statusEvent(const std::string& id) {
  return {"container_start", id, "web", "nginx", "running", utils::Time{}};
}

// Collects what a forwarder writes and lets the test fail writes on demand.
struct Connection {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  bool broken = false;
  utils::Status write(const std::string& text) {
    std::lock_guard lock(mu);
    if (broken) return utils::Error("connection closed");
    sent.push_back(text);
    cv.notify_all();
    return {};
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return sent.size() >= count; });
  }
};

TEST(Forwarder, SendsEachEventAndLeavesTheQueueAloneOnceItsConnectionEnded) {
  utils::CaptureLogger logger;
  integrations::EventQueue queue(integrations::kEventQueueCapacity);
  Connection connection;
  std::stop_source stop;
  std::thread forwarder(forwardDockerEvents, stop.get_token(), std::ref(queue),
                        [&](const std::string& text) { return connection.write(text); }, std::ref(logger.Get()));
  ASSERT_TRUE(queue.TryPut(statusEvent("a")));
  ASSERT_TRUE(queue.TryPut(statusEvent("b")));
  ASSERT_TRUE(connection.waitFor(2));
  stop.request_stop();  // the connection ended
  forwarder.join();
  ASSERT_TRUE(queue.TryPut(statusEvent("c")));
  EXPECT_EQ(queue.Size(), 1u) << "the next connection's forwarder gets it";
  EXPECT_EQ(connection.sent[0].rfind(R"({"container_id":"a","event":{"type":"container_start")", 0), 0u);
  EXPECT_NE(connection.sent[1].find(R"("type":"docker_status"})"), std::string::npos);

  // A failed write ends the forwarder; the event it held is lost, the ones after it are not.
  connection.broken = true;
  ASSERT_TRUE(queue.TryPut(statusEvent("d")));
  forwardDockerEvents(std::stop_source().get_token(), queue,
                      [&](const std::string& text) { return connection.write(text); }, logger.Get());
  const auto* failed = logger.Find("Failed to send Docker event via WebSocket");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->EntryLevel, utils::Level::Debug);
  EXPECT_EQ(queue.TryTake()->ContainerID, "d");
}

TEST(IntegrationMonitoring, StartsOnlyWhenDockerIsSwitchedOn) {
  utils::TempDir dir;
  docker::testing::FakeDaemon daemon(dir.File("d.sock"));
  docker::Options options;
  options.Env = docker::Environment{"unix://" + dir.File("d.sock"), "", "", "", ""};
  for (const std::optional<bool> enabled : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    SCOPED_TRACE(enabled ? (*enabled ? "on" : "off") : "absent");
    utils::CaptureLogger logger;
    auto config = config::Manager::New();
    if (enabled) config->SetIntegrationEnabled("docker", *enabled);
    Globals globals{logger, *config};
    integrations::EventQueue queue(integrations::kEventQueueCapacity);
    {
      auto monitoring = startIntegrationMonitoring(globals, client::Context::Background(), queue, options);
      if (enabled.value_or(false)) {
        ASSERT_TRUE(daemon.WaitForStreams(1, 5s));
        daemon.Push(R"({"Type":"container","Action":"start","Actor":{"ID":"c1","Attributes":{}},"time":1})");
        ASSERT_TRUE(queue.TakeUntil(std::chrono::steady_clock::now() + 5s).has_value());
      }
    }  // stops and joins everything it started
    EXPECT_EQ(logger.Find("Starting real-time monitoring") != nullptr, enabled.value_or(false));
    EXPECT_EQ(queue.Size(), 0u);
  }
}

}  // namespace
}  // namespace kestrune::commands
