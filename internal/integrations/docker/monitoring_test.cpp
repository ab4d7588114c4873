#include <gtest/gtest.h>

#include <condition_variable>

#include "internal/integrations/docker/docker.h"
#include "internal/integrations/docker/fake_daemon.h"
#include "internal/utils/testing.h"
#include "pkg/models/json.h"

namespace kestrune::docker {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;

// A logger whose entries the test can wait for while other threads log.
class LogWatch {
 public:
  LogWatch() {
    logger_.SetLevel(utils::Level::Debug);
    logger_.SetOutput(std::make_shared<utils::DiscardWriter>());
    logger_.SetObserver([this](const utils::Entry& entry) {
      {
        std::lock_guard lock(mu_);
        entries_.push_back(entry);
      }
      changed_.notify_all();
    });
  }
  utils::Logger& Get() { return logger_; }
  bool WaitFor(const std::string& message, std::size_t count = 1, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return countLocked(message) >= count; });
  }
  std::size_t Count(const std::string& message) {
    std::lock_guard lock(mu_);
    return countLocked(message);
  }

 private:
  std::size_t countLocked(const std::string& message) const {
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const utils::Entry& e) { return e.Message == message; }));
  }
  utils::Logger logger_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<utils::Entry> entries_;
};

std::string event(const std::string& type, const std::string& action, const std::string& id,
                  const std::string& attributes = R"("image":"nginx:1","name":"web")") {
  return R"({"status":")" + action + R"(","id":")" + id + R"(","Type":")" + type + R"(","Action":")" + action +
         R"(","Actor":{"ID":")" + id + R"(","Attributes":{)" + attributes + R"(}},"scope":"local","time":1700000000,)" +
         R"("timeNano":1700000000123456789})" + "\n";
}

std::vector<models::DockerStatusEvent> drain(integrations::EventQueue& queue, std::size_t count) {
  std::vector<models::DockerStatusEvent> events;
  while (events.size() < count) {
    auto next = queue.TakeUntil(std::chrono::steady_clock::now() + 5s);
    if (!next) break;
    events.push_back(std::move(*next));
  }
  return events;
}

class DockerMonitoring : public ::testing::Test {
 protected:
  Options options() const {
    Options options;
    options.Env = Environment{"unix://" + socket(), "", "", "", ""};
    options.PingTimeout = 500ms;
    options.EventRetryFirst = 50ms;
    options.EventRetryMost = 200ms;
    options.Limits.RequestTimeout = 2s;
    options.Limits.MaxEventBytes = 4096;
    return options;
  }
  std::string socket() const { return dir_.File("d.sock"); }

  utils::TempDir dir_;
  LogWatch log_;
  integrations::EventQueue queue_{integrations::kEventQueueCapacity};
};

TEST_F(DockerMonitoring, ContainerStateChangesBecomeStatusEventsInOrder) {
  FakeDaemon daemon(socket());
  auto integration = New(log_.Get(), options());
  ASSERT_TRUE(integration->StartMonitoring(client::Context::Background(), queue_).Ok());
  ASSERT_TRUE(daemon.WaitForStreams(1, 5s));
  const std::string id = std::string(64, 'a');
  daemon.Push(event("container", "create", id) + event("container", "kill", id) + event("image", "start", id));
  daemon.Push(event("container", "die", id) + event("network", "destroy", id) + "{not json}\n");
  daemon.Push("{\"pad\":\"" + std::string(5000, 'x') + "\"}\n");  // over the limit: skipped
  daemon.Push(event("container", "stop", id) + event("container", "rename", id) +
              event("container", "destroy", id, R"("name":"web")"));

  const auto events = drain(queue_, 4);
  ASSERT_EQ(events.size(), 4u);
  const utils::Time at = utils::InLocalZone(utils::Nanoseconds(std::chrono::seconds(1700000000)));
  EXPECT_EQ(events[0], (models::DockerStatusEvent{"container_kill", id, "web", "nginx:1", "exited", at}));
  EXPECT_EQ(events[1].Type, "container_die");
  EXPECT_EQ(events[2].Type, "container_stop");
  EXPECT_EQ(events[2].Status, "exited");
  EXPECT_EQ(events[3], (models::DockerStatusEvent{"container_destroy", id, "web", "", "removed", at}));
  EXPECT_EQ(queue_.Size(), 0u);
  EXPECT_TRUE(log_.WaitFor("Skipping Docker event larger than the limit"));
  EXPECT_EQ(log_.Count("Skipping undecodable Docker event"), 1u);
  EXPECT_EQ(log_.Count("Docker container event"), 4u);

  const auto again = integration->StartMonitoring(client::Context::Background(), queue_);
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(again.Err().Message(), "monitoring already started");

  ASSERT_TRUE(integration->StopMonitoring().Ok());
  EXPECT_TRUE(log_.WaitFor("Docker event monitoring context cancelled"));
  EXPECT_EQ(log_.Count("Docker event error"), 0u) << "a stop is not a stream failure";
}

TEST_F(DockerMonitoring, FullQueueDropsTheEventAndKeepsReading) {
  FakeDaemon daemon(socket());
  auto integration = New(log_.Get(), options());
  ASSERT_TRUE(integration->StartMonitoring(client::Context::Background(), queue_).Ok());
  ASSERT_TRUE(daemon.WaitForStreams(1, 5s));
  std::string burst;
  for (int i = 0; i < 101; ++i) burst += event("container", "start", "c" + std::to_string(i));
  daemon.Push(burst);
  ASSERT_TRUE(log_.WaitFor("Event channel full, dropping event"));
  EXPECT_EQ(queue_.Size(), 100u);
  EXPECT_EQ(queue_.TryTake()->ContainerID, "c0");
  daemon.Push(event("container", "pause", "later"));
  ASSERT_TRUE(log_.WaitFor("Docker container event", 102));
  std::vector<models::DockerStatusEvent> rest = drain(queue_, 100);
  ASSERT_EQ(rest.size(), 100u);
  EXPECT_EQ(rest[98].ContainerID, "c99") << "the 101st event was the one dropped";
  EXPECT_EQ(rest[99].ContainerID, "later");
  EXPECT_EQ(log_.Count("Event channel full, dropping event"), 1u);
}

TEST_F(DockerMonitoring, StreamThatFailsIsSubscribedAgain) {
  auto daemon = std::make_unique<FakeDaemon>(socket());
  auto integration = New(log_.Get(), options());
  ASSERT_TRUE(integration->StartMonitoring(client::Context::Background(), queue_).Ok());
  ASSERT_TRUE(daemon->WaitForStreams(1, 5s));
  daemon.reset();  // the daemon stops: the stream fails and pings fail for a while
  ASSERT_TRUE(log_.WaitFor("Docker event error"));
  ASSERT_TRUE(log_.WaitFor("Failed to ping Docker daemon"));
  daemon = std::make_unique<FakeDaemon>(socket());  // and comes back
  ASSERT_TRUE(daemon->WaitForStreams(1, 5s));
  EXPECT_TRUE(log_.WaitFor("Subscribing to Docker events again"));
  daemon->Push(event("container", "start", "back"));
  const auto events = drain(queue_, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ContainerID, "back");
  EXPECT_TRUE(integration->Monitoring());
}

TEST_F(DockerMonitoring, WithoutADaemonNothingStartsAndALaterStartTriesAgain) {
  auto integration = New(log_.Get(), options());
  const auto failed = integration->StartMonitoring(client::Context::Background(), queue_);
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Err().Message(), "docker is not available");
  EXPECT_FALSE(integration->Monitoring());

  FakeDaemon daemon(socket());
  EXPECT_TRUE(integration->StartMonitoring(client::Context::Background(), queue_).Ok());
  EXPECT_TRUE(daemon.WaitForStreams(1, 5s));
}

TEST_F(DockerMonitoring, ParentCancellationEndsTheLoop) {
  FakeDaemon daemon(socket());
  auto integration = New(log_.Get(), options());
  const client::Context parent = client::Context::Background();
  ASSERT_TRUE(integration->StartMonitoring(parent, queue_).Ok());
  ASSERT_TRUE(daemon.WaitForStreams(1, 5s));
  parent.Cancel();
  ASSERT_TRUE(log_.WaitFor("Docker event monitoring context cancelled"));
  for (int i = 0; i < 100 && integration->Monitoring(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(integration->Monitoring());
}

TEST(DockerStatusMessage, KeysInByteOrderWithTheEventNested) {
  models::DockerStatusEvent started{"container_start", "abc", "web", "nginx", "running",
                                    utils::Time{utils::Nanoseconds(std::chrono::seconds(1700000000)), 3600}};
  auto text = models::EncodeJSON(statusMessage(started));
  ASSERT_TRUE(text.Ok());
  EXPECT_EQ(text.Value(),
            R"({"container_id":"abc","event":{"type":"container_start","container_id":"abc","name":"web",)"
            R"("image":"nginx","status":"running","timestamp":"2023-11-14T23:13:20+01:00"},"name":"web",)"
            R"("status":"running","timestamp":"2023-11-14T23:13:20+01:00","type":"docker_status"})");
  EXPECT_EQ(mapActionToStatus("restart"), "unknown");
}

}  // namespace
}  // namespace kestrune::docker
