/*
 * Checks the texts BuildMultiRowStatement produces, and that a Statement keeps its text and source
 * position. Expected texts are spelled out in full or compared at their end, so a slip in
 * numbering or separators shows. Nothing here needs a database.
 */
#include "storage/statement.h"

#include "gtest/gtest.h"

namespace monitor::storage {
namespace {

// The cases cover numbering that runs on across rows, the change from one digit to two inside a
// row, and text that follows the "%s".
TEST(MultiRowStatementTest, NumbersPlaceholdersAcrossTheWholeStatement) {
  struct Case {
    const char* statement_format;
    const char* group_format;
    size_t rows;
    size_t values_per_row;
    const char* text;
  };
  const Case cases[] = {
      {"INSERT INTO t (a,b,c,d,e,f,g) VALUES %s", "($%d, $%d, $%d, $%d, $%d, $%d, $%d)", 3, 7,
       "INSERT INTO t (a,b,c,d,e,f,g) VALUES ($1, $2, $3, $4, $5, $6, $7),"
       "($8, $9, $10, $11, $12, $13, $14),($15, $16, $17, $18, $19, $20, $21)"},
      {"INSERT INTO monitor_disk (time, sys_no,mountpoint,total,used,read_count,write_count,"
       "read_bytes,write_bytes,read_time,write_time) VALUES %s",
       "($%d, $%d, $%d, $%d, $%d, $%d, $%d, $%d, $%d, $%d, $%d)", 2, 11,
       "INSERT INTO monitor_disk (time, sys_no,mountpoint,total,used,read_count,write_count,"
       "read_bytes,write_bytes,read_time,write_time) VALUES "
       "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11),"
       "($12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22)"},
      {"INSERT INTO t (a) VALUES %s RETURNING a", "($%d)", 1, 1,
       "INSERT INTO t (a) VALUES ($1) RETURNING a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BuildMultiRowStatement(c.statement_format, c.group_format, c.rows, c.values_per_row),
              c.text);
  }
}

// 10922 rows of 6 bind 65532 values, the most whole rows of that width below the limit of 65535.
// The last row starts from 10921 * 6 = 65526, hence $65527 to $65532.
TEST(MultiRowStatementTest, LastPlaceholderOfALongStatement) {
  std::string text = BuildMultiRowStatement("V %s", "($%d, $%d, $%d, $%d, $%d, $%d)", 10922, 6);
  EXPECT_TRUE(text.ends_with(",($65527, $65528, $65529, $65530, $65531, $65532)"))
      << text.substr(text.size() - 80);
}

TEST(StatementTest, KeepsItsTextAndTheWritersPosition) {
  std::string built = "INSERT INTO t VALUES ($1)";
  // The expected position is computed from __LINE__ - 1 directly below, so the two lines must stay
  // adjacent: even a comment between them fails the check.
  Statement fixed = Statement::Fixed("INSERT INTO t VALUES ($1)", BoundValues());
  int line = __LINE__ - 1;
  Statement moved = Statement::Built(built, BoundValues());
  Statement after_move = std::move(moved);  // a built text survives moves (short-string storage)
  EXPECT_EQ(fixed.text(), built);
  EXPECT_EQ(after_move.text(), built);
  EXPECT_EQ(after_move.text().data()[built.size()], '\0');
  EXPECT_EQ(fixed.where().line(), static_cast<uint_least32_t>(line));
  EXPECT_TRUE(std::string(fixed.where().file_name()).ends_with("statement_test.cc"));
}

}  // namespace
}  // namespace monitor::storage
