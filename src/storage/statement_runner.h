#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "storage/statement.h"

namespace monitor::storage {

// How a transaction ended.
struct TransactionResult {
  enum class Outcome {
    kCommitted,
    // Nothing was stored, and the database (or the check before sending) said why: the same
    // statements, or some of them, may be sent again.
    kRefused,
    // Nothing may be sent again: the connection could not be had, or it was lost with the
    // transaction under way, so whether it committed is unknown.
    kFailed,
  };
  Outcome outcome = Outcome::kCommitted;
  absl::Status error;  // why, unless committed
};

// What runs statements for the writers: the pool in the server, a stand-in in tests that need a
// database failure a real database cannot be made to give on cue.
// Thread-safe: called from many writer threads at once.
class StatementRunner {
 public:
  virtual ~StatementRunner() = default;

  // How many batches may run at once (<= 0: no limit); writers run no more at once than this.
  virtual int64_t max_open_conns() const = 0;

  // Runs `statements` in order on one connection, each on its own outside any transaction;
  // results[i] receives the outcome of statements[i].
  virtual void ExecuteBatch(absl::Span<const Statement* const> statements,
                            absl::Span<absl::Status> results) = 0;

  // Runs `statements` in order on one connection in one transaction: all of them are stored or
  // none. None is sent when one is refused before sending.
  virtual TransactionResult ExecuteTransaction(absl::Span<const Statement* const> statements) = 0;

  // Runs `each` in one transaction, every statement under a savepoint of its own, so that each
  // fails alone as it would outside a transaction (results[i] receives the outcome of each[i]);
  // then `then`, which must all succeed, and COMMIT. Committed: the statements of `each` that
  // succeeded and all of `then` are stored. Refused: nothing is (a statement of `then` failed).
  // With `commit` false, a trial: ROLLBACK in place of COMMIT, so nothing is stored, and
  // kCommitted says that it would have committed, `results` which statements would have failed.
  virtual TransactionResult ExecuteEachInTransaction(absl::Span<const Statement* const> each,
                                                     absl::Span<absl::Status> results,
                                                     absl::Span<const Statement* const> then,
                                                     bool commit) = 0;

  // Runs one query outside any transaction and returns its rows, each value in PostgreSQL's text
  // form ("" for NULL).
  virtual absl::StatusOr<std::vector<std::vector<std::string>>> Query(const Statement& query) = 0;
};

// Whether `error`, from a statement or a transaction, says that the database cannot be used at
// the moment rather than that it refused the statement: no connection could be had or it was
// lost (no SQLSTATE), or SQLSTATE class 08 (connection exception), class 53 (insufficient
// resources: a full disk, too many connections), 57P01 to 57P03 (the server shutting down, or
// not yet accepting connections), 25006 (read-only: the connection reached a standby, or a primary
// that was demoted or made read-only) or 40001 (a statement on a standby cancelled by a conflict
// with recovery). The same statements may succeed later, unchanged: after a failover, on a new
// connection to the new primary.
bool DatabaseUnavailable(const absl::Status& error);

// Whether `sqlstate` says that the server a connection reached takes no writes, so that another
// connection, which libpq may route to the current primary, is needed: 25006 (a standby, "cannot
// execute INSERT in a read-only transaction" or "... during recovery", or a primary put in
// default_transaction_read_only) and 40001 (a statement on a standby cancelled by a conflict with
// recovery; the server's own statements, never serializable, meet it nowhere else).
bool NotAWritablePrimary(absl::string_view sqlstate);

// The SQLSTATE that a database error carries ("23505"), or empty.
std::string SqlState(const absl::Status& error);

// `error` marked as a failure whose outcome is unknown: the statement (or the transaction's
// COMMIT) reached the connection and no answer came back, so it may have been stored. Its text
// is kept; the mark travels with the status (a payload), also through copies.
absl::Status OutcomeUnknown(absl::Status error);
// Whether `error` carries that mark.
bool IsOutcomeUnknown(const absl::Status& error);

}  // namespace monitor::storage
