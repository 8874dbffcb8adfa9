#include "storage/pipeline_io.h"

#include <algorithm>
#include <string>

#include "absl/strings/str_cat.h"
#include "storage/connection_string.h"
#include "storage/database_socket.h"

namespace monitor::storage {
namespace {

// The socket of `conn` while it is still the one `fd` names: libpq closes a socket it finds
// broken, and the number may then belong to another connection already.
bool SocketStillOpen(PGconn* conn, int fd) { return fd >= 0 && PQsocket(conn) == fd; }

}  // namespace

absl::Status ResultError(const PGresult* result, PGconn* conn) {
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (primary != nullptr && sqlstate != nullptr) {
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
    return absl::InternalError(absl::StrCat(severity != nullptr ? severity : "ERROR", ": ",
                                            JoinLinesWithSpaces(primary), " (SQLSTATE ", sqlstate,
                                            ")"));
  }
  // libpq's own text: it may name the server it failed to reach.
  std::string text = RedactConnectionError(PQresultErrorMessage(result));
  if (text.empty()) text = RedactConnectionError(PQerrorMessage(conn));
  if (text.empty()) text = absl::StrCat("unexpected result ", PQresStatus(PQresultStatus(result)));
  return absl::UnavailableError(text);
}

Result LastResult(PGconn* conn) {
  Result last;
  while (Result result{PQgetResult(conn)}) {
    last = std::move(result);
    const ExecStatusType status = PQresultStatus(last.get());
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH ||
        PQstatus(conn) == CONNECTION_BAD) {
      break;
    }
  }
  return last;
}

Cork::Cork(PGconn* conn)
    : conn_(conn), fd_(PQsocket(conn)), corked_(fd_ >= 0 && SetCorked(fd_, true)) {}

Cork::~Cork() {
  if (corked_ && SocketStillOpen(conn_, fd_)) SetCorked(fd_, false);
}

// The database answers each statement as it commits, in a packet of its own, and a reader woken
// by every packet spends more time waking than reading. Should a wait time out all the same, the
// rest of the batch wakes on any byte. Sockets that ignore the mark (Unix sockets) simply wake
// more often.
bool AnswerWait::Until(size_t due) {
  if (!SocketStillOpen(conn_, fd_)) return false;
  size_t bytes = fallback_ ? 1 : std::min((due - 1) * kLeastAnswerBytes, kMostMarkBytes);
  SetMark(static_cast<int>(std::max<size_t>(bytes, 1)));
  SocketWait waited = WaitReadable(fd_, kTimeoutMs);
  if (waited == SocketWait::kTimedOut) fallback_ = true;
  return waited != SocketWait::kFailed;
}

void AnswerWait::SetMark(int bytes) {
  if (bytes == mark_ || !SocketStillOpen(conn_, fd_)) return;
  if (SetReceiveLowWater(fd_, bytes)) mark_ = bytes;
}

Result PipelineReader::Next(size_t due) {
  while (true) {
    if (PQisBusy(conn_)) {
      // Nothing complete is buffered: sleep until the answers still due can all be in.
      if (!wait_.Until(due) || PQconsumeInput(conn_) == 0) return nullptr;
      continue;
    }
    Result result(PQgetResult(conn_));
    if (result != nullptr) {
      nulls_in_a_row_ = 0;
      return result;
    }
    // A null ends one statement's results; more than one in a row means nothing more comes.
    if (PQstatus(conn_) != CONNECTION_OK || ++nulls_in_a_row_ > 1) return nullptr;
  }
}

}  // namespace monitor::storage
