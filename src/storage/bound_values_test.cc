/*
 * Checks the exact bytes, form flags and refusals that bound values produce, without a database.
 * Most expectations compare the rendered text, and the last test goes through the libpq arrays to
 * check pointers, lengths and formats as well.
 */
#include "storage/bound_values.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace monitor::storage {
namespace {

TEST(BoundValuesTest, IntegersAreSignedDecimal) {
  BoundValues values;
  values.AddInt64(std::numeric_limits<int32_t>::min());
  // Above the 32-bit signed range, so a value narrowed to int32_t on the way would come out as -1.
  values.AddInt64(std::numeric_limits<uint32_t>::max());
  values.AddUint64(0);
  values.AddUint64(std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(values.status().ok());
  EXPECT_EQ(values.value(0), "-2147483648");
  EXPECT_EQ(values.value(1), "4294967295");
  EXPECT_EQ(values.value(2), "0");
  EXPECT_EQ(values.value(3), "9223372036854775807");
  EXPECT_FALSE(values.binary(0));
}

TEST(BoundValuesTest, UnsignedValuesOf2To63OrMoreAreRefused) {
  // Both ends of the refused range: 2^63 is one more than the largest value accepted in the test
  // above.
  for (uint64_t value : {uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(value);
    BoundValues values;
    // Takes $1, so the refusal has to name $2 and shows that placeholders count from one.
    values.AddText("h-01");
    values.AddUint64(value);
    values.AddUint64(std::numeric_limits<uint64_t>::max());  // only the first refusal is kept
    EXPECT_EQ(values.size(), 3u);  // numbering of later placeholders is unchanged
    EXPECT_EQ(values.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(values.status().message(),
              "cannot bind $2: the unsigned value " + std::to_string(value) +
                  " is 2^63 or more and does not fit a signed 64-bit integer");
  }
}

TEST(BoundValuesTest, DoublesArePlainShortestRoundTrip) {
  struct Case {
    double value;
    std::string bound;
  };
  // The cases cover both zeros, sizes usually printed with an exponent (1e21, 1e-7), a sum that
  // needs 17 digits to read back exactly, the non-finite spellings, and the extremes: DBL_MAX has
  // 309 digits, and 5e-324 is the smallest positive double.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {100, "100"},
      {-3.25, "-3.25"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {DBL_MAX, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    BoundValues values;
    values.AddDouble(c.value);
    EXPECT_EQ(values.value(0), c.bound);
    // NaN is unequal even to itself, so reading back is checked for finite values only.
    if (std::isfinite(c.value)) {
      // Since -0.0 == 0.0, this cannot tell the zeros apart; the text comparison above does.
      EXPECT_EQ(std::strtod(c.bound.c_str(), nullptr), c.value);
    }
  }
}

TEST(BoundValuesTest, TextsGoUnchangedInBinaryFormSoANulIsNotLost) {
  // The explicit length keeps all three bytes; built from the literal alone, the string would stop
  // at the NUL and hold just "a".
  std::string with_nul("a\0b", 3);
  std::string chinese = "磁盘 ' \" \\ '); DROP TABLE monitor_basis; --";
  BoundValues values;
  values.AddText(with_nul);
  values.AddText(chinese);
  values.AddText(absl::string_view());  // empty, with no storage behind it
  values.AddTimestamp(Timestamp::Zero());

  BoundValues::LibpqParams params;
  values.ToLibpq(&params);
  ASSERT_EQ(params.values.size(), 4u);
  // Rebuilt from pointer and length, as a binary value is read, so the byte after the NUL is
  // compared too.
  EXPECT_EQ(std::string(params.values[0], params.lengths[0]), with_nul);
  EXPECT_EQ(params.values[0], with_nul.data());  // borrowed, not copied
  EXPECT_EQ(std::string(params.values[1], params.lengths[1]), chinese);
  EXPECT_NE(params.values[2], nullptr);  // a null pointer would be SQL NULL
  EXPECT_EQ(params.lengths[2], 0);
  EXPECT_EQ(params.formats, (std::vector<int>{1, 1, 1, 0}));
  // Reads up to the NUL, so this also checks that a value sent as text is terminated.
  EXPECT_STREQ(params.values[3], "0001-01-01 00:00:00Z");
}

}  // namespace
}  // namespace monitor::storage
