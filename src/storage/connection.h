#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "absl/types/span.h"
#include "storage/connection_string.h"
#include "storage/statement.h"
#include "storage/statement_runner.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace monitor::storage {

// Why `statement` must not be sent (refused when it was made, a value that cannot be bound, too
// many values), or OK.
absl::Status RefusalBeforeSending(const Statement& statement);

// One open PostgreSQL connection and the statements it has prepared. The pool hands it to one
// thread at a time; it is not safe for concurrent use.
class Connection final {
 public:
  // Connects and asks the backend to watch the connection with TCP keepalives and a user timeout
  // like the client side's (unless the connection string or PGOPTIONS sets them); fails with
  // libpq's error text on one line, its quoted parts and the port masked (see
  // RedactConnectionError).
  static absl::StatusOr<std::unique_ptr<Connection>> Open(const ConnectParams& params,
                                                          absl::Time now);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  absl::Time opened_at() const { return opened_at_; }
  // The connection's socket (-1 when it has none).
  int socket() const;

  // Whether the connection can take another statement: it is open, idle, and its server has not
  // answered that it takes no writes (SQLSTATE 25006 or 40001 from a standby or a read-only
  // server, or a Ping that found transaction_read_only on). A connection that is not usable is
  // closed rather than kept.
  bool usable() const;

  // For a connection that has been idle: whether the server has closed it meanwhile (or it
  // failed), found without sending anything, so a statement never reaches a connection that is
  // known to be dead.
  bool FoundBroken();

  // Asks the server whether it takes writes (SHOW transaction_read_only): fails when the server
  // does not answer, or answers that it is read-only (a standby, or a server made read-only).
  absl::Status Ping();

  // Runs `statements` in order, each on its own, outside any transaction: every statement commits
  // or fails alone. results[i] receives the outcome of statements[i]. A statement whose values
  // were refused, or that binds more than kMaxBoundValues values, is not sent. The others are
  // sent together (libpq's pipeline mode, a Sync after each), so the connection does not wait
  // for one statement's answer before sending the next. A statement whose prepared form has
  // vanished from the server (SQLSTATE 26000: it did not run) is prepared again and sent once
  // more.
  void Run(absl::Span<const Statement* const> statements, absl::Span<absl::Status> results);

  // Runs `statements` in one transaction, all sent together: BEGIN, the statements, COMMIT and a
  // single Sync (pipeline mode), so the transaction costs one round trip. When a statement fails,
  // the transaction is rolled back and the connection is left ready for the next one.
  TransactionResult RunTransaction(absl::Span<const Statement* const> statements);

  // See StatementRunner::ExecuteEachInTransaction. One round trip per statement and savepoint:
  // the way of a report that a transaction refused, not of the common case.
  TransactionResult RunEachInTransaction(absl::Span<const Statement* const> each,
                                         absl::Span<absl::Status> results,
                                         absl::Span<const Statement* const> then, bool commit);

  // Runs one query and returns its rows in text form.
  absl::StatusOr<std::vector<std::vector<std::string>>> Query(const Statement& query);

  // Prepares `texts` ahead of the statements that will use them, as their first use would (each
  // one round trip; the server parses the text and loads what it needs of its tables). Stops at
  // the first the server refuses, which stays unprepared: a statement using it finds the fault
  // when it runs, as it would have.
  void Prepare(absl::Span<const std::string> texts);

 private:
  Connection(PGconn* conn, absl::Time opened_at) : conn_(conn), opened_at_(opened_at) {}

  // Run without the second attempt, for the statements at `indices` only: returns the indices of
  // those whose prepared form had vanished, now forgotten, when the rest of the batch was
  // answered.
  std::vector<size_t> RunOnce(absl::Span<const Statement* const> statements,
                              absl::Span<const size_t> indices, absl::Span<absl::Status> results);

  // The name of the prepared statement for `text`, preparing it first if this connection has not
  // yet; empty when the text is sent unprepared (the cache is full or the text is long).
  absl::StatusOr<std::string> Prepared(absl::string_view text);

  // Sends `statement` with its values, prepared as `name` or unprepared when it is empty: the one
  // place that chooses between the two. Does not wait for the answer.
  bool Send(const Statement& statement, const std::string& name, BoundValues::LibpqParams* params);

  // Whether `result`, the failure of `statement` sent as `name`, says that its prepared form has
  // vanished from the server (SQLSTATE 26000; the statement did not run). It is then forgotten,
  // so that the next attempt prepares it again.
  bool ForgetIfVanished(const PGresult* result, const Statement& statement,
                        const std::string& name);

  // Runs `statement` on its own and waits for its answer (prepared when the cache takes it).
  // Sets `*vanished` when its prepared form had vanished (see ForgetIfVanished).
  absl::Status ExecuteOne(const Statement& statement, bool* vanished);
  // Runs a fixed command without values (BEGIN, SAVEPOINT, COMMIT) and waits for its answer.
  absl::Status Command(const char* text);

  // The connection's last error, as a status.
  absl::Status ConnectionError() const;
  // The database's error in `result`, as a status; notes a server that takes no writes.
  absl::Status Failure(const PGresult* result);

  PGconn* const conn_;
  const absl::Time opened_at_;
  absl::flat_hash_map<std::string, std::string> prepared_;  // statement text -> name
  uint64_t statements_named_ = 0;                           // prepared statement names handed out
  bool closing_ = false;          // the server announced that it closes the connection
  bool takes_no_writes_ = false;  // the server answered that it is read-only
};

}  // namespace monitor::storage
