/*
 * Checks which keywords ConnectParamsFor adds to a connection string, and what the error text
 * functions keep or mask. No database is contacted: parsing runs through libpq, and the error
 * messages are literals. The results also depend on process-wide environment variables, so the
 * parameter tests pin those they vary with ScopedEnv, which puts the old value back at scope end.
 * Added turns the parallel keyword and value lists into a map for comparison.
 */
#include "storage/connection_string.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/environment.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace monitor::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sets or clears an environment variable for the life of a test.
class ScopedEnv {
 public:
  // The old value is read in the initializer list, before the body overwrites it. The name is kept
  // as a pointer, so it must outlive the object; the tests pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name), old_(EnvironmentVariable(name)) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_.has_value()) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What the server adds after the connection string: keyword -> value.
std::map<std::string, std::string> Added(const ConnectParams& params) {
  std::map<std::string, std::string> added;
  // Starts at 1 because entry 0 is "dbname" with the connection string itself. A keyword added
  // twice would show its last value.
  for (size_t i = 1; i < params.keywords.size(); ++i) {
    added[params.keywords[i]] = params.values[i];
  }
  return added;
}

TEST(ConnectParamsTest, RequiresTlsUnlessTheStringOrTheEnvironmentSaysOtherwise) {
  // An empty file is enough: ConnectParamsFor checks that the path is a regular file and does not
  // read it.
  std::string root_cert = testing::TempDir() + "/root.crt";
  std::FILE* file = std::fopen(root_cert.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);

  struct Case {
    std::string uri;
    const char* pgsslmode;  // null: unset
    // With "host=db" and PGSSLMODE=disable the expected value is null: libpq reads the variable
    // itself, so nothing is added.
    const char* sslmode;    // what the server adds; null: nothing
  };
  const Case cases[] = {
      {"", nullptr, "require"},
      {"host=db user=monitor", nullptr, "require"},
      {"postgres://monitor@db/monitor", nullptr, "require"},
      {"host=db sslmode=disable", nullptr, nullptr},
      {"postgresql://db/monitor?sslmode=verify-full", nullptr, nullptr},
      {"host=db", "disable", nullptr},
      {"host=db sslrootcert=" + root_cert, nullptr, "verify-ca"},
      {"host=db sslrootcert=/nonexistent/root.crt", nullptr, "require"},
      {"monitor", nullptr, "require"},  // a bare database name
  };
  // Without this, a PGSSLROOTCERT set on the machine that names an existing file would turn the
  // expected "require" into "verify-ca".
  ScopedEnv no_root_cert("PGSSLROOTCERT", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    ScopedEnv sslmode("PGSSLMODE", c.pgsslmode);
    absl::StatusOr<ConnectParams> params = ConnectParamsFor(c.uri);
    ASSERT_TRUE(params.ok()) << params.status();
    EXPECT_EQ(params->keywords[0], "dbname");
    EXPECT_EQ(params->values[0], c.uri);
    EXPECT_EQ(Added(*params)["client_encoding"], "UTF8");
    // Indexing the map yields "" for a missing keyword, which is how "nothing added" is compared.
    EXPECT_EQ(Added(*params)["sslmode"], c.sslmode != nullptr ? c.sslmode : "");
  }
  // Now the certificate path comes from the environment alone. These objects are destroyed before
  // no_root_cert, so the variable is first cleared again and then gets the value it had before the
  // test.
  ScopedEnv env_root_cert("PGSSLROOTCERT", root_cert.c_str());
  ScopedEnv sslmode("PGSSLMODE", nullptr);
  absl::StatusOr<ConnectParams> params = ConnectParamsFor("host=db");
  ASSERT_TRUE(params.ok()) << params.status();
  EXPECT_EQ(Added(*params)["sslmode"], "verify-ca");
}

TEST(ConnectParamsTest, KeepalivesAndAConnectTimeoutUnlessTheStringOrTheEnvironmentSetThem) {
  const std::map<std::string, std::string> defaults = {
      {"client_encoding", "UTF8"}, {"sslmode", "disable"},        {"connect_timeout", "10"},
      {"keepalives", "1"},         {"keepalives_idle", "20"},     {"keepalives_interval", "5"},
      {"keepalives_count", "4"},   {"tcp_user_timeout", "40000"},
  };
  struct Case {
    std::string uri;
    const char* pgconnect_timeout;  // null: unset
    // Keywords that must not be added because the string or the environment gives them. A value of
    // 0 counts as given, since the check is for a non-empty text.
    std::vector<std::string> left_out;
  };
  const Case cases[] = {
      {"host=db sslmode=disable", nullptr, {}},
      {"host=db sslmode=disable connect_timeout=3 keepalives_idle=600",
       nullptr,
       {"connect_timeout", "keepalives_idle"}},
      {"postgresql://db/monitor?sslmode=disable&keepalives=0&tcp_user_timeout=0",
       nullptr,
       {"keepalives", "tcp_user_timeout"}},
      {"host=db sslmode=disable", "5", {"connect_timeout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    ScopedEnv timeout("PGCONNECT_TIMEOUT", c.pgconnect_timeout);
    absl::StatusOr<ConnectParams> params = ConnectParamsFor(c.uri);
    ASSERT_TRUE(params.ok()) << params.status();
    std::map<std::string, std::string> expected = defaults;
    for (const std::string& keyword : c.left_out) expected.erase(keyword);
    // Each string here sets sslmode, so it is never added. For the second case, 8 defaults less 2
    // left out and sslmode leave 5 entries. Comparing whole maps also catches an unexpected extra
    // keyword.
    expected.erase("sslmode");
    EXPECT_EQ(Added(*params), expected);
  }
}

TEST(ConnectParamsTest, AMalformedStringIsRefusedWithoutShowingIt) {
  // Each text has "=" or a URL prefix, so it reaches libpq's parser. A lone "s3cret" would be
  // taken for a database name and accepted.
  const char* cases[] = {
      "host=db password=s3cret 'unterminated",
      "host=db s3cret",
      "postgresql://monitor:s3cret@[::1",
      "postgresql://monitor:s3cret@db/monitor?sslmode=%zz",
      "postgresql://monitor:s3cret@db/monitor?s3cret=1",
  };
  for (const char* uri : cases) {
    SCOPED_TRACE(uri);
    absl::StatusOr<ConnectParams> params = ConnectParamsFor(uri);
    ASSERT_FALSE(params.ok());
    EXPECT_THAT(std::string(params.status().message()), HasSubstr("invalid connection string: "));
    EXPECT_THAT(std::string(params.status().message()), Not(HasSubstr("s3cret")));
  }
}

TEST(ConnectionErrorTextTest, LinesJoinedWithKeywordsKept) {
  EXPECT_EQ(JoinLinesWithSpaces(
                "connection to server failed: Connection refused\n\tIs the server running?\n"),
            "connection to server failed: Connection refused Is the server running?");
  // libpq's texts when a password in a URL holds "@" or "/", taken for part of the host or port.
  struct Case {
    const char* message;
    const char* redacted;
  };
  // "sslmode" and "port" survive because they are libpq keywords; other quoted parts become "...".
  // The quoted "port" is followed by a quote, not a space, so port masking leaves it alone too.
  const Case cases[] = {
      {"invalid sslmode value: \"sslmode\" \"secret\"\n",
       "invalid sslmode value: \"sslmode\" \"...\""},
      {"could not translate host name \"ss3cret@db.example\" to address: Name or service not "
       "known\n",
       "could not translate host name \"...\" to address: Name or service not known"},
      {"could not translate host name \"pa\" to address: Name or service not known\ncould not "
       "translate host name \"s3cret@db\" to address: Name or service not known\n",
       "could not translate host name \"...\" to address: Name or service not known could not "
       "translate host name \"...\" to address: Name or service not known"},
      {"invalid integer value \"pa\" for connection option \"port\"\n",
       "invalid integer value \"...\" for connection option \"port\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(RedactConnectionError(c.message), c.redacted);
  }
}

TEST(ConnectionErrorTextTest, PortsAreMasked) {
  // The host is masked as a quoted part first, then 54321 as the digits after "port ".
  EXPECT_EQ(RedactConnectionError("connection to server at \"127.0.0.1\", port 54321 failed: "
                                  "Connection refused\n\tIs the server running on that host and "
                                  "accepting TCP/IP connections?\n"),
            "connection to server at \"...\", port ... failed: Connection refused Is the server "
            "running on that host and accepting TCP/IP connections?");
  // The first "port " has no digits after it, and the second follows the letter "e" of "report",
  // so the 7 stays.
  EXPECT_EQ(RedactConnectionError("no port given, report 7"), "no port given, report 7");
  // Masked once or twice, the same: the "..." before a port is no letter.
  EXPECT_EQ(RedactConnectionError("s=\263port 5432port 5432 2"), "s=\263port ...port ... 2");
}

}  // namespace
}  // namespace monitor::storage
