#include "intake/report_time.h"

#include "gtest/gtest.h"

namespace monitor::intake {
namespace {

TEST(ReportTimeTest, ReadsRfc3339AndBindsItWithItsOffset) {
  struct Case {
    const char* text;
    const char* bound;
  };
  const Case cases[] = {
      {"2024-07-24T14:01:40+08:00", "2024-07-24 14:01:40+08:00"},
      {"2024-07-24T06:01:40Z", "2024-07-24 06:01:40Z"},
      {"2024-07-24T06:01:40-00:00", "2024-07-24 06:01:40Z"},
      {"2024-07-24T06:01:40.5Z", "2024-07-24 06:01:40.5Z"},
      {"2024-07-24T06:01:40,123456789-05:30", "2024-07-24 06:01:40.123456789-05:30"},
      {"2024-07-24T06:01:40.1234567891Z", "2024-07-24 06:01:40.123456789Z"},
      {"2024-07-24T06:01:40.000Z", "2024-07-24 06:01:40Z"},
      {"2024-02-29T23:59:59+15:59", "2024-02-29 23:59:59+15:59"},
      {"2024-02-29T23:59:59-15:59", "2024-02-29 23:59:59-15:59"},
      // PostgreSQL refuses offsets of 16 hours or more: the same instant in UTC.
      {"2024-02-29T23:59:59+23:59", "2024-02-29 00:00:59Z"},
      {"2024-02-29T23:59:59.5+16:00", "2024-02-29 07:59:59.5Z"},
      {"2024-02-29T23:59:59-16:00", "2024-03-01 15:59:59Z"},
      {"0000-01-01T00:00:00+23:00", "0002-12-31 01:00:00Z BC"},
      {"9999-12-31T23:59:59Z", "9999-12-31 23:59:59Z"},
      // PostgreSQL has no year 0; it is 1 BC.
      {"0000-01-01T00:00:00Z", "0001-01-01 00:00:00Z BC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatTimestamp(ParseReportTime(c.text)), c.bound);
  }
}

TEST(ReportTimeTest, KeepsTheInstantWhateverTheOffset) {
  EXPECT_EQ(ParseReportTime("2024-07-24T14:01:40+08:00").instant(),
            ParseReportTime("2024-07-24T06:01:40Z").instant());
  EXPECT_EQ(ParseReportTime("2024-07-24T00:30:00-01:00").instant(),
            ParseReportTime("2024-07-24T01:30:00Z").instant());
}

TEST(ReportTimeTest, AnythingElseIsTheZeroInstant) {
  const char* cases[] = {
      "",
      "2024-07-24t06:01:40Z",      // lower-case t
      "2024-07-24T06:01:40z",      // lower-case z
      "2024-07-24 06:01:40Z",      // space for T
      "2024-07-24T06:01:40+0800",  // offset without its colon
      "2024-07-24T06:01:40+08",    // offset without minutes
      "2024-07-24T06:01:40",       // no offset
      "2024-07-24T06:01:40.Z",     // fraction without digits
      "2024-07-24T06:01Z",         // no seconds
      "24-07-24T06:01:40Z",        // two-digit year
      "2024-7-24T06:01:40Z",       // one-digit month
      "2024-13-01T00:00:00Z",      // month out of range
      "2024-00-01T00:00:00Z",
      "2024-07-00T00:00:00Z",  // day out of range
      "2024-07-32T00:00:00Z",
      "2023-02-29T00:00:00Z",  // not a leap year
      "2024-07-24T24:00:00Z",  // hour out of range
      "2024-07-24T23:60:00Z",
      "2024-07-24T23:59:60Z",       // leap second
      "2024-07-24T06:01:40+24:00",  // offset out of range
      "2024-07-24T06:01:40+08:60",
      "2024-07-24T06:01:40Z ",  // trailing text
      " 2024-07-24T06:01:40Z",
      "2024-07-24T06:01:40ZZ",
      "２０２４-07-24T06:01:40Z",  // full-width digits
      "Wed, 24 Jul 2024 06:01:40 GMT",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseReportTime(text), storage::Timestamp::Zero());
  }
  EXPECT_EQ(FormatTimestamp(storage::Timestamp::Zero()), "0001-01-01 00:00:00Z");
  EXPECT_EQ(storage::Timestamp::Zero().instant(),
            absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone()));
}

TEST(ReportTimeTest, LocalTimeCarriesTheZonesOffset) {
  absl::Time now = absl::FromCivil(absl::CivilSecond(2024, 7, 24, 6, 1, 40), absl::UTCTimeZone()) +
                   absl::Milliseconds(250);
  EXPECT_EQ(FormatTimestamp(ReportTimeIn(now, absl::FixedTimeZone(8 * 3600))),
            "2024-07-24 14:01:40.25+08:00");
  EXPECT_EQ(FormatTimestamp(ReportTimeIn(now, absl::FixedTimeZone(-(5 * 3600 + 30 * 60)))),
            "2024-07-24 00:31:40.25-05:30");
  EXPECT_EQ(FormatTimestamp(ReportTimeIn(now, absl::UTCTimeZone())), "2024-07-24 06:01:40.25Z");
  EXPECT_EQ(ReportTimeIn(now, absl::FixedTimeZone(8 * 3600)).instant(), now);
}

}  // namespace
}  // namespace monitor::intake
