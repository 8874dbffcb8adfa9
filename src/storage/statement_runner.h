#pragma once

#include <cstdint>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "storage/statement.h"

namespace monitor::storage {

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
};

}  // namespace monitor::storage
