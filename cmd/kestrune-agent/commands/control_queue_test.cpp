#include "cmd/kestrune-agent/commands/control_queue.h"

#include <gtest/gtest.h>

namespace kestrune::commands {
namespace {

using namespace std::chrono_literals;
using Clock = ControlQueue::Clock;

TEST(ControlQueue, RepeatedRequestsMergeIntoTheWaitingWork) {
  const Clock::time_point t0{std::chrono::hours(1)};
  ControlQueue queue(kControlQueueCapacity, 3s, 30s);
  EXPECT_EQ(queue.Put(ReportNow{}, t0), Queued::Added);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(queue.Put(ReportNow{}, t0), Queued::Merged);
  EXPECT_EQ(queue.Put(SettingsUpdate{5}, t0), Queued::Added);
  EXPECT_EQ(queue.Put(SettingsUpdate{0}, t0), Queued::Ignored);
  EXPECT_EQ(queue.Put(SettingsUpdate{7}, t0), Queued::Merged);
  EXPECT_EQ(queue.Put(UpdateAgent{}, t0), Queued::Added);
  EXPECT_EQ(queue.Put(UpdateAgent{}, t0), Queued::Added);  // the update kinds are not merged here
  EXPECT_EQ(queue.Size(), 4u);
  EXPECT_EQ(queue.TryTake(t0), WSMsg(ReportNow{}));
  // Taken, it runs: the next one waits as its one follow-up.
  EXPECT_EQ(queue.Put(ReportNow{}, t0), Queued::Added);
  EXPECT_EQ(queue.Put(ReportNow{}, t0), Queued::Merged);
  EXPECT_EQ(queue.TryTake(t0), WSMsg(SettingsUpdate{7}));  // the last interval asked
  EXPECT_EQ(queue.TryTake(t0), WSMsg(UpdateAgent{}));
  EXPECT_EQ(queue.TryTake(t0), WSMsg(UpdateAgent{}));
  // A report about to run for its tick serves the waiting request too.
  EXPECT_TRUE(queue.TakeReportNow());
  EXPECT_FALSE(queue.TakeReportNow());
  EXPECT_EQ(queue.TryTake(t0), std::nullopt);
  EXPECT_EQ(queue.NextReady(), Clock::time_point::max());
}

TEST(ControlQueue, ABurstOfTogglesSettlesOnTheLastStatePerIntegration) {
  const Clock::time_point t0{std::chrono::hours(1)};
  ControlQueue queue(kControlQueueCapacity, 3s, 30s);
  // A hundred toggles 100 ms apart, ending on "on": one piece of work, handed out 3 s after
  // the last.
  for (int i = 0; i < 100; ++i) {
    const Queued put = queue.Put(IntegrationToggle{"docker", i % 2 == 1}, t0 + i * 100ms);
    ASSERT_EQ(put, i == 0 ? Queued::Added : Queued::Merged);
    ASSERT_EQ(queue.TryTake(t0 + i * 100ms), std::nullopt);
  }
  EXPECT_EQ(queue.Put(IntegrationToggle{"other", false}, t0 + 9900ms), Queued::Added);
  EXPECT_EQ(queue.NextReady(), t0 + 9900ms + 3s);
  EXPECT_EQ(queue.TryTake(t0 + 12899ms), std::nullopt);
  EXPECT_EQ(queue.TryTake(t0 + 12900ms), WSMsg(IntegrationToggle{"docker", true}));
  EXPECT_EQ(queue.TryTake(t0 + 12900ms), WSMsg(IntegrationToggle{"other", false}));

  // A burst that never pauses is handed out 30 s after its first toggle all the same.
  for (int i = 0; i <= 400; ++i) (void)queue.Put(IntegrationToggle{"docker", false}, t0 + 20s + i * 100ms);
  EXPECT_EQ(queue.NextReady(), t0 + 50s);
  // Meanwhile other work is not held up behind it.
  EXPECT_EQ(queue.Put(ReportNow{}, t0 + 21s), Queued::Added);
  EXPECT_EQ(queue.TryTake(t0 + 21s), WSMsg(ReportNow{}));
  EXPECT_EQ(queue.TryTake(t0 + 50s), WSMsg(IntegrationToggle{"docker", false}));
}

TEST(ControlQueue, AFullQueueDropsInsteadOfWaiting) {
  const Clock::time_point t0{std::chrono::hours(1)};
  ControlQueue queue(3);
  EXPECT_EQ(queue.Put(UpdateAgent{}, t0), Queued::Added);
  EXPECT_EQ(queue.Put(UpdateNotification{"1.4.0", false}, t0), Queued::Added);
  EXPECT_EQ(queue.Put(ReportNow{}, t0), Queued::Added);
  EXPECT_EQ(queue.Put(UpdateAgent{}, t0), Queued::Dropped);
  EXPECT_EQ(queue.Put(ReportNow{}, t0), Queued::Merged);  // merging needs no room
  EXPECT_EQ(queue.Size(), 3u);
}

}  // namespace
}  // namespace kestrune::commands
