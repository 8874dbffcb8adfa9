/*
 * Checks the text of log lines piece by piece, then as a whole, and the joining of message
 * operands by MakeMessage. Most cases sit in tables of input and exact expected text, run in a
 * loop that names the failing row. Times are built from UTC fields, so the results do not depend
 * on the machine's local zone.
 */
#include "logging/line_format.h"

#include <source_location>
#include <string>

#include "absl/status/status.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "logging/logger.h"

namespace monitor::logging {
namespace {

// The fraction is a separate argument because CivilSecond holds whole seconds only.
absl::Time Utc(int year, int month, int day, int hour, int minute, int second,
               absl::Duration fraction = absl::ZeroDuration()) {
  return absl::FromCivil(absl::CivilSecond(year, month, day, hour, minute, second),
                         absl::UTCTimeZone()) +
         fraction;
}

// The zone may move the date as well: 02:00 UTC on 1 January at -03:30 is 22:30 on 31 December of
// the year before. With 999999 us, rounding would carry into the next second; cutting gives .999.
TEST(LineFormatTest, TimeIsLocalWithMillisecondsAndZone) {
  const struct {
    const char* name;
    absl::Time time;
    absl::TimeZone zone;
    const char* text;
  } kCases[] = {
      {"UTC is Z", Utc(2025, 3, 4, 1, 15, 2, absl::Milliseconds(481)), absl::UTCTimeZone(),
       "2025-03-04T01:15:02.481Z"},
      {"eight hours ahead", Utc(2025, 3, 4, 1, 15, 2, absl::Milliseconds(481)),
       absl::FixedTimeZone(8 * 3600), "2025-03-04T09:15:02.481+0800"},
      {"behind, with minutes", Utc(2025, 1, 1, 2, 0, 0), absl::FixedTimeZone(-(3 * 3600 + 1800)),
       "2024-12-31T22:30:00.000-0330"},
      {"milliseconds cut, not rounded", Utc(2025, 3, 4, 1, 15, 2, absl::Microseconds(999999)),
       absl::UTCTimeZone(), "2025-03-04T01:15:02.999Z"},
      {"small year padded", Utc(99, 1, 2, 3, 4, 5, absl::Milliseconds(7)), absl::UTCTimeZone(),
       "0099-01-02T03:04:05.007Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new string for each row, since AppendTime adds to what is there.
    std::string out;
    AppendTime(out, c.time, c.zone);
    EXPECT_EQ(out, c.text);
  }
}

TEST(LineFormatTest, TimeFollowsTheNamedZonesRules) {
  absl::TimeZone shanghai, new_york;
  // Named zones come from a time zone database, which must be available where the test runs; a
  // failed load ends the test here.
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Shanghai", &shanghai));
  ASSERT_TRUE(absl::LoadTimeZone("America/New_York", &new_york));
  std::string out;
  AppendTime(out, Utc(2024, 7, 20, 6, 43, 50, absl::Milliseconds(123)), shanghai);
  EXPECT_EQ(out, "2024-07-20T14:43:50.123+0800");
  out.clear();
  // In July New York is four hours behind UTC, so 06:43 becomes 02:43; in winter the same zone
  // would give -0500.
  AppendTime(out, Utc(2024, 7, 20, 6, 43, 50, absl::Milliseconds(123)), new_york);
  EXPECT_EQ(out, "2024-07-20T02:43:50.123-0400");  // Daylight saving time.
}

// Both kinds of slash separate on every platform. For "/writers.cc" the directory part is empty,
// and the leading slash stays.
TEST(LineFormatTest, CallerIsTheLastDirectoryAndTheFileName) {
  const struct {
    const char* path;
    const char* caller;
  } kCases[] = {
      {"/work/src/storage/writers.cc", "storage/writers.cc"},
      {"src/storage/writers.cc", "storage/writers.cc"},
      {"storage/writers.cc", "storage/writers.cc"},
      {"writers.cc", "writers.cc"},
      {"/writers.cc", "/writers.cc"},
      {"C:\\build\\src\\host\\main.cc", "host\\main.cc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ShortFileName(c.path), c.caller);
  }
}

TEST(LineFormatTest, LineIsTimeLevelCallerMessageSeparatedByTabs) {
  const absl::Time time = Utc(2025, 3, 4, 1, 15, 2, absl::Milliseconds(481));
  const absl::TimeZone zone = absl::FixedTimeZone(8 * 3600);
  // The expected line number is read from this object, so the test holds when lines above it move.
  // The file's path must end in the directory and name spelled out below.
  const std::source_location here = std::source_location::current();
  const std::string caller = "logging/line_format_test.cc:" + std::to_string(here.line());
  const struct {
    const char* name;
    Level level;
    std::source_location where;
    std::string message;
    std::string line;
  } kCases[] = {
      {"info", Level::kInfo, here, "ready",
       "2025-03-04T09:15:02.481+0800\tINFO\t" + caller + "\tready\n"},
      {"error", Level::kError, here, "failed",
       "2025-03-04T09:15:02.481+0800\tERROR\t" + caller + "\tfailed\n"},
      {"debug and warn texts", Level::kWarn, here, "",
       "2025-03-04T09:15:02.481+0800\tWARN\t" + caller + "\t\n"},
      {"tabs and line feeds pass unchanged", Level::kInfo, here, "a\tb\nc\r\n\"q\"",
       "2025-03-04T09:15:02.481+0800\tINFO\t" + caller + "\ta\tb\nc\r\n\"q\"\n"},
      {"unknown caller", Level::kInfo, std::source_location(), "x",
       "2025-03-04T09:15:02.481+0800\tINFO\tundefined\tx\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendLine(out, time, zone, c.level, c.where, c.message);
    EXPECT_EQ(out, c.line);
  }
  // No row of the table uses the debug level, so its text is checked here.
  EXPECT_EQ(LevelText(Level::kDebug), "DEBUG");
}

// String literals and std::string count as texts; statuses, numbers and booleans do not. A status
// contributes its message without its code.
TEST(MakeMessageTest, JoinsOperandsWithASpaceOnlyBetweenTwoNonTexts) {
  const absl::Status refused = absl::UnavailableError("connection refused");
  const absl::Status reset = absl::UnavailableError("connection reset");
  const std::string port = "7000";
  EXPECT_EQ(MakeMessage("failed to serve: ", refused), "failed to serve: connection refused");
  EXPECT_EQ(MakeMessage(refused, reset), "connection refused connection reset");
  // The right operand is a text, so no space is put in, although the left one is a status.
  EXPECT_EQ(MakeMessage(refused, "{\"a\":1}"), "connection refused{\"a\":1}");
  EXPECT_EQ(MakeMessage("Serving ", port, "..."), "Serving 7000...");
  // Only the pairs 1, 2 and 3, true have no text on either side, so those alone get a space; "x"
  // joins its neighbours directly.
  EXPECT_EQ(MakeMessage(1, 2, "x", 3, true), "1 2x3 true");
  EXPECT_EQ(MakeMessage("two\nlines"), "two\nlines");
  EXPECT_EQ(MakeMessage(), "");
}

}  // namespace
}  // namespace monitor::logging
