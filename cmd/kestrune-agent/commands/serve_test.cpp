#include "cmd/kestrune-agent/commands/serve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/system/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::commands {
namespace {

using namespace std::chrono_literals;
using Clock = ReportTimer::Clock;

TEST(WebSocketURL, FollowsTheServerURL) {
  struct Case {
    const char* name;
    std::string server;
    std::string url;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"empty: no attempt", "", "", false},
      {"https", "https://k.example.com", "wss://k.example.com/api/v1/agents/ws", false},
      {"http with port", "http://k.example.com:8080", "ws://k.example.com:8080/api/v1/agents/ws", false},
      {"wss kept, both trailing slashes stripped", "wss://k.example.com//", "wss://k.example.com/api/v1/agents/ws",
       false},
      {"ws kept", "ws://10.0.0.1:81", "ws://10.0.0.1:81/api/v1/agents/ws", false},
      {"base path survives", "https://k.example.com/base/", "wss://k.example.com/base/api/v1/agents/ws", false},
      {"bare host", "k.example.com", "wss://k.example.com/api/v1/agents/ws", true},
      {"scheme in capitals is no scheme", "HTTPS://k.example.com", "wss://HTTPS://k.example.com/api/v1/agents/ws",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::CaptureLogger logger;
    EXPECT_EQ(webSocketURL(logger, c.server, "v1"), c.url);
    const auto* warning = logger.Find("Server URL missing protocol prefix, assuming HTTPS");
    ASSERT_EQ(warning != nullptr, c.warns);
    if (warning != nullptr) {
      EXPECT_EQ(warning->EntryLevel, utils::Level::Warn);
      EXPECT_EQ(utils::CaptureLogger::FieldOf(*warning, "server"), c.server);
    }
  }
  utils::CaptureLogger logger;
  EXPECT_EQ(webSocketURL(logger, "https://k.example.com", "v2"), "wss://k.example.com/api/v2/agents/ws");
}

TEST(ControlMessage, DecodesByTheRecordRules) {
  const WSMsg toggle = IntegrationToggle{"docker", true};
  const WSMsg notification = UpdateNotification{"1.4.0", true};
  struct Case {
    const char* name;
    std::string text;
    std::optional<WSMsg> want;
    std::string logged;  // the info line, empty for none
  };
  const std::vector<Case> cases = {
      {"report_now", R"({"type":"report_now"})", ReportNow{}, "report_now received"},
      {"extra member ignored", R"({"type":"report_now","since":"yesterday","n":[1,2]})", ReportNow{},
       "report_now received"},
      {"update_agent", R"({"type":"update_agent"})", UpdateAgent{}, "update_agent received"},
      {"settings_update", R"({"type":"settings_update","update_interval":5})", SettingsUpdate{5},
       "settings_update received"},
      {"settings_update without interval", R"({"type":"settings_update"})", SettingsUpdate{0},
       "settings_update received"},
      {"settings_update negative", R"({"type":"settings_update","update_interval":-3})", SettingsUpdate{-3},
       "settings_update received"},
      {"null interval is absent", R"({"type":"settings_update","update_interval":null})", SettingsUpdate{0},
       "settings_update received"},
      {"keys in other letter cases", R"({"TYPE":"settings_update","Update_Interval":7})", SettingsUpdate{7},
       "settings_update received"},
      {"integration_toggle", R"({"type":"integration_toggle","integration":"docker","enabled":true})", toggle,
       "integration_toggle received"},
      {"update_notification drops message",
       R"({"type":"update_notification","version":"1.4.0","force":true,"message":"soon"})", notification,
       "update_notification received"},
      {"fields of other kinds are not passed on", R"({"type":"report_now","update_interval":9,"version":"2"})",
       ReportNow{}, "report_now received"},
      {"interval as a string", R"({"type":"settings_update","update_interval":"5"})", std::nullopt, ""},
      {"interval with a fraction", R"({"type":"settings_update","update_interval":5.5})", std::nullopt, ""},
      {"interval above 32 bits", R"({"type":"settings_update","update_interval":2147483648})", std::nullopt, ""},
      {"interval below 32 bits", R"({"type":"settings_update","update_interval":-2147483649})", std::nullopt, ""},
      {"force as a string", R"({"type":"update_notification","force":"true"})", std::nullopt, ""},
      {"not JSON", "report_now", std::nullopt, ""},
      {"trailing garbage", R"({"type":"report_now"} x)", std::nullopt, ""},
      {"array", R"([{"type":"report_now"}])", std::nullopt, ""},
      {"type as a number", R"({"type":1})", std::nullopt, ""},
      {"unknown type", R"({"type":"reboot_now"})", std::nullopt, ""},
      {"type compared with case", R"({"type":"REPORT_NOW"})", std::nullopt, ""},
      {"missing type", R"({"update_interval":5})", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::CaptureLogger logger;
    EXPECT_EQ(decodeControlMessage(logger, c.text), c.want);
    if (c.logged.empty()) {
      EXPECT_TRUE(logger.Entries().empty());
    } else {
      ASSERT_EQ(logger.Entries().size(), 1u);
      EXPECT_EQ(logger.Entries()[0].Message, c.logged);
      EXPECT_EQ(logger.Entries()[0].EntryLevel, utils::Level::Info);
    }
  }
}

TEST(ControlMessage, LogLinesCarryTheirFields) {
  utils::CaptureLogger logger;
  (void)decodeControlMessage(logger, R"({"type":"settings_update","update_interval":5})");
  (void)decodeControlMessage(logger, R"({"type":"integration_toggle","integration":"docker","enabled":false})");
  (void)decodeControlMessage(logger, R"({"type":"update_notification","version":"1.4.0","message":"m"})");
  ASSERT_EQ(logger.Entries().size(), 3u);
  const auto field = [&](std::size_t i, const char* key) {
    return utils::CaptureLogger::FieldOf(logger.Entries()[i], key);
  };
  EXPECT_EQ(field(0, "interval"), "5");
  EXPECT_EQ(field(1, "integration"), "docker");
  EXPECT_EQ(field(1, "enabled"), "false");
  EXPECT_EQ(field(2, "version"), "1.4.0");
  EXPECT_EQ(field(2, "force"), "false");
  EXPECT_EQ(field(2, "message"), "m");
}

TEST(ReconnectDelay, ARetryAfterIsWaitedInFullPlusUpToHalfOfItOrTheBound) {
  utils::Random random(3);
  struct Case {
    const char* name;
    std::chrono::seconds retryAfter;
    std::chrono::milliseconds bound, most;
  };
  const std::vector<Case> cases = {
      {"half the server's wait", 60s, 1s, 90s},
      {"the bound when it is longer", 1s, 16s, 17s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::milliseconds lowest = c.most;
    std::chrono::milliseconds highest = 0ms;
    for (int i = 0; i < 500; ++i) {
      const auto wait = retryAfterWait(c.retryAfter, c.bound, random);
      lowest = std::min(lowest, wait);
      highest = std::max(highest, wait);
    }
    EXPECT_GE(lowest, c.retryAfter);
    EXPECT_LE(highest, c.most);
    // Spread over the range: a fleet refused together comes back over it.
    EXPECT_LT(lowest, c.retryAfter + (c.most - c.retryAfter) / 10);
    EXPECT_GT(highest, c.most - (c.most - c.retryAfter) / 10);
  }
}

TEST(ReportTimer, FirstTickOnePeriodAfterCreation) {
  const Clock::time_point t0{std::chrono::hours(1)};
  ReportTimer timer(t0, 60min);
  EXPECT_FALSE(timer.Due(t0));
  EXPECT_FALSE(timer.Due(t0 + 60min - 1ns));
  EXPECT_TRUE(timer.Due(t0 + 60min));
  timer.Take(t0 + 60min);
  EXPECT_EQ(timer.Next(), t0 + 120min);
}

TEST(ReportTimer, ALongReportLeavesExactlyOneWaitingTick) {
  const Clock::time_point t0{std::chrono::hours(1)};
  ReportTimer timer(t0, 10min);
  // The tick at 10 min starts a report that ends at 35 min: the ticks at 20 and 30 min
  // collapse into one waiting tick, served at once; the next comes at 40 min.
  timer.Take(t0 + 10min);
  EXPECT_TRUE(timer.Due(t0 + 35min));
  timer.Take(t0 + 35min);
  EXPECT_EQ(timer.Next(), t0 + 40min);
  EXPECT_FALSE(timer.Due(t0 + 35min + 1s));
}

TEST(ReportTimer, PeriodsBeyondSixtyFourBitNanosecondsAreCapped) {
  const std::int64_t most = std::numeric_limits<std::int64_t>::max() / 60'000'000'000;
  EXPECT_EQ(reportPeriod(5, 1min), 5min);
  EXPECT_EQ(reportPeriod(most, 1min), std::chrono::nanoseconds(most * 60'000'000'000));
  EXPECT_EQ(reportPeriod(most + 1, 1min), reportPeriod(most, 1min));
  EXPECT_EQ(reportPeriod(std::numeric_limits<std::int32_t>::max(), 1min), reportPeriod(most, 1min));
  // A timer that far ahead never overflows: its tick is simply never due.
  const Clock::time_point t0{std::chrono::hours(24 * 365)};
  ReportTimer timer(t0, reportPeriod(std::numeric_limits<std::int32_t>::max(), 1min));
  EXPECT_EQ(timer.Next(), Clock::time_point::max());
  EXPECT_FALSE(timer.Due(t0 + std::chrono::hours(24 * 365 * 100)));
}

TEST(ReportTimer, ASpreadTimerTicksFirstAtARandomPhaseThenKeepsThePeriod) {
  const Clock::time_point t0{std::chrono::hours(1)};
  // A fleet of two hundred started at the same instant: the first ticks cover the interval.
  std::vector<std::chrono::nanoseconds> phases;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    utils::Random random(seed);
    ReportTimer timer = ReportTimer::Spread(t0, 60min, random);
    ASSERT_GE(timer.Next(), t0);
    ASSERT_LE(timer.Next(), t0 + 60min);
    phases.push_back(timer.Next() - t0);
    const auto first = timer.Next();
    timer.Take(first);
    EXPECT_EQ(timer.Next(), first + 60min);
    EXPECT_EQ(timer.Period(), 60min);
  }
  std::sort(phases.begin(), phases.end());
  EXPECT_GT(phases[197] - phases[2], 48min);  // over 80% of the interval
  // The same seed, the same phase.
  utils::Random again(5);
  utils::Random same(5);
  EXPECT_EQ(ReportTimer::Spread(t0, 60min, again).Next(), ReportTimer::Spread(t0, 60min, same).Next());
}

TEST(ServiceLoop, IdleRunsOnceAfterStartAndOnceAfterEachPieceOfWork) {
  utils::CaptureLogger logger;
  config::Manager config;
  utils::TempDir root;
  utils::FakeRunner runner;
  utils::Host host(root.Root(), runner);
  system::FakeKernel kernel;
  system::Machine machine = system::TestMachine(host, kernel, "/usr/bin/kestrune-agent");
  update::BackgroundChecks checks;
  Globals globals{logger, config, machine, checks};
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> events;
  const auto record = [&](std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
    changed.notify_all();
  };
  ServiceOptions service;
  service.IdleAfter = 0ms;
  machine.ReleaseMemory = [&] { record("idle"); };
  const ReportAction report = [&](Globals&) -> utils::Status {
    record("report");
    return {};
  };
  ControlQueue control(kControlQueueCapacity);
  std::jthread loop([&](std::stop_token stop) {
    serviceLoop(globals, service, report, control, ReportTimer(Clock::now(), std::chrono::hours(1)), stop);
  });
  const auto waitFor = [&](std::size_t count) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return events.size() >= count; });
  };
  waitFor(1);
  ASSERT_EQ(control.Put(ReportNow{}), Queued::Added);
  waitFor(3);
  // Idle again only after more work: a loop with nothing to do must not repeat it.
  ASSERT_EQ(control.Put(SettingsUpdate{5}), Queued::Added);
  waitFor(4);
  loop.request_stop();
  loop.join();
  EXPECT_EQ(events, (std::vector<std::string>{"idle", "report", "idle", "idle"}));
}

}  // namespace
}  // namespace kestrune::commands
