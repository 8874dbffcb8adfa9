#include "spool/append_times.h"

#include <algorithm>
#include <functional>
#include <vector>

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
  // However the appends are spread in time, and however many thinning rounds pass over an entry,
  // every position reads a time at or before its own and at most a step of the span / keep
  // earlier (drops that each moved a time back by less than a step must not add up).
  struct Case {
    const char* name;
    // The gap before the i-th append.
    std::function<absl::Duration(int)> gap;
  };
  const Case cases[] = {
      {"even", [](int) { return absl::Seconds(1); }},
      {"bursts and pauses",
       [](int i) { return i % 97 == 0 ? absl::Seconds(40) : absl::Microseconds(1 + i % 7); }},
      {"slowing down", [](int i) { return absl::Microseconds(i / 10 + 1); }},
      {"uneven",
       [](int i) { return absl::Microseconds((static_cast<uint64_t>(i) * 2654435761u) % 5000); }},
  };
  constexpr size_t kKeep = 64;
  constexpr int kNotes = 100'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppendTimes times({}, kKeep);
    std::vector<absl::Time> exact(kNotes + 1);
    absl::Time now = kStart;
    size_t most = 0;
    for (int i = 1; i <= kNotes; ++i) {
      now += c.gap(i);
      exact[i] = now;
      times.Note(i, now);
      most = std::max(most, times.size());
    }
    EXPECT_LE(most, 3 * kKeep);
    const absl::Duration step = (now - exact[1]) / static_cast<int64_t>(kKeep);
    int wrong = 0;
    for (int position = 1; position <= kNotes; ++position) {
      const std::optional<absl::Time> kept = times.At(position);
      if (!kept.has_value() || *kept > exact[position] || exact[position] - *kept > step) {
        if (++wrong <= 3) {
          ADD_FAILURE() << "position " << position << ": read "
                        << (kept ? absl::FormatTime(*kept) : "nothing") << ", appended "
                        << absl::FormatTime(exact[position]) << ", step " << step;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    // The newest are kept exactly.
    EXPECT_EQ(times.At(kNotes), exact[kNotes]);
  }
}

}  // namespace
}  // namespace monitor::spool
