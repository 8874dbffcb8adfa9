#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "storage/testing/test_database.h"

namespace monitor::storage::test {

// A fixture for tests against the throwaway PostgreSQL cluster: one database per test program,
// with emptied report tables for every test, and an application name per test that tells the
// test's own connections apart in pg_stat_activity.
class DatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto database =
        TestDatabase::Create(::testing::UnitTest::GetInstance()->current_test_suite()->name());
    if (database.ok()) {
      database_ = database->release();
    } else {
      *setup_error_ = std::string(database.status().message());
    }
  }
  static void TearDownTestSuite() {
    delete database_;
    database_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(database_, nullptr) << *setup_error_;
    absl::Status reset = database_->Reset();
    ASSERT_TRUE(reset.ok()) << reset;
    application_ = absl::AsciiStrToLower(
        absl::StrCat("t_", ::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }

  const TestDatabase& db() const { return *database_; }

  // This test's connection string: its own database and application name.
  std::string Uri() const { return database_->Uri("application_name=" + application_); }

  // The only value of a one-row, one-column query, on this test's database or on the server's.
  std::string QueryValue(const std::string& sql, bool on_server = false) const {
    auto rows = on_server ? database_->QueryOnServer(sql) : database_->Query(sql);
    EXPECT_TRUE(rows.ok()) << rows.status();
    if (!rows.ok() || rows->size() != 1 || (*rows)[0].size() != 1) {
      ADD_FAILURE() << sql << ": not one value";
      return "";
    }
    return (*rows)[0][0];
  }

  int64_t QueryCount(const std::string& sql, bool on_server = false) const {
    int64_t count = -1;
    EXPECT_TRUE(absl::SimpleAtoi(QueryValue(sql, on_server), &count)) << sql;
    return count;
  }

  // Connections to the database that this test's pools hold, as the server sees them.
  int64_t Backends(absl::string_view extra_condition = "") const {
    return QueryCount(
        absl::StrCat("SELECT count(*) FROM pg_stat_activity WHERE application_name = '",
                     application_, "'", extra_condition.empty() ? "" : " AND ", extra_condition),
        /*on_server=*/true);
  }

  // Has the server close this test's connections, as a restart or an administrator would, and
  // waits until they are gone (so their goodbye has reached the pool).
  void TerminateBackends() const {
    absl::Status status = database_->ExecOnServer(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
        application_ + "'");
    EXPECT_TRUE(status.ok()) << status;
    WaitFor([&] { return Backends() == 0; }, "the server to close the connections");
  }

  // Waits for `condition`, which depends on other processes or threads reaching a state, and
  // fails the test when it does not hold within a generous bound.
  static bool WaitFor(const std::function<bool()>& condition, absl::string_view what) {
    absl::Time give_up = absl::Now() + absl::Seconds(60);
    while (!condition()) {
      if (absl::Now() > give_up) {
        ADD_FAILURE() << "gave up waiting for " << what;
        return false;
      }
      absl::SleepFor(absl::Milliseconds(20));
    }
    return true;
  }

  std::string application_;

 private:
  static inline TestDatabase* database_ = nullptr;
  static inline std::string* const setup_error_ = new std::string;
};

}  // namespace monitor::storage::test
