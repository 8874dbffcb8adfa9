#include "spool/append_times.h"

#include "gtest/gtest.h"

namespace monitor::spool {
namespace {

const absl::Time kStart = absl::FromUnixSeconds(1'800'000'000);

TEST(AppendTimesTest, APositionTakesTheTimeOfTheEntryAtOrBeforeIt) {
  AppendTimes times({{1, kStart}});
  times.Note(10, kStart + absl::Seconds(1));
  times.Note(20, kStart + absl::Seconds(2));
  EXPECT_EQ(times.At(0), std::nullopt);
  EXPECT_EQ(times.At(9), kStart);
  EXPECT_EQ(times.At(10), kStart + absl::Seconds(1));
  EXPECT_EQ(times.At(25), kStart + absl::Seconds(2));
  times.ForgetBelow(15);  // the records from 10 on are not all done
  EXPECT_EQ(times.size(), 2u);
  EXPECT_EQ(times.At(15), kStart + absl::Seconds(1));
}

TEST(AppendTimesTest, WhatIsKeptIsBoundedAndAnAgeOverstatedByAStepAtMost) {
  constexpr size_t kKeep = 64;
  AppendTimes times({}, kKeep);
  constexpr int kNotes = 100'000;
  for (int i = 0; i < kNotes; ++i) times.Note(i + 1, kStart + absl::Seconds(i));
  EXPECT_LT(times.size(), 2 * kKeep);
  const absl::Duration step = absl::Seconds(kNotes) / static_cast<int64_t>(kKeep);
  for (int position : {1, 500, 50'000, kNotes - 100}) {
    const absl::Time exact = kStart + absl::Seconds(position - 1);
    const std::optional<absl::Time> kept = times.At(position);
    ASSERT_TRUE(kept.has_value());
    EXPECT_LE(*kept, exact) << position;
    EXPECT_LE(exact - *kept, step) << position;
  }
  // The newest are kept exactly.
  EXPECT_EQ(times.At(kNotes), kStart + absl::Seconds(kNotes - 1));
}

}  // namespace
}  // namespace monitor::spool
