#include "storage/connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "absl/strings/str_cat.h"
#include "storage/database_socket.h"
#include "storage/pipeline_io.h"

namespace monitor::storage {
namespace {

// Statement texts prepared per connection, and the longest text worth preparing. Writers use
// six fixed texts and a few multi-row shapes; very long multi-row texts are rare and sent
// unprepared rather than kept on the server.
constexpr size_t kMaxPrepared = 64;
constexpr size_t kMaxPreparedText = 8192;

// Whether `result` says that the prepared statement named in the call does not exist on the
// server (SQLSTATE 26000): DISCARD ALL or DEALLOCATE dropped it, or a transaction-mode pooler
// handed the connection's statements to another backend. The statement did not run.
bool PreparedStatementVanished(const PGresult* result) {
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return sqlstate != nullptr && std::string_view(sqlstate) == "26000";
}

// The connection's one retry. `attempt` runs the statements whose indices it is given and
// returns those whose prepared form had vanished (see Connection::ForgetIfVanished): they did
// not run, so they get one more attempt, prepared again.
template <typename Attempt>
void AgainIfVanished(std::vector<size_t> indices, Attempt attempt) {
  const std::vector<size_t> vanished = attempt(absl::Span<const size_t>(indices));
  if (!vanished.empty()) attempt(absl::Span<const size_t>(vanished));
}

// Asks the backend to watch its connection as the client side does (see connection_string.h):
// TCP keepalives after 20 s idle, every 5 s, given up after 4 unanswered; sent data
// unacknowledged for 40 s ends the connection; and a statement under way checks every 10 s that
// its client is still there. So a backend whose server vanished behind a silent network ends
// within about a minute, rather than when the system's keepalive gives up two hours on. A
// setting the connection string or PGOPTIONS gave (source "client") is left as it is, and one
// the server does not know (an older PostgreSQL) is skipped.
constexpr char kWatchSession[] =
    "SELECT set_config(s.name, s.value, false) FROM (VALUES "
    "('tcp_keepalives_idle', '20'), ('tcp_keepalives_interval', '5'), "
    "('tcp_keepalives_count', '4'), ('tcp_user_timeout', '40000'), "
    "('client_connection_check_interval', '10000')) AS s(name, value) "
    "JOIN pg_catalog.pg_settings p ON p.name = s.name WHERE p.source <> 'client'";

// Notices would go to standard error; INSERTs raise none worth an operator's attention. An error
// that arrives while the connection is idle comes this way too: a FATAL one is the server saying
// why it is about to close the connection.
void OnNotice(void* arg, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr &&
      (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
    *static_cast<bool*>(arg) = true;
  }
}

}  // namespace

absl::Status RefusalBeforeSending(const Statement& statement) {
  if (!statement.refusal().ok()) return statement.refusal();
  if (!statement.values().status().ok()) return statement.values().status();
  return CheckBoundValueCount(statement.values().size());
}

absl::StatusOr<std::unique_ptr<Connection>> Connection::Open(const ConnectParams& params,
                                                             absl::Time now) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (size_t i = 0; i < params.keywords.size(); ++i) {
    keywords.push_back(params.keywords[i].c_str());
    values.push_back(params.values[i].c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/1);
  if (conn == nullptr) return absl::ResourceExhaustedError("out of memory for a connection");
  if (PQstatus(conn) != CONNECTION_OK) {
    // libpq quotes what it took from the connection string (host, database, user, and a
    // password holding "@", ":" or "/" in a URL, taken for part of the host or the port) and
    // names the port: none of it reaches a line.
    std::string text = RedactConnectionError(PQerrorMessage(conn));
    PQfinish(conn);
    return absl::UnavailableError(text);
  }
  std::unique_ptr<Connection> connection(new Connection(conn, now));
  PQsetNoticeReceiver(conn, OnNotice, &connection->closing_);
  // A refusal (a pooler in front of the database, say) leaves the backend's settings as they
  // were; a connection lost meanwhile is found by the statement that uses it.
  Result watched(PQexec(conn, kWatchSession));
  return connection;
}

Connection::~Connection() { PQfinish(conn_); }

int Connection::socket() const { return PQsocket(conn_); }

bool Connection::usable() const {
  return !takes_no_writes_ && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE && PQpipelineStatus(conn_) == PQ_PIPELINE_OFF;
}

bool Connection::FoundBroken() {
  if (!usable()) return true;
  if (!SocketReadyNow(PQsocket(conn_))) return false;  // nothing arrived while idle
  // Something arrived: a notice, or the server's goodbye before it closes the connection.
  if (PQconsumeInput(conn_) == 0) return true;
  PQisBusy(conn_);  // parses what arrived, passing errors to OnNotice
  return closing_ || !usable();
}

absl::Status Connection::Failure(const PGresult* result) {
  absl::Status error = ResultError(result, conn_);
  if (NotAWritablePrimary(SqlState(error))) takes_no_writes_ = true;
  return error;
}

absl::Status Connection::ConnectionError() const {
  std::string text = RedactConnectionError(PQerrorMessage(conn_));
  return absl::UnavailableError(text.empty() ? "the connection to the database failed" : text);
}

absl::Status Connection::Ping() {
  Result result(PQexec(conn_, "SHOW transaction_read_only"));
  if (result == nullptr) return ConnectionError();
  if (!Succeeded(result.get())) return Failure(result.get());
  if (PQntuples(result.get()) == 1 && PQnfields(result.get()) == 1 &&
      std::string_view(PQgetvalue(result.get(), 0, 0)) == "on") {
    takes_no_writes_ = true;
    return absl::UnavailableError(
        "the database takes no writes: transaction_read_only is on (a standby, or a server made "
        "read-only)");
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> Connection::Prepared(absl::string_view text) {
  auto it = prepared_.find(text);
  if (it != prepared_.end()) return it->second;
  if (prepared_.size() >= kMaxPrepared || text.size() > kMaxPreparedText) return std::string();
  // Names are never used twice: a text prepared again after its statement vanished must not
  // meet a statement of the same name that survived elsewhere.
  std::string name = absl::StrCat("monitor_", ++statements_named_);
  // The parameter types are left to the server, which takes them from the target columns.
  Result result(PQprepare(conn_, name.c_str(), text.data(), 0, nullptr));
  if (result == nullptr) return ConnectionError();
  if (!Succeeded(result.get())) return Failure(result.get());
  prepared_.emplace(std::string(text), name);
  return name;
}

void Connection::Prepare(absl::Span<const std::string> texts) {
  for (const std::string& text : texts) {
    if (!Prepared(text).ok()) return;
  }
}

bool Connection::ForgetIfVanished(const PGresult* result, const Statement& statement,
                                  const std::string& name) {
  if (name.empty() || !PreparedStatementVanished(result)) return false;
  prepared_.erase(statement.text());
  return true;
}

bool Connection::Send(const Statement& statement, const std::string& name,
                      BoundValues::LibpqParams* params) {
  statement.values().ToLibpq(params);
  int count = static_cast<int>(statement.values().size());
  int ok = !name.empty() ? PQsendQueryPrepared(conn_, name.c_str(), count, params->values.data(),
                                               params->lengths.data(), params->formats.data(), 0)
                         : PQsendQueryParams(conn_, statement.text().data(), count, nullptr,
                                             params->values.data(), params->lengths.data(),
                                             params->formats.data(), 0);
  return ok != 0;
}

void Connection::Run(absl::Span<const Statement* const> statements,
                     absl::Span<absl::Status> results) {
  std::vector<size_t> all(statements.size());
  std::iota(all.begin(), all.end(), size_t{0});
  AgainIfVanished(std::move(all), [&](absl::Span<const size_t> indices) {
    return RunOnce(statements, indices, results);
  });
}

std::vector<size_t> Connection::RunOnce(absl::Span<const Statement* const> statements,
                                        absl::Span<const size_t> indices,
                                        absl::Span<absl::Status> results) {
  std::vector<size_t> vanished;
  // Refusals before anything is sent, and preparation of texts new to this connection.
  std::vector<size_t> to_send;
  std::vector<std::string> names;  // empty: sent unprepared
  to_send.reserve(indices.size());
  names.reserve(indices.size());
  for (size_t i : indices) {
    const Statement& statement = *statements[i];
    results[i] = RefusalBeforeSending(statement);
    if (!results[i].ok()) continue;
    if (!usable()) {
      results[i] = ConnectionError();
      continue;
    }
    absl::StatusOr<std::string> name = Prepared(statement.text());
    if (!name.ok()) {
      results[i] = name.status();
      continue;
    }
    to_send.push_back(i);
    names.push_back(*std::move(name));
  }
  if (to_send.empty()) return vanished;

  if (PQenterPipelineMode(conn_) == 0) {
    for (size_t i : to_send) results[i] = ConnectionError();
    return vanished;
  }
  BoundValues::LibpqParams params;
  std::optional<Cork> cork;
  if (to_send.size() > 1) cork.emplace(conn_);
  size_t sent = 0;
  for (; sent < to_send.size(); ++sent) {
    // Without its Sync a statement does not commit, so one whose Sync failed is not stored.
    if (!Send(*statements[to_send[sent]], names[sent], &params) || PQpipelineSync(conn_) == 0) {
      break;
    }
  }
  cork.reset();
  for (size_t k = sent; k < to_send.size(); ++k) results[to_send[k]] = ConnectionError();

  // Each statement gives its result, a null, then the result of its Sync.
  size_t done = 0;
  PipelineReader reader(conn_);
  while (done < sent) {
    Result result = reader.Next(sent - done);
    if (result == nullptr) break;
    absl::Status& outcome = results[to_send[done]];
    switch (PQresultStatus(result.get())) {
      case PGRES_PIPELINE_SYNC:
        ++done;
        break;
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_PIPELINE_ABORTED:
        if (outcome.ok()) outcome = absl::AbortedError("not run: the statement before it failed");
        break;
      default:
        if (!outcome.ok()) break;
        outcome = Failure(result.get());
        if (ForgetIfVanished(result.get(), *statements[to_send[done]], names[done])) {
          vanished.push_back(to_send[done]);
        }
        break;
    }
  }
  if (done < sent) {
    const absl::Status lost = OutcomeUnknown(ConnectionError());
    // The statement being read may have an error of its own already; the rest never answered,
    // and whether they were stored is unknown: they are reported, never sent again.
    for (size_t k = done; k < sent; ++k) {
      if (results[to_send[k]].ok()) {
        results[to_send[k]] = lost;
      } else if (k == done && absl::IsUnavailable(results[to_send[k]])) {
        results[to_send[k]] = OutcomeUnknown(results[to_send[k]]);
      }
    }
    return {};
  }
  PQexitPipelineMode(conn_);
  return vanished;
}

TransactionResult Connection::RunTransaction(absl::Span<const Statement* const> statements) {
  using Outcome = TransactionResult::Outcome;
  std::vector<std::string> names;
  names.reserve(statements.size());
  for (const Statement* statement : statements) {
    absl::Status refusal = RefusalBeforeSending(*statement);
    if (!refusal.ok()) return {Outcome::kRefused, std::move(refusal)};
    if (!usable()) return {Outcome::kFailed, ConnectionError()};
    absl::StatusOr<std::string> name = Prepared(statement->text());
    if (!name.ok()) {
      // The database refusing a text (it has an answer with a SQLSTATE) refuses the transaction;
      // a connection that failed while preparing cannot run it.
      bool refused = name.status().code() == absl::StatusCode::kInternal;
      return {refused ? Outcome::kRefused : Outcome::kFailed, name.status()};
    }
    names.push_back(*std::move(name));
  }
  if (statements.empty()) return {};
  if (PQenterPipelineMode(conn_) == 0) return {Outcome::kFailed, ConnectionError()};

  bool sent = true;
  {
    Cork cork(conn_);
    BoundValues::LibpqParams params;
    sent = PQsendQueryParams(conn_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
    for (size_t i = 0; sent && i < statements.size(); ++i) {
      sent = Send(*statements[i], names[i], &params);
    }
    sent =
        sent && PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
    sent = sent && PQpipelineSync(conn_) != 0;
  }
  // Part of the transaction may have left; the database rolls it back when the connection
  // closes, but this side cannot tell that from a COMMIT that went through.
  if (!sent) return {Outcome::kFailed, OutcomeUnknown(ConnectionError())};

  // Every query gives its result (after a failure, "aborted") and a null; the Sync ends them.
  // The database sends nothing for queries it skips after a failure, so the reader wakes on
  // any byte rather than waiting for answers that never come.
  absl::Status error;  // the first failure the database gave
  bool synced = false;
  PipelineReader reader(conn_);
  while (!synced) {
    Result result = reader.Next(1);
    if (result == nullptr) break;
    switch (PQresultStatus(result.get())) {
      case PGRES_PIPELINE_SYNC:
        synced = true;
        break;
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
      case PGRES_PIPELINE_ABORTED:
        break;
      default:
        if (error.ok()) error = Failure(result.get());
        break;
    }
  }
  // Without the answer to the Sync, the COMMIT may or may not have gone through (even after a
  // failure, which may have been the server ending the connection after the COMMIT).
  if (!synced) return {Outcome::kFailed, OutcomeUnknown(error.ok() ? ConnectionError() : error)};
  PQexitPipelineMode(conn_);
  if (error.ok()) return {};
  // A failed statement leaves the transaction open and aborted: end it, so the connection can
  // be used again (when even that fails, the connection is not usable and is closed).
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) Result rollback(PQexec(conn_, "ROLLBACK"));
  return {Outcome::kRefused, std::move(error)};
}

absl::Status Connection::Command(const char* text) {
  Result result(PQexec(conn_, text));
  if (result == nullptr) return ConnectionError();
  if (!Succeeded(result.get())) return Failure(result.get());
  return absl::OkStatus();
}

absl::Status Connection::ExecuteOne(const Statement& statement, bool* vanished) {
  absl::StatusOr<std::string> name = Prepared(statement.text());
  if (!name.ok()) return name.status();
  BoundValues::LibpqParams params;
  if (!Send(statement, *name, &params)) return ConnectionError();
  Result result = LastResult(conn_);
  if (result == nullptr) return ConnectionError();
  if (Succeeded(result.get())) return absl::OkStatus();
  *vanished = ForgetIfVanished(result.get(), statement, *name);
  return Failure(result.get());
}

TransactionResult Connection::RunEachInTransaction(absl::Span<const Statement* const> each,
                                                   absl::Span<absl::Status> results,
                                                   absl::Span<const Statement* const> then,
                                                   bool commit) {
  using Outcome = TransactionResult::Outcome;
  for (const Statement* statement : then) {
    absl::Status refusal = RefusalBeforeSending(*statement);
    if (!refusal.ok()) return {Outcome::kRefused, std::move(refusal)};
  }
  if (!usable()) return {Outcome::kFailed, ConnectionError()};
  // A failure on a lost connection: whether anything committed is unknown once COMMIT was sent,
  // and nothing more can be sent on it either way.
  std::optional<TransactionResult> ended;
  const auto end = [&](absl::Status error) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      ended = TransactionResult{Outcome::kFailed, ConnectionError()};
    } else {
      Command("ROLLBACK").IgnoreError();
      ended = TransactionResult{Outcome::kRefused, std::move(error)};
    }
  };
  // Runs `statement` under a savepoint, rolled back to when it fails (the savepoint and the
  // statement once more when its prepared form had vanished: it did not run); sets `ended` when
  // the transaction cannot go on.
  const auto run_saved = [&](const Statement& statement) -> absl::Status {
    absl::Status result;
    // One statement: the only index is 0.
    AgainIfVanished({0}, [&](absl::Span<const size_t>) -> std::vector<size_t> {
      if (absl::Status saved = Command("SAVEPOINT monitor_each"); !saved.ok()) {
        end(saved);
        result = std::move(saved);
        return {};
      }
      bool vanished = false;
      result = ExecuteOne(statement, &vanished);
      if (PQstatus(conn_) != CONNECTION_OK) {
        end(result);
        return {};
      }
      absl::Status closed = Command(result.ok() ? "RELEASE SAVEPOINT monitor_each"
                                                : "ROLLBACK TO SAVEPOINT monitor_each");
      if (!closed.ok()) {
        end(closed);
        result = std::move(closed);
        return {};
      }
      if (vanished) return {0};
      return {};
    });
    return result;
  };
  if (absl::Status begun = Command("BEGIN"); !begun.ok()) {
    end(begun);
    return *ended;
  }
  for (size_t i = 0; i < each.size(); ++i) {
    results[i] = RefusalBeforeSending(*each[i]);
    if (!results[i].ok()) continue;
    results[i] = run_saved(*each[i]);
    if (ended) return *ended;
  }
  for (const Statement* statement : then) {
    absl::Status done = run_saved(*statement);
    if (ended) return *ended;
    if (!done.ok()) {
      end(done);
      return *ended;
    }
  }
  if (!commit) {
    // A trial: it would have committed. A ROLLBACK that fails leaves the connection unusable,
    // and it is closed; nothing was stored either way.
    Command("ROLLBACK").IgnoreError();
    return {};
  }
  absl::Status committed = Command("COMMIT");
  if (committed.ok()) return {};
  end(committed);
  // Lost with the COMMIT on its way: it may have gone through.
  if (ended->outcome == Outcome::kFailed) ended->error = OutcomeUnknown(ended->error);
  return *ended;
}

absl::StatusOr<std::vector<std::vector<std::string>>> Connection::Query(const Statement& query) {
  if (absl::Status refusal = RefusalBeforeSending(query); !refusal.ok()) return refusal;
  if (!usable()) return ConnectionError();
  BoundValues::LibpqParams params;
  query.values().ToLibpq(&params);
  Result result(PQexecParams(conn_, query.text().data(), static_cast<int>(query.values().size()),
                             nullptr, params.values.data(), params.lengths.data(),
                             params.formats.data(), 0));
  if (result == nullptr) return ConnectionError();
  if (!Succeeded(result.get())) return Failure(result.get());
  std::vector<std::vector<std::string>> rows(PQntuples(result.get()));
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    for (int column = 0; column < PQnfields(result.get()); ++column) {
      rows[row].emplace_back(PQgetvalue(result.get(), row, column),
                             PQgetlength(result.get(), row, column));
    }
  }
  return rows;
}

}  // namespace monitor::storage
