#include <gtest/gtest.h>

#include <thread>

#include "internal/integrations/docker/docker.h"
#include "internal/integrations/docker/testing/fake_daemon.h"
#include "internal/json/json.h"
#include "internal/system/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::docker {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;

// The waits end at the event they wait for; their limit only bounds a broken run, so it is
// generous enough for a loaded emulator (the armhf run).
constexpr auto kLong = 30s;

// Builds one event line. The nanoseconds are pasted as digits behind the seconds to form timeNano,
// so they must be exactly nine digits: "987654321" gives 1700000000987654321.
std::string event(const std::string& type, const std::string& action, const std::string& id,
                  const std::string& attributes = R"("image":"nginx:1","name":"web")",
                  const std::string& nanoseconds = "123456789") {
  return R"({"status":")" + action + R"(","id":")" + id + R"(","Type":")" + type + R"(","Action":")" + action +
         R"(","Actor":{"ID":")" + id + R"(","Attributes":{)" + attributes + R"(}},"scope":"local","time":1700000000,)" +
         R"("timeNano":1700000000)" + nanoseconds + "}\n";
}

// Takes up to count events, with a fresh time limit for each. On a timeout it returns what it has,
// so callers assert the size before they index.
std::vector<models::DockerStatusEvent> drain(integrations::EventQueue& queue, std::size_t count) {
  std::vector<models::DockerStatusEvent> events;
  while (events.size() < count) {
    auto next = queue.TakeUntil(std::chrono::steady_clock::now() + kLong);
    if (!next) break;
    events.push_back(std::move(*next));
  }
  return events;
}

// The queue and the log belong to the fixture and thus outlive the integration, a local of each
// test whose thread writes to both.
class DockerMonitoring : public ::testing::Test {
 protected:
  // The production ping and request limits: the fake answers at once and a missing socket
  // fails at once, so they cost a passing test nothing. Only the pauses between streams are
  // shortened.
  static Options options() {
    // With these values the pauses after fruitless streams run 50, 100, 200, 200 ms.
    Options options;
    options.EventRetryFirst = 50ms;
    options.EventRetryMost = 200ms;
    return options;
  }
  std::string socket() const { return dir_.File("d.sock"); }

  // Keep this above machine_: members are initialised in the order of their declaration, and the
  // initialiser of machine_ uses the directory, through socket(), and the kernel.
  utils::TempDir dir_;
  utils::LogWatch log_;
  integrations::EventQueue queue_{integrations::kEventQueueCapacity};
  system::FakeKernel kernel_;
  // The fake daemon's socket as DOCKER_HOST.
  system::Machine machine_ = [this] {
    system::Machine machine = system::TestMachine(utils::Host::System(), kernel_, "/usr/bin/kestrune-agent");
    machine.Env = system::EnvironmentOf({{"DOCKER_HOST", "unix://" + socket()}});
    return machine;
  }();
};

TEST_F(DockerMonitoring, ContainerStateChangesBecomeStatusEventsInOrder) {
  FakeDaemon daemon(socket());
  auto integration = New(log_.Get(), machine_, options());
  ASSERT_TRUE(integration->StartMonitoring(utils::Context::Background(), queue_).Ok());
  ASSERT_TRUE(daemon.WaitForStreams(1, kLong));
  const std::string id = std::string(64, 'a');
  daemon.Push(event("container", "create", id) + event("container", "kill", id) + event("image", "start", id));
  daemon.Push(event("container", "die", id) + event("network", "destroy", id) + "{not json}\n");
  // The daemon copies every label into the event: 1.1 MB of them cost the event nothing.
  daemon.Push(event("container", "pause", id, R"("big":")" + std::string(1100000, 'x') + R"(","image":"nginx:1")"));
  daemon.Push(event("container", "stop", id) + event("container", "rename", id) +
              event("container", "destroy", id, R"("name":"web")"));

  const auto events = drain(queue_, 5);
  ASSERT_EQ(events.size(), 5u);
  const utils::Time at = utils::InLocalZone(utils::Nanoseconds(std::chrono::seconds(1700000000)));
  EXPECT_EQ(events[0], (models::DockerStatusEvent{"container_kill", id, "web", "nginx:1", "exited", at}));
  EXPECT_EQ(events[1].Type, "container_die");
  EXPECT_EQ(events[2], (models::DockerStatusEvent{"container_pause", id, "", "nginx:1", "paused", at}));
  EXPECT_EQ(events[3].Type, "container_stop");
  EXPECT_EQ(events[3].Status, "exited");
  EXPECT_EQ(events[4], (models::DockerStatusEvent{"container_destroy", id, "web", "", "removed", at}));
  EXPECT_EQ(queue_.Size(), 0u);
  EXPECT_EQ(log_.Count("Skipping undecodable Docker event"), 1u);
  EXPECT_EQ(log_.Count("Docker container event"), 5u);

  const auto again = integration->StartMonitoring(utils::Context::Background(), queue_);
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(again.Err().Message(), "monitoring already started");

  ASSERT_TRUE(integration->StopMonitoring().Ok());
  EXPECT_TRUE(log_.WaitFor("Docker event monitoring context cancelled"));
  EXPECT_EQ(log_.Count("Docker event error"), 0u) << "a stop is not a stream failure";
}

TEST_F(DockerMonitoring, FullQueueDropsTheEventAndKeepsReading) {
  FakeDaemon daemon(socket());
  auto integration = New(log_.Get(), machine_, options());
  ASSERT_TRUE(integration->StartMonitoring(utils::Context::Background(), queue_).Ok());
  ASSERT_TRUE(daemon.WaitForStreams(1, kLong));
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
  auto integration = New(log_.Get(), machine_, options());
  ASSERT_TRUE(integration->StartMonitoring(utils::Context::Background(), queue_).Ok());
  ASSERT_TRUE(daemon->WaitForStreams(1, kLong));
  daemon.reset();  // the daemon stops: the stream fails and pings fail for a while
  ASSERT_TRUE(log_.WaitFor("Docker event error"));
  ASSERT_TRUE(log_.WaitFor("Failed to ping Docker daemon"));
  daemon = std::make_unique<FakeDaemon>(socket());  // and comes back
  ASSERT_TRUE(daemon->WaitForStreams(1, kLong));
  EXPECT_TRUE(log_.WaitFor("Subscribing to Docker events again"));
  daemon->Push(event("container", "start", "back"));
  const auto events = drain(queue_, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ContainerID, "back");
  EXPECT_TRUE(integration->Monitoring());
}

// The since value of the event stream requests, in order ("" for none).
std::vector<std::string> sinceValues(FakeDaemon& daemon) {
  std::vector<std::string> values;
  for (const auto& target : daemon.Requests()) {
    // Pings and other requests are recorded as well and are passed over.
    if (target.find("/events") == std::string::npos) continue;
    const auto at = target.find("?since=");
    // The 7 is the length of "?since=". Everything after it is taken, so since must be the last
    // parameter: "/events?since=5.000000000" gives "5.000000000".
    values.push_back(at == std::string::npos ? "" : target.substr(at + 7));
  }
  return values;
}

// Unix seconds of a since value, for comparing with the clock.
double sinceSeconds(const std::string& since) { return std::stod(since); }

// Uses the system clock, as the monitoring code does for its resume point. A double holds
// present-day Unix seconds to less than a microsecond, well within the millisecond the comparisons
// allow.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(DockerMonitoring, NewSubscriptionReplaysFromTheLastEventSeen) {
  FakeDaemon daemon(socket());
  auto integration = New(log_.Get(), machine_, options());
  ASSERT_TRUE(integration->StartMonitoring(utils::Context::Background(), queue_).Ok());
  ASSERT_TRUE(daemon.WaitForStreams(1, kLong));
  // No event yet: the gap starts when the stream failed.
  const double before = nowSeconds();
  daemon.DropStreams();
  ASSERT_TRUE(daemon.WaitForStreams(2, kLong));
  const double after = nowSeconds();
  // The daemon's nanosecond time of the last event, also when that event is not a container's;
  // a line that is no event moves nothing, and its warning shows that the image event before
  // it has been read.
  daemon.Push(event("container", "start", "c1") + event("image", "pull", "i1", "", "987654321") + "{not json}\n");
  ASSERT_EQ(drain(queue_, 1).size(), 1u);
  ASSERT_TRUE(log_.WaitFor("Skipping undecodable Docker event"));
  daemon.DropStreams();
  ASSERT_TRUE(daemon.WaitForStreams(3, kLong));
  daemon.DropStreams();  // nothing came on the third: the same point again
  ASSERT_TRUE(daemon.WaitForStreams(4, kLong));

  const auto since = sinceValues(daemon);
  ASSERT_EQ(since.size(), 4u);
  EXPECT_EQ(since[0], "") << "the first subscription is from now on";
  EXPECT_GE(sinceSeconds(since[1]), before - 0.001);
  EXPECT_LE(sinceSeconds(since[1]), after);
  EXPECT_EQ(since[2], "1700000000.987654321");
  EXPECT_EQ(since[3], "1700000000.987654321");
}

TEST(DockerSince, NanosecondsAsTheDaemonReadsThem) {
  // The fraction is padded to nine digits. Without the zeros a remainder of 1 would read as .1, a
  // tenth of a second instead of a nanosecond.
  EXPECT_EQ(sinceText(1700000000123456789), "1700000000.123456789");
  EXPECT_EQ(sinceText(1700000000000000001), "1700000000.000000001");
  EXPECT_EQ(sinceText(5), "0.000000005");
  // A time before 1970 is raised to zero.
  EXPECT_EQ(sinceText(-1), "0.000000000");
}

TEST_F(DockerMonitoring, WithoutADaemonNothingStartsAndALaterStartTriesAgain) {
  auto integration = New(log_.Get(), machine_, options());
  const double before = nowSeconds();
  const auto failed = integration->StartMonitoring(utils::Context::Background(), queue_);
  const double failedBy = nowSeconds();
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Err().Message(), "docker is not available");
  EXPECT_FALSE(integration->Monitoring());
  EXPECT_FALSE(integration->StartMonitoring(utils::Context::Background(), queue_).Ok());

  FakeDaemon daemon(socket());
  EXPECT_TRUE(integration->StartMonitoring(utils::Context::Background(), queue_).Ok());
  EXPECT_TRUE(daemon.WaitForStreams(1, kLong));
  // What the daemon recorded since the first failed start is replayed: containers it started
  // while coming up.
  const auto since = sinceValues(daemon);
  ASSERT_EQ(since.size(), 1u);
  EXPECT_GE(sinceSeconds(since[0]), before - 0.001);
  EXPECT_LE(sinceSeconds(since[0]), failedBy + 0.001);
}

TEST_F(DockerMonitoring, ParentCancellationEndsTheLoop) {
  FakeDaemon daemon(socket());
  auto integration = New(log_.Get(), machine_, options());
  const utils::Context parent = utils::Context::Background();
  ASSERT_TRUE(integration->StartMonitoring(parent, queue_).Ok());
  ASSERT_TRUE(daemon.WaitForStreams(1, kLong));
  parent.Cancel();
  ASSERT_TRUE(log_.WaitFor("Docker event monitoring context cancelled"));
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (integration->Monitoring() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(integration->Monitoring());
}

TEST(DockerStatusMessage, KeysInByteOrderWithTheEventNested) {
  models::DockerStatusEvent started{
      "container_start", "abc",     "web",
      "nginx",           "running", utils::Time{utils::Nanoseconds(std::chrono::seconds(1700000000)), 3600}};
  auto text = json::EncodeJSON(statusMessage(started));
  ASSERT_TRUE(text.Ok());
  EXPECT_EQ(text.Value(),
            R"({"container_id":"abc","event":{"type":"container_start","container_id":"abc","name":"web",)"
            R"("image":"nginx","status":"running","timestamp":"2023-11-14T23:13:20+01:00"},"name":"web",)"
            R"("status":"running","timestamp":"2023-11-14T23:13:20+01:00","type":"docker_status"})");
  EXPECT_EQ(mapActionToStatus("restart"), "unknown");
}

}  // namespace
}  // namespace kestrune::docker
