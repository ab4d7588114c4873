// The integration against a private real Docker daemon.

#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>

#include "internal/integrations/docker/docker.h"
#include "internal/integrations/docker/testing/daemon_process.h"
#include "internal/system/testing/testing.h"
#include "internal/utils/testing/testing.h"
#include "internal/utils/text.h"

namespace kestrune::docker {
namespace {

using namespace std::chrono_literals;
using testing::DockerDaemon;

// Each test gets a daemon of its own. A host that cannot start one, or whose daemon cannot run
// containers, skips the test, while a failed image import fails it.
class DockerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DockerDaemon::Start();
    if (!started.Ok()) GTEST_SKIP() << "no Docker daemon here: " << started.Err().Message();
    daemon_ = std::move(started).Value();
    ASSERT_TRUE(daemon_->ImportBusybox().Ok());
    if (auto runs = daemon_->RunsContainers(); !runs.Ok()) GTEST_SKIP() << runs.Err().Message();
  }

  static Options options() {
    Options options;
    // Short pauses let the loop subscribe again soon after the daemon restarts; the defaults of 5
    // s and 60 s would outlast the waits below.
    options.EventRetryFirst = 200ms;
    options.EventRetryMost = 1s;
    return options;
  }

  std::string cli(const std::vector<std::string>& args) {
    auto out = daemon_->CLI(args);
    // A failed command marks the test as failed but does not stop it; the caller goes on with an
    // empty string.
    EXPECT_TRUE(out.Ok()) << (out.Ok() ? "" : out.Err().Message());
    return out.Ok() ? std::string(utils::TrimSpace(out.Value())) : "";
  }

  // The subscription is made on the loop's task: containers created and removed until one's
  // removal comes through show that it is live, however long that takes. Their events come
  // before any later one.
  bool subscribed(integrations::EventQueue& queue) {
    for (int i = 0; i < 30; ++i) {
      const std::string name = "probe-" + std::to_string(i);
      cli({"create", "--network", "none", "--name", name, "local/busybox:1.35", "true"});
      cli({"rm", name});
      // A probe that brings nothing within a second ran before the subscription was live, so the
      // next one gets a new name. After 30 probes the caller is told that none came through.
      if (queue.TakeUntil(std::chrono::steady_clock::now() + 1s).has_value()) return true;
    }
    return false;
  }

  // The private daemon as DOCKER_HOST.
  const system::Machine& machine() {
    machine_.Env = system::EnvironmentOf({{"DOCKER_HOST", daemon_->Host()}});
    return machine_;
  }

  std::unique_ptr<DockerDaemon> daemon_;
  // Declared before machine_, whose initializer uses it.
  system::FakeKernel kernel_;
  system::Machine machine_ = system::TestMachine(utils::Host::System(), kernel_, "/usr/bin/kestrune-agent");
};

// What the daemon itself recorded for a container, mapped by the event table: the stream
// must deliver the same state changes in the same order.
std::vector<std::string> expectedTypes(const std::string& history, const std::string& id) {
  std::vector<std::string> types;
  std::istringstream lines(history);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    // Each line is "<action> <id>", cut at the first space. Other containers' lines, the probes'
    // among them, drop out here.
    if (space == std::string::npos || line.substr(space + 1) != id) continue;
    const std::string action = line.substr(0, space);
    // Actions the event table does not know are left out of the expectation. One it knows, such as
    // "start", becomes "container_start".
    if (mapActionToStatus(action) != "unknown") types.push_back("container_" + action);
  }
  return types;
}

TEST_F(DockerE2E, ContainerEventsFollowTheDaemonAcrossARestart) {
  utils::CaptureLogger logger;  // only read after the loop has ended
  integrations::EventQueue queue(integrations::kEventQueueCapacity);
  auto integration = New(logger, machine(), options());
  // Taken before the watched container exists and set one second back, so the history read later
  // covers its whole life despite the cut to whole seconds.
  const std::string since =
      cli({"version", "--format", "{{.Server.Os}}"}).empty() ? "" : std::to_string(::time(nullptr) - 1);
  ASSERT_TRUE(integration->StartMonitoring(utils::Context::Background(), queue).Ok());
  ASSERT_TRUE(subscribed(queue)) << "no probe's removal came through";

  const std::string id =
      cli({"create", "--network", "none", "--name", "watched", "local/busybox:1.35", "sleep", "300"});
  // The events carry the full ID of 64 hex digits, and the comparisons below need the same form.
  ASSERT_EQ(id.size(), 64u);
  const auto until = daemon_->CycleContainer("watched");
  ASSERT_TRUE(until.Ok()) << until.Err().Message();
  const std::string history = cli({"events", "--since", since, "--until", until.Value(), "--filter", "type=container",
                                   "--format", "{{.Action}} {{.Actor.ID}}"});
  const auto want = expectedTypes(history, id);
  // An empty or short history would let the comparison pass without showing much, so a minimum is
  // required first.
  ASSERT_GE(want.size(), 8u) << history;

  std::vector<std::string> got;
  // Reads just as many events as the daemon recorded. Ten seconds of silence end the loop early,
  // and the comparison below then shows what is missing.
  while (got.size() < want.size()) {
    auto event = queue.TakeUntil(std::chrono::steady_clock::now() + 10s);
    if (!event) break;
    if (event->Name.starts_with("probe-")) continue;  // a probe's that came late
    EXPECT_EQ(event->ContainerID, id);
    EXPECT_EQ(event->Name, "watched");
    EXPECT_EQ(event->Image, "local/busybox:1.35");
    got.push_back(event->Type);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(queue.Size(), 0u) << "create and image events give nothing";

  // The restart breaks the open stream, so the next event can arrive only through a new
  // subscription.
  ASSERT_TRUE(daemon_->Restart().Ok());
  const std::string later =
      cli({"run", "-d", "--network", "none", "--name", "later", "local/busybox:1.35", "sleep", "300"});
  // Leaves ample room for the retry pause, which is at most one second here.
  auto after = queue.TakeUntil(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(after.has_value()) << "events resume after the daemon restarted";
  EXPECT_EQ(after->ContainerID, later);
  EXPECT_EQ(after->Type, "container_start");

  ASSERT_TRUE(integration->StopMonitoring().Ok());
  integration.reset();  // joins the loop
  // The log must show both the broken stream and the new subscription, so the event above did not
  // come over a connection that survived.
  EXPECT_NE(logger.Find("Docker event error"), nullptr);
  EXPECT_NE(logger.Find("Subscribing to Docker events again"), nullptr);
}

}  // namespace
}  // namespace kestrune::docker
