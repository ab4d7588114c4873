/*
 * Checks how a deadline cuts a limit, both an hour ahead and an hour past.
 */
#include "internal/utils/deadline.h"

#include <gtest/gtest.h>

namespace kestrune::utils {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(Deadline, CutsALimitToTheTimeLeftAndZeroMeansNone) {
  const Deadline far(hours(1));
  EXPECT_FALSE(far.Expired());
  EXPECT_EQ(far.Cut(milliseconds(5)), milliseconds(5));
  // The minute of slack absorbs the time that runs between construction and this call.
  EXPECT_GT(far.Cut(milliseconds(0)), hours(1) - std::chrono::minutes(1));  // no limit: what is left

  const Deadline past = Deadline::Until(Deadline::Clock::now() - hours(1));
  EXPECT_TRUE(past.Expired());
  EXPECT_LE(past.Left(), milliseconds(0));
  // The negative time left wins over 5 ms.
  EXPECT_LE(past.Cut(milliseconds(5)), milliseconds(0));
}

}  // namespace
}  // namespace kestrune::utils
