// The service loop's update messages, handed over to the self-update.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cmd/kestrune-agent/commands/serve.h"
#include "internal/system/testing/testing.h"
#include "internal/update/guard.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::commands {
namespace {

using utils::CaptureLogger;
using utils::TempDir;

TEST(ServiceUpdates, TheLoopHandsTheUpdateMessagesOver) {
  TempDir dir;
  utils::FakeRunner runner;
  utils::Host host{dir.Root(), runner};
  system::FakeKernel kernel;
  system::Machine machine = system::TestMachine(host, kernel, "/bin/kestrune-agent");
  CaptureLogger logger;
  // Refused by the update loop guard before anything else.
  update::markRecentUpdate(logger, host);
  dir.Mkdir("/run/systemd/system");
  runner.Answer({"systemctl", "restart", "kestrune-agent"}, "");
  // Saved through the test's root, so the toggle's save makes its folders there and not in /etc.
  config::Manager config(host);
  config.SetConfigFile("/etc/kestrune/config.yml");
  update::BackgroundChecks checks;
  Globals globals{logger, config, machine, checks};
  ServiceOptions service;
  service.Minute = std::chrono::hours(1);
  // A report_now after the three: the loop handles messages in order, so when it runs the
  // three are done.
  std::promise<void> reported;
  const ReportAction report = [&](Globals&) -> utils::Status {
    reported.set_value();
    return {};
  };
  // No settling of the toggle: it is handed out in its turn.
  ControlQueue control(kControlQueueCapacity, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  std::jthread loop([&](std::stop_token stop) {
    serviceLoop(globals, service, report, control, ReportTimer(ReportTimer::Clock::now(), std::chrono::hours(1)), stop);
  });
  for (WSMsg msg : {WSMsg(UpdateAgent{}), WSMsg(UpdateNotification{"1.4.0", true}),
                    WSMsg(IntegrationToggle{"docker", true}), WSMsg(ReportNow{})}) {
    ASSERT_EQ(control.Put(std::move(msg)), Queued::Added);
  }
  reported.get_future().wait();
  loop.request_stop();
  loop.join();

  const auto* agent = logger.Find("update_agent failed");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(CaptureLogger::FieldOf(*agent, "error").value_or("").rfind("update skipped: ", 0), 0u);
  // Answered a moment ago, the forced update merges into the order before it.
  EXPECT_EQ(logger.Find("forced update failed"), nullptr);
  const auto* merged =
      logger.Find("An update check or update is under way or was just answered, this order merges into it");
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(CaptureLogger::FieldOf(*merged, "order"), "update_notification");
  const auto* toggled = logger.Find("Integration toggled successfully, service will restart");
  ASSERT_NE(toggled, nullptr);
  EXPECT_EQ(CaptureLogger::FieldOf(*toggled, "integration"), "docker");
  EXPECT_EQ(CaptureLogger::FieldOf(*toggled, "enabled"), "true");
  EXPECT_NE(utils::ReadText(dir.File("/etc/kestrune/config.yml")).find("docker: true"), std::string::npos);
  EXPECT_EQ(runner.Calls(), (std::vector<utils::FakeRunner::Argv>{{"systemctl", "restart", "kestrune-agent"}}));
}

}  // namespace
}  // namespace kestrune::commands
