#pragma once

#include <cstdint>

#include "absl/status/status.h"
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
};

}  // namespace monitor::storage
