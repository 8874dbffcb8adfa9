#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <memory>

#include "absl/status/status.h"

namespace monitor::storage {

// How a connection's statements leave and their answers come back, beside libpq: a result owned,
// its error as a status, the cork that holds a batch's packets until its last statement, and the
// reader that waits for a pipeline's answers in few wake-ups.

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The error of a failed result: "SEVERITY: message (SQLSTATE code)" from the database, or
// libpq's own text when the failure happened on this side.
absl::Status ResultError(const PGresult* result, PGconn* conn);

inline bool Succeeded(const PGresult* result) {
  ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

// The answer to one statement sent outside pipeline mode, read as PQexec reads it: the last
// result; null when there is none.
Result LastResult(PGconn* conn);

// Holds back the packets of a batch until its last statement is written, so that the batch
// leaves in a few full packets: libpq pushes out a packet at every Sync, and without this the
// database wakes, reads and answers once per statement. Only TCP sockets can be corked; on
// another kind (a Unix socket) this does nothing. Destroying it pushes out what is held.
class Cork final {
 public:
  explicit Cork(PGconn* conn);
  ~Cork();
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  PGconn* const conn_;
  const int fd_;
  const bool corked_;
};

// Waits for the answers of a batch in a few wake-ups rather than one per statement: the socket's
// low-water mark asks the system to wake the reader only once as many bytes have arrived as the
// statements still due answer with at the least (see the .cc file for why).
class AnswerWait final {
 public:
  explicit AnswerWait(PGconn* conn) : conn_(conn), fd_(PQsocket(conn)) {}
  ~AnswerWait() { SetMark(1); }
  AnswerWait(const AnswerWait&) = delete;
  AnswerWait& operator=(const AnswerWait&) = delete;

  // Waits until the answers of `due` statements (the first of them possibly read in part
  // already) can have arrived, the connection ends, or a second passes. False when the socket
  // cannot be waited on.
  bool Until(size_t due);

 private:
  // The shortest answer to a statement sent with its values: bind-complete (5 bytes), no-data
  // or a row description (5 or more), command-complete or empty-query (5 or more; "INSERT 0 1"
  // takes 16) and ready-for-query (6). An error answer is longer.
  static constexpr size_t kLeastAnswerBytes = 21;
  static constexpr size_t kMostMarkBytes = 16384;
  static constexpr int kTimeoutMs = 1000;

  void SetMark(int bytes);

  PGconn* const conn_;
  const int fd_;
  int mark_ = 1;  // the system's default
  bool fallback_ = false;
};

// Reads the results of a pipeline one by one, waiting for them in few wake-ups.
class PipelineReader final {
 public:
  explicit PipelineReader(PGconn* conn) : conn_(conn), wait_(conn) {}

  // The next result, past the nulls that end each statement's results; null when the connection
  // failed or nothing more comes. `due`: how many statements' answers are still to come.
  Result Next(size_t due);

 private:
  PGconn* const conn_;
  AnswerWait wait_;
  int nulls_in_a_row_ = 0;
};

}  // namespace monitor::storage
