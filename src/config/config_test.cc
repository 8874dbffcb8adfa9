/*
 * Checks how YAML text becomes a Config, and how that Config, or the error line, reaches the
 * process at start-up. Two tables drive DecodeConfig directly: one compares the decoded settings
 * through Expected and ExpectConfig, the other compares the error text word for word. A third list
 * holds documents built to exhaust or trap a parser. The ConfigFileTest fixture goes through real
 * files in a temporary folder, running ReadConfig in a child process where it is expected to end
 * the process. The base directory is shared by the whole process, so the tests that depend on it
 * set it first.
 */
#include "config/config.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/base_directory.h"
#include "common/file.h"
#include "common/testing/temp_directory.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace monitor::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Used both as a row of the decoding table and as the file for the ConfigFileTest cases, so a
// changed value here must also change in each Expected that goes with it.
constexpr char kExample[] = R"(monitor:
  server:
    port: 7000
    db:
      uri: dbname=monitor user=monitor sslmode=disable
      max-open-conns: 20
      max-idle-conns: 5
)";

// The default TLS settings with `set` applied.
MonitorServerTlsConfig TlsWith(void (*set)(MonitorServerTlsConfig&)) {
  // Starts from the struct's own defaults, so a row names only the fields its YAML sets. The
  // lambdas in the table capture nothing, which is what lets them convert to the plain function
  // pointer `set`.
  MonitorServerTlsConfig tls;
  set(tls);
  return tls;
}

// The settings a case expects; fields not set keep their absent values.
struct Expected {
  // The comma operator does the assignment first and then yields *this, so each setter is one
  // expression and calls can be chained. The chain runs on a temporary Expected(), and the
  // returned reference is copied into the table row, or read by ExpectConfig, before that
  // temporary ends.
  Expected& Port(std::string value) { return port = std::move(value), *this; }
  Expected& Uri(std::string value) { return uri = std::move(value), *this; }
  Expected& MaxOpen(int64_t value) { return max_open = value, *this; }
  Expected& MaxIdle(int64_t value) { return max_idle = value, *this; }
  Expected& MaxPendingBytes(int64_t value) { return max_pending_bytes = value, *this; }
  Expected& BatchSize(int64_t value) { return batch_size = value, *this; }
  Expected& Tls(MonitorServerTlsConfig value) { return tls = std::move(value), *this; }
  Expected& MaxAge(absl::Duration value) { return max_age = value, *this; }
  Expected& MaxAgeGrace(absl::Duration value) { return max_age_grace = value, *this; }
  Expected& MetricsListen(std::string value) { return metrics_listen = std::move(value), *this; }
  Expected& GrpcHealth(bool value) { return grpc_health = value, *this; }
  Expected& SilentAfter(absl::Duration value) { return silent_after = value, *this; }
  // Sets folder and size together, so a row that gives only `dir` in its YAML passes the default
  // size 10737418240 itself.
  Expected& Spool(std::string dir, int64_t max_bytes) {
    return spool_dir = std::move(dir), spool_max_bytes = max_bytes, *this;
  }
  Expected& StallTimeout(absl::Duration value) { return stall_timeout = value, *this; }

  std::string port;
  std::string uri;
  int64_t max_open = 0;
  int64_t max_idle = 0;
  // 2^30 written out as a literal, not read from MonitorServerDbConfig, so a changed default in
  // config.h makes the tests fail until this value is changed too.
  int64_t max_pending_bytes = 1073741824;
  int64_t batch_size = 0;
  // Taken from the struct's initialisers, unlike the literals around it: these expectations follow
  // a TLS default changed in config.h.
  MonitorServerTlsConfig tls;
  absl::Duration max_age = absl::ZeroDuration();
  absl::Duration max_age_grace = absl::ZeroDuration();
  std::string metrics_listen;
  bool grpc_health = false;
  absl::Duration silent_after = absl::ZeroDuration();
  std::string spool_dir;
  // 10 * 1024 * 1024 * 1024, again as a literal so that the default is pinned here.
  int64_t spool_max_bytes = 10737418240;
  // Not zero, so the row "stall timeout off" shows that an explicit 0 is stored and not mistaken
  // for an absent key.
  absl::Duration stall_timeout = absl::Seconds(3);
};

// Compares every field of the server settings, not just those a row sets, so each row also shows
// that its YAML left the other fields at their defaults. A new setting needs a member and a setter
// in Expected and a line here. EXPECT_EQ lets one run report all the fields that differ.
void ExpectConfig(const Config& config, const Expected& expected) {
  const MonitorServerConfig& server = config.Monitor.Server;
  EXPECT_EQ(server.Port, expected.port);
  EXPECT_EQ(server.Db.Uri, expected.uri);
  EXPECT_EQ(server.Db.MaxOpenConns, expected.max_open);
  EXPECT_EQ(server.Db.MaxIdleConns, expected.max_idle);
  EXPECT_EQ(server.Db.MaxPendingBytes, expected.max_pending_bytes);
  EXPECT_EQ(server.Db.BatchSize, expected.batch_size);
  EXPECT_EQ(server.Tls.CertFile, expected.tls.CertFile);
  EXPECT_EQ(server.Tls.KeyFile, expected.tls.KeyFile);
  EXPECT_EQ(server.Tls.ClientCaFile, expected.tls.ClientCaFile);
  EXPECT_EQ(server.MaxConnectionAge, expected.max_age);
  EXPECT_EQ(server.MaxConnectionAgeGrace, expected.max_age_grace);
  EXPECT_EQ(server.Tls.ReloadInterval, expected.tls.ReloadInterval);
  EXPECT_EQ(server.Tls.CrlFile, expected.tls.CrlFile);
  EXPECT_EQ(server.Tls.BindSysNo, expected.tls.BindSysNo);
  EXPECT_EQ(server.Tls.ReleaseIdleBuffers, expected.tls.ReleaseIdleBuffers);
  EXPECT_EQ(server.Metrics.Listen, expected.metrics_listen);
  EXPECT_EQ(server.GrpcHealth, expected.grpc_health);
  EXPECT_EQ(server.Agents.SilentAfter, expected.silent_after);
  EXPECT_EQ(server.Spool.Dir, expected.spool_dir);
  EXPECT_EQ(server.Spool.MaxBytes, expected.spool_max_bytes);
  EXPECT_EQ(server.Spool.StallTimeout, expected.stall_timeout);
}

// A `db` section holding `lines`, indented for it.
std::string Db(const std::string& lines) {
  std::string out = "monitor:\n  server:\n    db:\n";
  std::istringstream in(lines);
  // The six spaces put each key one level below `db`. getline drops the newline, so it is added
  // back; a final newline in `lines` gives no extra empty line.
  for (std::string line; std::getline(in, line);) out += "      " + line + "\n";
  return out;
}

// Covers what the decoder accepts and how it converts it. A port is text: 07000.50 and true come
// through as written, while a plain ~ counts as absent and a quoted 'null' is the word. Integers
// may be written as floats, and the fraction is cut towards zero: 20.9 gives 20, -20.9 gives -20,
// and .5 gives 0, which is why the "exponent" row expects nothing for max-idle-conns. Keys are
// case-sensitive, so Port sets nothing.
TEST(DecodeConfigTest, DecodesTheSettingsItKnows) {
  const struct {
    const char* name;
    std::string yaml;
    // Only what differs from the absent values is named; a bare Expected() states that the
    // document changes nothing.
    Expected expected;
  } kCases[] = {
      {"example", kExample,
       Expected()
           .Port("7000")
           .Uri("dbname=monitor user=monitor sslmode=disable")
           .MaxOpen(20)
           .MaxIdle(5)},
      {"monitor without a value", "monitor:\n", Expected()},
      {"a lone document marker", "---\n", Expected()},
      {"a null document", "~\n", Expected()},
      {"plain port", "monitor: {server: {port: 7000}}", Expected().Port("7000")},
      {"quoted port", "monitor: {server: {port: \"7000\"}}", Expected().Port("7000")},
      {"port as written", "monitor: {server: {port: 07000.50}}", Expected().Port("07000.50")},
      {"boolean port is text", "monitor: {server: {port: true}}", Expected().Port("true")},
      {"null port", "monitor: {server: {port: ~}}", Expected()},
      {"quoted null is text", "monitor: {server: {port: 'null'}}", Expected().Port("null")},
      {"block text", "monitor:\n  server:\n    db:\n      uri: |-\n        host=a\n",
       Expected().Uri("host=a")},
      {"Chinese text", "monitor: {server: {db: {uri: 数据库}}}", Expected().Uri("数据库")},
      {"capital Port is no key", "monitor: {server: {Port: 7000}}", Expected()},
      {"extra keys at every level",
       "logging: {level: debug}\nmonitor:\n  other: 1\n  server:\n    name: x\n    port: 1\n"
       "    db:\n      pool: [1, 2]\n      max-idle-conns: 2\n",
       Expected().Port("1").MaxIdle(2)},
      {"empty integer", Db("max-open-conns:\nmax-idle-conns: ~\nmax-pending-bytes:\n"), Expected()},
      {"pending budget", Db("max-pending-bytes: 1048576\n"), Expected().MaxPendingBytes(1048576)},
      {"no pending budget", Db("max-pending-bytes: 0\n"), Expected().MaxPendingBytes(0)},
      {"batches", Db("batch-size: 1000\n"), Expected().BatchSize(1000)},
      {"no batches", Db("batch-size: 0\n"), Expected()},
      {"negative batch size", Db("batch-size: -5\n"), Expected().BatchSize(-5)},
      {"empty batch size", Db("batch-size:\n"), Expected()},
      {"fraction cut", Db("max-open-conns: 20.9\nmax-idle-conns: -20.9\n"),
       Expected().MaxOpen(20).MaxIdle(-20)},
      {"exponent", Db("max-open-conns: 1e3\nmax-idle-conns: .5\n"), Expected().MaxOpen(1000)},
      {"hex and octal", Db("max-open-conns: 0x1F\nmax-idle-conns: 0o17\n"),
       Expected().MaxOpen(31).MaxIdle(15)},
      {"int64 limits",
       Db("max-open-conns: 9223372036854775807\nmax-idle-conns: -9223372036854775808\n"),
       Expected().MaxOpen(INT64_MAX).MaxIdle(INT64_MIN)},
      {"explicit int tag", Db("max-open-conns: !!int 7\n"), Expected().MaxOpen(7)},
      {"alias", "limits: &l {max-open-conns: 3}\nmonitor: {server: {db: *l}}\n",
       Expected().MaxOpen(3)},
      {"second document unused",
       "monitor: {server: {port: 1}}\n---\nmonitor: {server: {port: 2}}\n", Expected().Port("1")},
      {"broken second document unused", "monitor: {server: {port: 1}}\n---\n[: :\n",
       Expected().Port("1")},
      {"tls files",
       "monitor:\n  server:\n    tls:\n      cert-file: /etc/m/s.crt\n      key-file: k.pem\n"
       "      client-ca-file: ca/all.pem\n",
       Expected().Tls(TlsWith([](MonitorServerTlsConfig& t) {
         // Paths are expected exactly as written, absolute or relative: decoding does not join
         // them onto the base directory, which is left to ResolvePath.
         t.CertFile = "/etc/m/s.crt";
         t.KeyFile = "k.pem";
         t.ClientCaFile = "ca/all.pem";
       }))},
      {"tls null keeps the default", "monitor: {server: {tls: {cert-file: ~}}}", Expected()},
      {"revocation and bound sysNo",
       "monitor: {server: {tls: {crl-file: tls/crl.pem, bind-sys-no: true}}}",
       Expected().Tls(TlsWith([](MonitorServerTlsConfig& t) {
         t.CrlFile = "tls/crl.pem";
         t.BindSysNo = true;
       }))},
      {"no revocation, sysNo not bound",
       "monitor: {server: {tls: {crl-file: ~, bind-sys-no: false}}}", Expected()},
      {"idle buffers kept", "monitor: {server: {tls: {release-idle-buffers: false}}}",
       Expected().Tls(TlsWith([](MonitorServerTlsConfig& t) { t.ReleaseIdleBuffers = false; }))},
      {"idle buffers released", "monitor: {server: {tls: {release-idle-buffers: true}}}",
       Expected()},
      {"connection age",
       "monitor: {server: {max-connection-age: 5m, max-connection-age-grace: 30s}}",
       Expected().MaxAge(absl::Minutes(5)).MaxAgeGrace(absl::Seconds(30))},
      {"compound and fractional durations",
       "monitor: {server: {max-connection-age: 1h30m, max-connection-age-grace: 1.5s}}",
       Expected().MaxAge(absl::Minutes(90)).MaxAgeGrace(absl::Milliseconds(1500))},
      {"quoted duration", "monitor: {server: {max-connection-age: '250ms'}}",
       Expected().MaxAge(absl::Milliseconds(250))},
      {"zero and null durations",
       "monitor: {server: {max-connection-age: 0, max-connection-age-grace: ~}}", Expected()},
      {"reload interval", "monitor: {server: {tls: {reload-interval: 1m30s}}}",
       Expected().Tls(
           TlsWith([](MonitorServerTlsConfig& t) { t.ReloadInterval = absl::Seconds(90); }))},
      {"reload interval in milliseconds", "monitor: {server: {tls: {reload-interval: 500ms}}}",
       Expected().Tls(
           TlsWith([](MonitorServerTlsConfig& t) { t.ReloadInterval = absl::Milliseconds(500); }))},
      {"metrics and health",
       "monitor: {server: {metrics: {listen: '127.0.0.1:9464'}, grpc-health: true}}",
       Expected().MetricsListen("127.0.0.1:9464").GrpcHealth(true)},
      {"health off", "monitor: {server: {grpc-health: False}}", Expected()},
      {"quoted reload interval", "monitor: {server: {tls: {reload-interval: '2h'}}}",
       Expected().Tls(
           TlsWith([](MonitorServerTlsConfig& t) { t.ReloadInterval = absl::Hours(2); }))},
      {"reload interval 0 is off", "monitor: {server: {tls: {reload-interval: 0}}}", Expected()},
      {"spool with the default size", "monitor:\n  server:\n    spool:\n      dir: spool\n",
       Expected().Spool("spool", 10737418240)},
      {"spool with a size", "monitor: {server: {spool: {dir: /var/spool/m, max-bytes: 1e6}}}",
       Expected().Spool("/var/spool/m", 1000000)},
      {"empty spool section", "monitor: {server: {spool: ~}}", Expected()},
      {"stall timeout", "monitor: {server: {spool: {dir: s, stall-timeout: 2.5s}}}",
       Expected().Spool("s", 10737418240).StallTimeout(absl::Milliseconds(2500))},
      {"stall timeout off", "monitor: {server: {spool: {dir: s, stall-timeout: 0}}}",
       Expected().Spool("s", 10737418240).StallTimeout(absl::ZeroDuration())},
      {"agents silent after ten minutes",
       "monitor:\n  server:\n    agents:\n      silent-after: 10m\n",
       Expected().SilentAfter(absl::Minutes(10))},
      {"agents not tracked", "monitor: {server: {agents: {silent-after: 0}}}", Expected()},
      {"empty agents section", "monitor: {server: {agents: ~}}", Expected()},
  };
  for (const auto& c : kCases) {
    // Adds the row's name to any failure message, since the line numbers of the checks are the
    // same for all rows.
    SCOPED_TRACE(c.name);
    absl::StatusOr<Config> config = DecodeConfig(c.yaml);
    // Must come before the dereference below, because a StatusOr that holds an error has no value
    // to read. A failure ends the whole test, so the rows after it are not run.
    ASSERT_TRUE(config.ok()) << config.status();
    ExpectConfig(*config, c.expected);
  }
}

TEST(DecodeConfigTest, RefusesBadDocumentsWithTheProblemAndItsLine) {
  const struct {
    const char* name;
    std::string yaml;
    // Compared for equality, so any rewording in the decoder has to be repeated here. Values are
    // quoted with escapes: a YAML string that decodes to a, newline, b appears as "a\nb" with a
    // visible backslash, which keeps the message on one line.
    std::string error;
  } kCases[] = {
      {"empty", "", "EOF"},
      {"blank lines", "\n  \n\n", "EOF"},
      {"comments only", "# nothing here\n", "EOF"},
      {"quoted integer", Db("max-open-conns: \"20\"\n"),
       "line 4: monitor.server.db.max-open-conns: expected an integer, got quoted text \"20\""},
      {"boolean integer", Db("max-idle-conns: true\n"),
       "line 4: monitor.server.db.max-idle-conns: expected an integer, got the boolean true"},
      {"text integer", Db("max-idle-conns: twenty\n"),
       "line 4: monitor.server.db.max-idle-conns: expected an integer, got \"twenty\""},
      {"string tag", Db("max-idle-conns: !!str 5\n"),
       "line 4: monitor.server.db.max-idle-conns: expected an integer, got quoted text \"5\""},
      {"above int64", Db("max-open-conns: 9223372036854775808\n"),
       "line 4: monitor.server.db.max-open-conns: expected an integer, got "
       "\"9223372036854775808\", outside the signed 64-bit range"},
      {"below int64", Db("max-open-conns: -9223372036854775809\n"),
       "line 4: monitor.server.db.max-open-conns: expected an integer, got "
       "\"-9223372036854775809\", outside the signed 64-bit range"},
      {"huge float", Db("max-open-conns: 1e19\n"),
       "line 4: monitor.server.db.max-open-conns: expected an integer, got \"1e19\", outside "
       "the signed 64-bit range"},
      {"infinity", Db("max-open-conns: .inf\n"),
       "line 4: monitor.server.db.max-open-conns: expected an integer, got \".inf\", outside "
       "the signed 64-bit range"},
      {"repeated key", Db("max-idle-conns: 1\nmax-idle-conns: 2\n"),
       "line 5: monitor.server.db: key \"max-idle-conns\" already defined at line 4"},
      {"a lone word", "monitor\n", "line 1: top level: expected a mapping, got \"monitor\""},
      {"scalar for a mapping", "monitor: 5\n", "line 1: monitor: expected a mapping, got \"5\""},
      {"sequence at the top", "- monitor\n",
       "line 1: top level: expected a mapping, got a sequence"},
      {"mapping for a text", "monitor:\n  server:\n    port: {a: 1}\n",
       "line 3: monitor.server.port: expected a scalar, got a mapping"},
      {"sequence for an integer", Db("max-open-conns: [1]\n"),
       "line 4: monitor.server.db.max-open-conns: expected an integer, got a sequence"},
      {"every type error, one line",
       "monitor:\n  server:\n    port: [1]\n    db:\n      max-open-conns: \"a\\nb\"\n"
       "      max-idle-conns: false\n",
       "line 3: monitor.server.port: expected a scalar, got a sequence; "
       "line 5: monitor.server.db.max-open-conns: expected an integer, got quoted text "
       "\"a\\nb\"; line 6: monitor.server.db.max-idle-conns: expected an integer, got the "
       "boolean false"},
      {"duration without a unit", "monitor:\n  server:\n    max-connection-age: 60\n",
       "line 3: monitor.server.max-connection-age: expected a duration such as \"90s\" or "
       "\"1h30m\", got \"60\""},
      {"infinite duration", "monitor:\n  server:\n    max-connection-age-grace: inf\n",
       "line 3: monitor.server.max-connection-age-grace: expected a duration such as \"90s\" "
       "or \"1h30m\", got \"inf\""},
      {"negative duration", "monitor:\n  server:\n    max-connection-age: -5s\n",
       "line 3: monitor.server.max-connection-age: expected a duration of 0 or more, got \"-5s\""},
      {"mapping for a duration", "monitor:\n  server:\n    max-connection-age: {s: 1}\n",
       "line 3: monitor.server.max-connection-age: expected a duration, got a mapping"},
      {"reload interval without a unit", "monitor: {server: {tls: {reload-interval: 60}}}",
       "line 1: monitor.server.tls.reload-interval: expected a duration such as \"90s\" or "
       "\"1h30m\", got \"60\""},
      {"negative reload interval", "monitor: {server: {tls: {reload-interval: -5s}}}",
       "line 1: monitor.server.tls.reload-interval: expected a duration of 0 or more, got "
       "\"-5s\""},
      {"agents silent after a number", "monitor: {server: {agents: {silent-after: 600}}}",
       "line 1: monitor.server.agents.silent-after: expected a duration such as \"90s\" or "
       "\"1h30m\", got \"600\""},
      {"quoted boolean", "monitor: {server: {grpc-health: 'true'}}",
       "line 1: monitor.server.grpc-health: expected true or false, got quoted text \"true\""},
      {"number for a boolean", "monitor: {server: {grpc-health: 1}}",
       "line 1: monitor.server.grpc-health: expected true or false, got \"1\""},
      {"text for bind-sys-no", "monitor: {server: {tls: {bind-sys-no: yes}}}",
       "line 1: monitor.server.tls.bind-sys-no: expected true or false, got \"yes\""},
      {"quoted spool size", "monitor: {server: {spool: {dir: s, max-bytes: '1'}}}",
       "line 1: monitor.server.spool.max-bytes: expected an integer, got quoted text \"1\""},
      {"stall timeout below what a commit's probes need",
       "monitor: {server: {spool: {dir: s, stall-timeout: 500ms}}}",
       "line 1: monitor.server.spool.stall-timeout: expected 0 or a duration of 2s or more, got "
       "\"500ms\""},
      {"sequence for a spool folder", "monitor:\n  server:\n    spool:\n      dir: [a]\n",
       "line 4: monitor.server.spool.dir: expected a scalar, got a sequence"},
      {"mapping for a reload interval", "monitor: {server: {tls: {reload-interval: {s: 5}}}}",
       "line 1: monitor.server.tls.reload-interval: expected a duration, got a mapping"},
      {"not YAML", "monitor: [\n", "error at line 2, column 1: end of sequence flow not found"},
      {"unknown alias", "monitor: *nowhere\n",
       "error at line 1, column 10: the referenced anchor is not defined"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Config> config = DecodeConfig(c.yaml);
    // Stops here when a document is wrongly accepted, since there would then be no message to
    // compare.
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.status().message(), c.error);
  }
}

// The outcome of each document is left open; what counts is that DecodeConfig returns at all. Deep
// nesting would exhaust the stack of a parser that recurses without a limit, and a node that
// contains its own alias would keep a naive walk going for ever.
TEST(DecodeConfigTest, SurvivesHostileDocuments) {
  // The last document is well formed but carries a port of 1048576 characters, so it tests size
  // and not syntax.
  const std::string kCases[] = {
      std::string(100000, '['),                            // nesting far beyond any config
      "monitor: &m {server: *m}\n",                        // a mapping that holds itself
      "a: &a [*a]\nmonitor: {server: {db: {uri: *a}}}\n",  // a sequence that holds itself
      std::string("monitor: {server: {port: \"") + std::string(1 << 20, 'x') + "\"}}",
  };
  for (const std::string& yaml : kCases) {
    // Only the first 40 characters, so that a failure does not print a megabyte of input.
    SCOPED_TRACE(yaml.substr(0, 40));
    absl::StatusOr<Config> config = DecodeConfig(yaml);
    if (!config.ok()) {
      // Start-up prints the message as a single line, so a newline taken over from the input or
      // from the YAML library would break that promise.
      EXPECT_THAT(std::string(config.status().message()), Not(HasSubstr("\n")));
    }
  }
}

// Gives each test its own folder as base directory, so a config.yaml written by one test is not
// seen by another.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Runs before every test of the fixture, which undoes a base directory that an earlier test
  // pointed elsewhere.
  void SetUp() override { SetBaseDirectory(dir_); }

  void WriteConfig(const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is on disk before anything reads it. Opening truncates the file, so a loop may call
    // this again for each row. Binary mode keeps the line ends as given.
    std::ofstream(dir_ + "/config.yaml", std::ios::binary) << text;
  }

  // Runs ReadConfig in a child process with its standard output sent to a file; returns what it
  // printed. The child must end with status 1.
  std::string ReadConfigOutputOfFailure() {
    const std::string output = dir_ + "/stdout";
    // ReadConfig ends the process on failure, hence the child; if it returned instead, EXPECT_EXIT
    // would report that as a failure. EXPECT_EXIT matches only standard error, and its empty
    // pattern accepts anything, so standard output is redirected to a file to be checked. The
    // default `end_process` calls std::exit, which flushes stdio buffers, and O_TRUNC removes the
    // line of a previous call.
    EXPECT_EXIT(
        {
          const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          ::dup2(fd, STDOUT_FILENO);
          SetBaseDirectory(dir_);
          ReadConfig();
        },
        ::testing::ExitedWithCode(1), "");
    absl::StatusOr<std::string> printed = ReadFile(output);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed read is recorded
    // here and an empty string returned, which the caller's comparison then reports as well.
    EXPECT_TRUE(printed.ok()) << printed.status();
    return printed.value_or("");
  }

  // Declared before dir_, because members are initialised in order and dir_ is a reference
  // obtained from this object.
  const test::TempDirectory folder_;
  const std::string& dir_ = folder_.path();
};

TEST_F(ConfigFileTest, ReadConfigFillsTheProcessConfig) {
  WriteConfig(kExample);
  // Called in the test process itself with the default ending: if the file were refused, the whole
  // test program would exit with status 1 instead of reporting one failed test. The settings stay
  // in ProcessConfig() after this test.
  ReadConfig();
  ExpectConfig(ProcessConfig(), Expected()
                                    .Port("7000")
                                    .Uri("dbname=monitor user=monitor sslmode=disable")
                                    .MaxOpen(20)
                                    .MaxIdle(5));
}

// Writes no config.yaml, so the folder is empty and opening fails with the system's own text for a
// missing file.
TEST_F(ConfigFileTest, AMissingFileEndsWithTheOpeningError) {
  EXPECT_EQ(ReadConfigOutputOfFailure(),
            "Error opening file: open " + dir_ + "/config.yaml: No such file or directory\n");
}

// The same decoding errors as in the table above, now seen from outside the process: with the
// prefix in front and one newline at the end, neither of which is part of DecodeConfig's message.
TEST_F(ConfigFileTest, ABadFileEndsWithTheDecodingError) {
  const struct {
    const char* name;
    std::string yaml;
    std::string line;
  } kCases[] = {
      {"empty", "", "Error decoding YAML: EOF\n"},
      {"quoted integer", Db("max-open-conns: \"20\"\n"),
       "Error decoding YAML: line 4: monitor.server.db.max-open-conns: expected an integer, got "
       "quoted text \"20\"\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.yaml);
    EXPECT_EQ(ReadConfigOutputOfFailure(), c.line);
  }
}

// On POSIX a folder can be opened for reading, and only the read that follows fails. The error
// therefore carries the decoding prefix and not "Error opening file".
TEST_F(ConfigFileTest, AFolderInPlaceOfTheFileIsADecodingError) {
  std::filesystem::create_directory(dir_ + "/config.yaml");
  absl::StatusOr<Config> config = LoadConfig(dir_ + "/config.yaml");
  ASSERT_FALSE(config.ok());
  // Only the start is compared, leaving the path and the system's error text open.
  EXPECT_THAT(std::string(config.status().message()), StartsWith("Error decoding YAML: read "));
}

TEST_F(ConfigFileTest, ThePathIsJoinedOntoTheBaseDirectoryAndCleaned) {
  // No folder `sub` is created, so the system itself could not walk through "sub/.."; reading
  // succeeds only if the path is shortened as text before the file is opened. WriteConfig writes
  // through dir_, so the file still lands directly in the temporary folder.
  SetBaseDirectory(dir_ + "/sub/..//");
  WriteConfig(kExample);
  EXPECT_TRUE(TryReadConfig().ok());
  SetBaseDirectory(dir_ + "/missing");
  // TryReadConfig returns the failure to its caller, so this check needs no child process, and its
  // message has no newline at the end.
  EXPECT_EQ(TryReadConfig().message(),
            "Error opening file: open " + dir_ + "/missing/config.yaml: No such file or directory");
}

// Uses no fixture and creates no files: the results are compared as text. It leaves the base
// directory at /srv/monitor, so a later test that needs another one must set its own.
TEST(ResolvePathTest, RelativePathsAreUnderTheBaseDirectory) {
  SetBaseDirectory("/srv/monitor");
  EXPECT_EQ(ResolvePath("tls/server.crt"), "/srv/monitor/tls/server.crt");
  // The ".." removes the last part of the base: /srv/monitor/../shared/ca.crt becomes
  // /srv/shared/ca.crt, so a relative path may lead outside the base directory.
  EXPECT_EQ(ResolvePath("../shared/ca.crt"), "/srv/shared/ca.crt");
  EXPECT_EQ(ResolvePath("/etc/monitor/ca.crt"), "/etc/monitor/ca.crt");
}

}  // namespace
}  // namespace monitor::config
