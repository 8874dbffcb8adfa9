#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace monitor::config {

// The settings of config.yaml. Field names follow the YAML keys they are bound to; a key that is
// absent, empty or null leaves its field at the value given here.

struct MonitorServerDbConfig {
  std::string Uri;           // uri: the PostgreSQL connection string
  int64_t MaxOpenConns = 0;  // max-open-conns
  int64_t MaxIdleConns = 0;  // max-idle-conns
  // max-pending-bytes: most bytes of reports answered and not yet written; a report that would
  // pass it is refused with UNAVAILABLE. 0 or less: no bound.
  int64_t MaxPendingBytes = int64_t{1} << 30;
  // batch-size: most reports a writer stores in one transaction, the rows of each table in one
  // statement, taking only reports already waiting. 0 or less: one statement per report.
  int64_t BatchSize = 0;
};

// PEM files for the listener's mutual TLS; relative paths are relative to the base directory
// (see ResolvePath).
struct MonitorServerTlsConfig {
  std::string CertFile = "tls/server.crt";  // cert-file: the server's certificate chain
  std::string KeyFile = "tls/server.key";   // key-file: the server's private key
  std::string ClientCaFile = "tls/ca.crt";  // client-ca-file: CAs that client certificates chain to
  // crl-file: certificate revocation lists of those CAs; a client certificate listed is refused.
  // Empty: no revocation.
  std::string CrlFile;
  // reload-interval: how often the files are checked for new material; zero: never, the files are
  // read once at start.
  absl::Duration ReloadInterval = absl::ZeroDuration();
  // bind-sys-no: a report is taken only when its sysNo is the client certificate's CN or one of
  // its DNS names.
  bool BindSysNo = false;
  // release-idle-buffers: each connection's TLS layer gives back its record buffers while they
  // are empty (an idle agent's connection costs some 33 KiB less allocated); POSIX only.
  bool ReleaseIdleBuffers = true;
};

// The plain-HTTP endpoint of /metrics, /healthz and /readyz.
struct MonitorServerMetricsConfig {
  std::string Listen;  // listen: "host:port"; empty: no endpoint, nothing listens
};

// The durable spool between the answer to a call and the rows.
struct MonitorServerSpoolConfig {
  // dir: the spool's folder; relative paths are relative to the base directory (see ResolvePath).
  // Empty: no spool, a report is held in memory until its rows are written.
  std::string Dir;
  // max-bytes: most bytes the spool's files may hold; a report that would pass it is refused with
  // UNAVAILABLE.
  int64_t MaxBytes = int64_t{10} * 1024 * 1024 * 1024;
  // stall-timeout: a write on which nothing has come back from the database's host for this long
  // (not even an answer to the TCP probes sent while a statement waits) is given up on its
  // connection and sent again on a fresh one; the spool's positions keep it from being stored
  // twice. 0: off, a write waits as TCP's timeouts let it. Never below kLeastStallTimeout: a probe
  // goes out after a second without an answer, and a long commit answers probes.
  absl::Duration StallTimeout = absl::Seconds(3);
};

inline constexpr absl::Duration kLeastStallTimeout = absl::Seconds(2);
// The agents the server knows (the page at / and /agents of the metrics endpoint, the table
// monitor_agent, the gauge monitor_agents).
struct MonitorServerAgentsConfig {
  // silent-after: an agent with no report for this long is silent; zero: agents are not tracked.
  absl::Duration SilentAfter = absl::ZeroDuration();
};

struct MonitorServerConfig {
  std::string Port;  // port: the TCP port to listen on, as written
  // max-connection-age: after about this long a client is asked (HTTP/2 GOAWAY) to reconnect, so
  // that long-lived connections spread over the servers behind a TCP balancer; zero: never.
  absl::Duration MaxConnectionAge = absl::ZeroDuration();
  // max-connection-age-grace: how long calls in flight on an aged connection may still take
  // before it is closed; zero: as long as they take.
  absl::Duration MaxConnectionAgeGrace = absl::ZeroDuration();
  MonitorServerDbConfig Db;
  MonitorServerTlsConfig Tls;
  MonitorServerMetricsConfig Metrics;
  MonitorServerSpoolConfig Spool;
  MonitorServerAgentsConfig Agents;
  // grpc-health: the standard grpc.health.v1.Health service on the gRPC port, SERVING exactly
  // when /readyz says ready.
  bool GrpcHealth = false;
};

struct MonitorConfig {
  MonitorServerConfig Server;
};

struct Config {
  MonitorConfig Monitor;
};

// The process-wide settings: the values above until ReadConfig fills them, read-only afterwards.
// ReadConfig runs once before any other reader exists, so no lock is needed.
const Config& ProcessConfig();

// Reads `base directory`/config.yaml into ProcessConfig(). On failure prints one line,
// "Error opening file: ..." or "Error decoding YAML: ...", on standard output and ends the
// process with status 1 through `end_process`, which must not return (the server passes the
// service host's, which also tells a service manager that the service stopped). Called once by
// the start-up sequence, before the logger exists.
using EndProcessFunction = void (*)(int exit_code);
void ReadConfig(EndProcessFunction end_process = [](int exit_code) { std::exit(exit_code); });

// ReadConfig without the ending: fills ProcessConfig() or returns the error whose message is the
// whole line ReadConfig would print.
absl::Status TryReadConfig();

// Reads the file at `path`. The error's message is the whole line to print, with its prefix.
absl::StatusOr<Config> LoadConfig(const std::string& path);

// Decodes the first YAML document of `text`. Any other document, and keys bound to no field, are
// not used. A repeated key, a value of the wrong type (all of them, with their line numbers,
// joined by "; ") and a text without a document ("EOF") are errors; the error's message is the
// text that follows "Error decoding YAML: ".
absl::StatusOr<Config> DecodeConfig(std::string_view text);

// `path` as the server opens it: unchanged when absolute, else joined onto the base directory.
std::string ResolvePath(const std::string& path);

}  // namespace monitor::config
