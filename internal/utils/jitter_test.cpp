#include "internal/utils/jitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kestrune::utils {
namespace {

using namespace std::chrono_literals;

TEST(Random, DrawsEvenlyWithinTheRangeAndRepeatsForASeed) {
  Random first(7);
  Random again(7);
  std::vector<std::chrono::milliseconds> draws;
  for (int i = 0; i < 1000; ++i) {
    draws.push_back(first.Between(100ms, 200ms));
    ASSERT_EQ(again.Between(100ms, 200ms), draws.back());
  }
  EXPECT_GE(*std::min_element(draws.begin(), draws.end()), 100ms);
  EXPECT_LE(*std::max_element(draws.begin(), draws.end()), 200ms);
  // Spread over the range, not bunched: each tenth of it gets some of the draws.
  std::vector<int> tenths(10);
  for (const auto d : draws) ++tenths[std::min<std::size_t>(9, static_cast<std::size_t>((d - 100ms) / 10ms))];
  for (const int n : tenths) EXPECT_GT(n, 50);
  EXPECT_EQ(first.Between(5s, 5s), 5s);
  EXPECT_EQ(first.Between(5s, 1s), 5s);
}

TEST(Backoff, BoundsDoubleBelowTheCeilingAndWaitsStayUnderThem) {
  Random random(1);
  Backoff backoff(1s, 30s);
  std::vector<long> bounds;
  for (int i = 0; i < 8; ++i) {
    const auto bound = backoff.Bound();
    bounds.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    const auto wait = backoff.Next(random);
    EXPECT_GE(wait, 0ms);
    EXPECT_LE(wait, bound);
  }
  EXPECT_EQ(bounds, (std::vector<long>{1, 2, 4, 8, 16, 32, 32, 32}));
  backoff.Reset();
  EXPECT_EQ(backoff.Bound(), 1s);
}

TEST(Backoff, AFleetAtTheSameStepIsSpreadOverItsWholeBound) {
  // Two hundred agents refused at the same instant, each with its own seed: their waits at the
  // 32 s step cover the step, instead of all landing on the same millisecond.
  std::vector<std::chrono::milliseconds> waits;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    Random random(seed);
    Backoff backoff(32s, 30s);
    waits.push_back(backoff.Next(random));
  }
  std::sort(waits.begin(), waits.end());
  EXPECT_LT(waits[2], 2s);
  EXPECT_GT(waits[197], 30s);
}

}  // namespace
}  // namespace kestrune::utils
