#include "internal/integrations/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "internal/utils/testing/testing.h"

namespace kestrune::integrations {
namespace {

using namespace std::chrono_literals;

// Collect waits for every fake of its group to have started, so a manager that runs the
// collections one after another fails instead of passing by luck.
struct StartGate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int expected = 0;
  // Each arrival wakes the waiters. With expected at 2, the first caller blocks until the second
  // raises started to 2, then both get true; a caller left alone gets false after 5 seconds.
  bool arrive() {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    return cv.wait_for(lock, 5s, [&] { return started >= expected; });
  }
};

// Every integration is enabled unless named in disabled, which a test may change between questions.
struct FakeSettings final : Settings {
  std::set<std::string> disabled;
  bool IsIntegrationEnabled(const std::string& name) const override { return disabled.count(name) == 0; }
};

class FakeIntegration : public RealtimeIntegration {
 public:
  FakeIntegration(std::string name, int priority, bool available = true)
      : name_(std::move(name)), priority_(priority), available_(available) {}

  utils::Result<models::IntegrationData> Collect(const utils::Context&) override {
    const bool together = gate == nullptr || gate->arrive();
    if (!failure.empty()) {
      std::this_thread::sleep_for(failAfter);
      return utils::Error(failure);
    }
    models::IntegrationData data;
    data.Name = name_;
    data.Enabled = true;
    data.ExecutionTime = together ? 0.25 : -1;
    data.Data = std::string("data of ") + name_;
    return data;
  }
  bool IsAvailable() override {
    ++probes;
    return available_;
  }
  std::string Name() const override { return name_; }
  int Priority() const override { return priority_; }
  bool SupportsRealtime() const override { return realtime; }
  utils::Status StartMonitoring(const utils::Context&, EventQueue&) override { return {}; }
  utils::Status StopMonitoring() override { return {}; }

  StartGate* gate = nullptr;
  std::string failure;
  std::chrono::milliseconds failAfter{0};
  bool realtime = true;
  std::atomic<int> probes{0};

 private:
  std::string name_;
  int priority_;
  bool available_;
};

std::vector<std::string> names(const auto& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item->Name());
  return out;
}

TEST(Manager, DiscoveryProbesEveryIntegrationThenAppliesTheCheckAndSortsByPriority) {
  utils::CaptureLogger logger;
  FakeSettings settings;
  Manager manager = NewManager(logger, settings);
  auto slow = std::make_shared<FakeIntegration>("slow", 10);
  auto fast = std::make_shared<FakeIntegration>("fast", 5);
  auto absent = std::make_shared<FakeIntegration>("absent", 1, false);
  auto off = std::make_shared<FakeIntegration>("off", 1);
  for (const auto& integration : {slow, fast, absent, off}) manager.Register(integration);

  EXPECT_EQ(names(manager.DiscoverIntegrations()), (std::vector<std::string>{"off", "fast", "slow"}))
      << "with nothing disabled every available integration takes part";

  settings.disabled = {"off"};
  EXPECT_EQ(names(manager.DiscoverIntegrations()), (std::vector<std::string>{"fast", "slow"}));
  EXPECT_EQ(off->probes, 2) << "a disabled integration is still probed";

  EXPECT_EQ(logger.Field("✗ Integration disabled in config", "integration"), "off");
  ASSERT_NE(logger.Find("✗ Integration not available"), nullptr);
  ASSERT_NE(logger.Find("✓ Integration discovered"), nullptr);
  EXPECT_EQ(logger.Find("✓ Integration discovered")->EntryLevel, utils::Level::Info);
}

TEST(Manager, CollectAllRunsTheCollectionsTogetherAndRecordsFailures) {
  utils::CaptureLogger logger;
  FakeSettings settings;
  Manager manager = NewManager(logger, settings);
  StartGate gate;
  gate.expected = 2;
  auto good = std::make_shared<FakeIntegration>("good", 10);
  auto bad = std::make_shared<FakeIntegration>("bad", 5);
  good->gate = &gate;
  bad->gate = &gate;
  bad->failure = "daemon went away";
  bad->failAfter = 300ms;
  manager.Register(good);
  manager.Register(bad);

  const auto before = std::chrono::system_clock::now();
  const auto results = manager.CollectAll(utils::Context::Background());

  ASSERT_EQ(results.size(), 2u);
  const auto& ok = results.at("good");
  EXPECT_EQ(ok.ExecutionTime, 0.25) << "the integration's own record is used; both ran at once";
  EXPECT_EQ(std::any_cast<std::string>(ok.Data), "data of good");
  const auto& failed = results.at("bad");
  EXPECT_TRUE(failed.Enabled);
  EXPECT_EQ(failed.Error, "daemon went away");
  EXPECT_FALSE(failed.Data.has_value());
  EXPECT_GE(failed.ExecutionTime, 0.3);
  EXPECT_LT(failed.ExecutionTime, 5.0);
  EXPECT_EQ(failed.CollectedAt.OffsetSeconds, 0);
  EXPECT_GE(failed.CollectedAt.Instant, before);

  EXPECT_EQ(logger.Field("Integration collection failed", "error"), "daemon went away");
  EXPECT_EQ(logger.Field("Integration collection completed", "execution_time"), "0.25");
  EXPECT_NE(logger.Find("Collecting data from integrations..."), nullptr);
}

TEST(Manager, NothingToCollectGivesAnEmptyMap) {
  utils::CaptureLogger logger;
  FakeSettings settings;
  settings.disabled = {"docker"};
  Manager manager = NewManager(logger, settings);
  manager.Register(std::make_shared<FakeIntegration>("docker", 10));
  EXPECT_TRUE(manager.CollectAll(utils::Context::Background()).empty());
  EXPECT_NE(logger.Find("No integrations available for collection"), nullptr);
}

TEST(Manager, RealtimeListIsNotProbedAndHonoursTheCheck) {
  utils::CaptureLogger logger;
  FakeSettings settings;
  settings.disabled = {"off"};
  Manager manager = NewManager(logger, settings);
  auto unavailable = std::make_shared<FakeIntegration>("docker", 10, false);
  auto batch = std::make_shared<FakeIntegration>("batch", 1);
  batch->realtime = false;
  auto off = std::make_shared<FakeIntegration>("off", 1);
  manager.Register(unavailable);
  manager.Register(batch);
  manager.Register(off);

  EXPECT_EQ(names(manager.GetRealtimeIntegrations()), (std::vector<std::string>{"docker"}));
  EXPECT_EQ(unavailable->probes, 0);
  EXPECT_NE(logger.Find("✗ Realtime integration disabled in config"), nullptr);
}

}  // namespace
}  // namespace kestrune::integrations
