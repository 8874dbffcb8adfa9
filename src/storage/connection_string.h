#pragma once

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace monitor::storage {

// The parameters one connection attempt hands to PQconnectdbParams (with expand_dbname set):
// the configured connection string as the first "dbname" (libpq expands a URL or a list of
// keyword=value pairs in its place), then what the server fixes, which libpq applies after it:
//   client_encoding  UTF8, always
//   sslmode          only when neither the string nor PGSSLMODE gives one: "require" (TLS
//                    without verifying the server), or "verify-ca" when sslrootcert (from the
//                    string or PGSSLROOTCERT) names an existing file
//   connect_timeout  10 (seconds), unless the string or PGCONNECT_TIMEOUT gives one
//   keepalives=1, keepalives_idle=20, keepalives_interval=5, keepalives_count=4 and
//   tcp_user_timeout=40000 (ms), each unless the string gives it: a database that stops
//                    answering without closing the connection is noticed within tens of seconds
// Everything else comes from libpq: PostgreSQL's environment variables and defaults.
struct ConnectParams {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
};

// Fails with an error whose text never shows any part of `uri` (it may hold a password) when
// libpq cannot parse it.
absl::StatusOr<ConnectParams> ConnectParamsFor(const std::string& uri);

// `message` (a libpq error text) on one line, with every quoted part that is not a connection
// keyword, and the number after each "port ", replaced by "...": libpq quotes pieces of the
// connection string (host, database, user, passwords included) and names the port in some of its
// errors, and no log line may show them.
std::string RedactConnectionError(absl::string_view message);

// A libpq error text on one line: each run of line breaks and tabs becomes one space, and the
// white space around the text is removed. Nothing is escaped.
std::string JoinLinesWithSpaces(absl::string_view message);

}  // namespace monitor::storage
