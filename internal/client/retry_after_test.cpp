#include "internal/client/retry_after.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/client/client.h"

namespace kestrune::client {
namespace {

using namespace std::chrono_literals;

TEST(ParseRetryAfter, SecondsOrAnHTTPDateWithinOneSecondAndOneHour) {
  // Wed, 21 Oct 2026 07:28:00 GMT
  const std::chrono::system_clock::time_point now{std::chrono::seconds(1792567680)};
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::chrono::seconds> want;
  };
  const std::vector<Case> cases = {
      {"seconds", "120", 120s},
      {"white space around", "  30 ", 30s},
      {"zero is a second", "0", 1s},
      {"more than an hour is an hour", "86400", 3600s},
      {"far too many digits", "99999999999999999999", 3600s},
      {"date two minutes ahead", "Wed, 21 Oct 2026 07:30:00 GMT", 120s},
      {"date in the past", "Wed, 21 Oct 2026 07:00:00 GMT", 1s},
      {"date next year", "Thu, 21 Oct 2027 07:28:00 GMT", 3600s},
      {"negative", "-5", std::nullopt},
      {"fraction", "1.5", std::nullopt},
      {"empty", "", std::nullopt},
      {"words", "soon", std::nullopt},
      {"date without zone", "Wed, 21 Oct 2026 07:30:00", std::nullopt},
      {"date with an unknown month", "Wed, 21 Okt 2026 07:30:00 GMT", std::nullopt},
      {"date that does not exist", "Wed, 31 Feb 2026 07:30:00 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
}

TEST(RetryGate, HoldsBackOneKindUntilItsTimeAndKeepsTheLaterPoint) {
  RetryGate::Clock::time_point now{std::chrono::hours(5)};
  RetryGate gate([&] { return now; });
  EXPECT_EQ(gate.Until("update request"), std::nullopt);
  gate.Close("update request", 120s);
  EXPECT_EQ(gate.Until("update request"), now + 120s);
  EXPECT_EQ(gate.Until("ping request"), std::nullopt);  // other kinds go on
  const auto until = now + 120s;
  now += 60s;
  gate.Close("update request", 10s);  // a shorter wait does not open it early
  EXPECT_EQ(gate.Until("update request"), until);
  now = until - 1ns;
  EXPECT_TRUE(gate.Until("update request").has_value());
  now = until;
  EXPECT_EQ(gate.Until("update request"), std::nullopt);
}

TEST(RetryWait, DrawnFromTheUpperHalfOfItsBound) {
  utils::Random random(11);
  std::chrono::milliseconds lowest = 2s;
  std::chrono::milliseconds highest = 0ms;
  for (int i = 0; i < 500; ++i) {
    const auto wait = retryWait(2s, random);
    lowest = std::min(lowest, wait);
    highest = std::max(highest, wait);
  }
  EXPECT_GE(lowest, 1s);
  EXPECT_LT(lowest, 1100ms);
  EXPECT_LE(highest, 2s);
  EXPECT_GT(highest, 1900ms);
}

}  // namespace
}  // namespace kestrune::client
