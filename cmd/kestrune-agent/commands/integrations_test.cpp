/*
 * Tests the event forwarder and the start of real-time monitoring, partly with plain fakes and
 * partly against a fake Docker daemon on a Unix socket. The forwarder test swaps the WebSocket for
 * an in-memory connection that can be told to fail. The retry test passes its own sleep function,
 * so minutes of pauses take no time and can be compared exactly. The tests with the fake daemon
 * run the real start threads and wait for a stream before pushing an event.
 */
#include "cmd/kestrune-agent/commands/integrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/integrations/docker/testing/fake_daemon.h"
#include "internal/system/testing/testing.h"
#include "internal/utils/testing/testing.h"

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
  // Runs on the forwarder's thread while the test waits, hence the lock and the notification. A
  // broken connection records nothing.
  utils::Status write(const std::string& text) {
    std::lock_guard lock(mu);
    if (broken) return utils::Error("connection closed");
    sent.push_back(text);
    cv.notify_all();
    return {};
  }
  // Gives up after 5 s, so a forwarder that sends nothing fails the test instead of hanging it.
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
  std::thread forwarder(
      forwardDockerEvents, stop.get_token(), std::ref(queue),
      [&](const std::string& text) { return connection.write(text); }, std::ref(logger.Get()));
  ASSERT_TRUE(queue.TryPut(statusEvent("a")));
  ASSERT_TRUE(queue.TryPut(statusEvent("b")));
  // Both events must be out before the stop is requested, or the forwarder could end with one of
  // them still queued.
  ASSERT_TRUE(connection.waitFor(2));
  stop.request_stop();  // the connection ended
  // After the join nobody takes from the queue, so the size checked below is exact.
  forwarder.join();
  ASSERT_TRUE(queue.TryPut(statusEvent("c")));
  EXPECT_EQ(queue.Size(), 1u) << "the next connection's forwarder gets it";
  // The first check pins the start of the text and its key order, container_id before event; the
  // second finds the message type at the end of the object.
  EXPECT_EQ(connection.sent[0].rfind(R"({"container_id":"a","event":{"type":"container_start")", 0), 0u);
  EXPECT_NE(connection.sent[1].find(R"("type":"docker_status"})"), std::string::npos);

  // A failed write ends the forwarder; the event it held is lost, the ones after it are not.
  connection.broken = true;
  ASSERT_TRUE(queue.TryPut(statusEvent("d")));
  // Runs on the test's own thread with a token that is never stopped, so only the failed write can
  // make it return.
  forwardDockerEvents(
      std::stop_source().get_token(), queue, [&](const std::string& text) { return connection.write(text); },
      logger.Get());
  const auto* failed = logger.Find("Failed to send Docker event via WebSocket");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->EntryLevel, utils::Level::Debug);
  // The queue held "c" and "d": "c" was taken and lost with the failed write, and "d" is still
  // there.
  EXPECT_EQ(queue.TryTake()->ContainerID, "d");
}

// Runs the same start with the setting absent, false and true; an absent setting must behave like
// false.
TEST(IntegrationMonitoring, StartsOnlyWhenDockerIsSwitchedOn) {
  utils::TempDir dir;
  docker::testing::FakeDaemon daemon(dir.File("d.sock"));
  const docker::Options options;
  system::FakeKernel kernel;
  system::Machine machine = system::TestMachine(utils::Host::System(), kernel, "/usr/bin/kestrune-agent");
  // Points the Docker integration at the fake daemon's socket instead of the host's own.
  machine.Env = system::EnvironmentOf({{"DOCKER_HOST", "unix://" + dir.File("d.sock")}});
  for (const std::optional<bool> enabled :
       {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    SCOPED_TRACE(enabled ? (*enabled ? "on" : "off") : "absent");
    utils::CaptureLogger logger;
    auto config = config::Manager::New();
    if (enabled) config->SetIntegrationEnabled("docker", *enabled);
    update::BackgroundChecks checks;
    Globals globals{logger, *config, machine, checks};
    integrations::EventQueue queue(integrations::kEventQueueCapacity);
    {
      auto monitoring = startIntegrationMonitoring(globals, utils::Context::Background(), queue, options);
      if (enabled.value_or(false)) {
        // The event is pushed only once the integration is listening, since the start happens on
        // another thread.
        ASSERT_TRUE(daemon.WaitForStreams(1, 5s));
        daemon.Push(R"({"Type":"container","Action":"start","Actor":{"ID":"c1","Attributes":{}},"time":1})");
        // Taking the event here also empties the queue, so the size check after the block holds in
        // all three cases.
        ASSERT_TRUE(queue.TakeUntil(std::chrono::steady_clock::now() + 5s).has_value());
      }
    }  // stops and joins everything it started
    EXPECT_EQ(logger.Find("Starting real-time monitoring") != nullptr, enabled.value_or(false));
    EXPECT_EQ(queue.Size(), 0u);
  }
}

// A real-time integration whose start fails a given number of times.
class LateIntegration : public integrations::RealtimeIntegration {
 public:
  explicit LateIntegration(int failures) : failures_(failures) {}
  utils::Result<models::IntegrationData> Collect(const utils::Context&) override {
    return utils::Error("not collected here");
  }
  bool IsAvailable() override { return true; }
  std::string Name() const override { return "late"; }
  int Priority() const override { return 1; }
  bool SupportsRealtime() const override { return true; }
  utils::Status StartMonitoring(const utils::Context&, integrations::EventQueue&) override {
    ++attempts;
    // Counts from one: with failures_ at 7, attempts 1 to 7 fail and the 8th succeeds.
    if (attempts <= failures_) return utils::Error("docker is not available");
    return {};
  }
  utils::Status StopMonitoring() override { return {}; }
  int attempts = 0;

 private:
  int failures_;
};

TEST(IntegrationMonitoring, StartIsRetriedWithGrowingPausesAndOneWarning) {
  utils::CaptureLogger logger;
  integrations::EventQueue queue(integrations::kEventQueueCapacity);
  LateIntegration late(7);
  std::vector<std::chrono::milliseconds> pauses;
  // The sleep function only records the pause and answers true, so the loop runs on at once until
  // the start succeeds.
  startMonitoringWithRetry(late, utils::Context::Background(), queue, logger, RetryPauses{5s, 60s},
                           [&](std::chrono::milliseconds pause) {
                             pauses.push_back(pause);
                             return true;
                           });
  EXPECT_EQ(late.attempts, 8);
  // Seven failures give seven pauses; doubling 40 s would give 80 s, which is held at 60 s.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
  std::size_t warnings = 0;
  std::size_t quiet = 0;
  for (const auto& entry : logger.Entries()) {
    if (entry.Message != "Failed to start integration monitoring") continue;
    ++(entry.EntryLevel == utils::Level::Warn ? warnings : quiet);
    EXPECT_EQ(utils::CaptureLogger::FieldOf(entry, "error"), "docker is not available");
  }
  EXPECT_EQ(warnings, 1u);
  // Of the seven failures the first is the warning, which leaves six at debug level.
  EXPECT_EQ(quiet, 6u);

  // A wait cut short (the service ends) ends the attempts.
  LateIntegration never(1000);
  int waits = 0;
  startMonitoringWithRetry(never, utils::Context::Background(), queue, logger, RetryPauses{5s, 60s},
                           [&](std::chrono::milliseconds) { return ++waits < 3; });
  EXPECT_EQ(never.attempts, 3);
}

TEST(IntegrationMonitoring, DaemonThatComesLaterIsWatched) {
  utils::TempDir dir;
  // The production ping limit: a missing socket fails at once, and the fake answers at once.
  docker::Options options;
  // Short pauses let several starts fail and the later one succeed within the test's time.
  options.EventRetryFirst = 20ms;
  options.EventRetryMost = 50ms;
  utils::LogWatch logger;
  auto config = config::Manager::New();
  config->SetIntegrationEnabled("docker", true);
  system::FakeKernel kernel;
  system::Machine machine = system::TestMachine(utils::Host::System(), kernel, "/usr/bin/kestrune-agent");
  machine.Env = system::EnvironmentOf({{"DOCKER_HOST", "unix://" + dir.File("d.sock")}});
  update::BackgroundChecks checks;
  Globals globals{logger, *config, machine, checks};
  integrations::EventQueue queue(integrations::kEventQueueCapacity);
  auto monitoring = startIntegrationMonitoring(globals, utils::Context::Background(), queue, options);
  // The fake daemon is created only after this, so the first starts find no socket.
  ASSERT_TRUE(logger.WaitFor("Failed to start integration monitoring", 3));  // a few failed starts
  docker::testing::FakeDaemon daemon(dir.File("d.sock"));
  ASSERT_TRUE(daemon.WaitForStreams(1, 30s));
  daemon.Push(R"({"Type":"container","Action":"start","Actor":{"ID":"c1","Attributes":{}},"time":1})");
  ASSERT_TRUE(queue.TakeUntil(std::chrono::steady_clock::now() + 30s).has_value());
  // Destroying the handle joins the start thread before the log is read.
  monitoring.reset();
  const auto entries = logger.Entries();
  // Finds the earliest of the failure messages, which must be the one logged as a warning.
  const auto warned = std::find_if(entries.begin(), entries.end(), [](const utils::Entry& entry) {
    return entry.Message == "Failed to start integration monitoring";
  });
  ASSERT_NE(warned, entries.end());
  EXPECT_EQ(warned->EntryLevel, utils::Level::Warn);
}

}  // namespace
}  // namespace kestrune::commands
