/*
 * Lends database connections to statements and keeps the limits by counting slots in open_, which,
 * like idle_ and the limits, changes only under mu_. A use runs through Acquire, where Take picks
 * an idle connection or reserves a slot for OpenNew, then the statement runs with mu_ free, and
 * Release keeps or closes the connection. Each reserved slot must be given back once, by Release,
 * Discard or a failed OpenNew, or the pool shrinks for good. A sweeper and an optional warming
 * thread work through the same state, and Close stops both.
 */
#include "storage/pool.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "common/thread_name.h"
#include "storage/connection.h"
#include "storage/connection_string.h"

namespace monitor::storage {

// The sweeper starts while the constructor still runs, so what SweepLoop touches (the options,
// mu_, closing_, idle_, closed_) must stay declared before sweeper_ in the class.
Pool::Pool(std::string uri, PoolOptions options)
    : uri_(std::move(uri)),
      options_(options),
      stall_watch_(options.stall_timeout > absl::ZeroDuration()
                       ? std::make_unique<StallWatch>(options.stall_timeout)
                       : nullptr),
      sweeper_([this] { SweepLoop(); }) {}

// The mark that the outcome is unknown is carried over to the new status, so that a caller can
// still tell that the statement may have been stored.
absl::Status Pool::GivenUp(const absl::Status& error) const {
  absl::Status given_up = absl::UnavailableError(absl::StrCat(
      "no answer from the database for ", absl::FormatDuration(options_.stall_timeout),
      ", not even to TCP probes: the connection was given up (", error.message(), ")"));
  return IsOutcomeUnknown(error) ? OutcomeUnknown(std::move(given_up)) : given_up;
}

// The threads use this object and must be joined before its members go; destroying a joinable
// std::thread would also end the process.
Pool::~Pool() { Close(); }

void Pool::SetMaxOpenConns(int64_t limit) {
  std::vector<std::unique_ptr<Connection>> to_close;
  absl::MutexLock lock(&mu_);
  max_open_ = limit;
  // The lowered idle limit stays when the open limit rises again: idle 10 with open 2 becomes 2,
  // and a later open limit of 20 leaves it at 2.
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  TrimIdle(&to_close);
  freed_.SignalAll();  // a higher limit lets waiting statements open connections
}

void Pool::SetMaxIdleConns(int64_t limit) {
  std::vector<std::unique_ptr<Connection>> to_close;
  absl::MutexLock lock(&mu_);
  max_idle_ = (max_open_ > 0 && limit > max_open_) ? max_open_ : limit;
  TrimIdle(&to_close);
}

void Pool::SetConnMaxLifetime(absl::Duration lifetime) {
  {
    absl::MutexLock lock(&mu_);
    lifetime_ = lifetime;
  }
  // CloseExpiredIdle locks mu_ itself and absl::Mutex is not reentrant, so the block above must
  // end first.
  CloseExpiredIdle();
}

int64_t Pool::max_open_conns() const {
  absl::MutexLock lock(&mu_);
  return max_open_;
}

PoolStats Pool::Stats() const {
  absl::MutexLock lock(&mu_);
  return PoolStats{open_, static_cast<int64_t>(idle_.size()), waiting_};
}

bool Pool::Expired(const Connection& connection, absl::Time now) const {
  // The comparison is strict: at a lifetime of one hour, a connection exactly one hour old may
  // still be used.
  return lifetime_ > absl::ZeroDuration() && now - connection.opened_at() > lifetime_;
}

void Pool::TrimIdle(std::vector<std::unique_ptr<Connection>>* out) {
  // A negative limit cast straight to size_t would become huge and keep everything.
  size_t keep = max_idle_ > 0 ? static_cast<size_t>(max_idle_) : 0;
  while (idle_.size() > keep) {
    // Release appends and Take reuses from the back, so the front has been idle longest.
    out->push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
}

// A result without a connection means that a slot is already counted in open_ for the caller, who
// must open a connection or give the slot back.
absl::StatusOr<Pool::Taken> Pool::Take(Strategy strategy) {
  // Declared before the lock, so these connections are closed after it is released.
  std::vector<std::unique_ptr<Connection>> to_close;
  absl::MutexLock lock(&mu_);
  while (true) {
    if (closed_) return absl::FailedPreconditionError("the database pool is closed");
    absl::Time now = options_.clock->Now();
    if (strategy == Strategy::kIdleOrNew) {
      while (!idle_.empty()) {
        std::unique_ptr<Connection> connection = std::move(idle_.back());
        idle_.pop_back();
        if (Expired(*connection, now)) {
          // Freeing the slot here lets the limit check below pass: with a limit of 1 and one
          // expired idle connection, open_ goes from 1 to 0 and a new one may be opened.
          --open_;
          to_close.push_back(std::move(connection));
          continue;
        }
        return Taken{std::move(connection), /*reused=*/true};
      }
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      // Counted before connecting, which happens without the lock, so that threads opening at the
      // same time cannot exceed the limit together.
      ++open_;
      return Taken{};
    }
    if (strategy == Strategy::kNew && !idle_.empty()) {
      // At the limit with idle connections while a new one is needed: make room.
      to_close.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
      continue;
    }
    ++waiting_;
    // Wait gives up mu_ while asleep, and another thread may take what was freed first, so the
    // loop checks everything again, closed_ included.
    freed_.Wait(&mu_);
    --waiting_;
  }
}

// Expects the caller to have counted the slot. On success the slot stays with the connection; on
// failure it is given back here and one waiter is woken. Connecting runs without mu_, so other
// statements go on meanwhile.
absl::StatusOr<std::unique_ptr<Connection>> Pool::OpenNew() {
  absl::StatusOr<ConnectParams> params = ConnectParamsFor(uri_);
  absl::StatusOr<std::unique_ptr<Connection>> connection =
      params.ok() ? Connection::Open(*params, options_.clock->Now())
                  : absl::StatusOr<std::unique_ptr<Connection>>(params.status());
  if (!connection.ok()) {
    absl::MutexLock lock(&mu_);
    --open_;
    freed_.Signal();
  }
  return connection;
}

absl::StatusOr<std::unique_ptr<Connection>> Pool::Acquire() {
  // Two attempts that may reuse an idle connection, then one on a new connection. Only a
  // connection found dead before anything was sent on it counts as broken.
  for (int attempt = 0; attempt < 3; ++attempt) {
    absl::StatusOr<Taken> taken = Take(attempt < 2 ? Strategy::kIdleOrNew : Strategy::kNew);
    if (!taken.ok()) return taken.status();
    if (taken->connection == nullptr) return OpenNew();
    if (!taken->connection->FoundBroken()) return std::move(taken->connection);
    Discard(std::move(taken->connection));
  }
  // Not reached: the last attempt always opens a new connection.
  return absl::UnavailableError("no usable connection to the database");
}

void Pool::Release(std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> to_close;
  absl::MutexLock lock(&mu_);
  size_t max_idle = max_idle_ > 0 ? static_cast<size_t>(max_idle_) : 0;
  if (!closed_ && connection->usable() && !Expired(*connection, options_.clock->Now()) &&
      idle_.size() < max_idle) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
    to_close = std::move(connection);
  }
  // Signalled in both cases, since one waiter can use either the idle connection or the freed
  // slot.
  freed_.Signal();
}

void Pool::Discard(std::unique_ptr<Connection> connection) {
  // Closed before the lock is taken and before the slot is freed, so a waiter opens its
  // replacement only afterwards.
  connection.reset();
  absl::MutexLock lock(&mu_);
  --open_;
  freed_.Signal();
}

absl::Status Pool::Ping() {
  absl::StatusOr<std::unique_ptr<Connection>> connection = Acquire();
  if (!connection.ok()) return connection.status();
  StallWatch::Scope watch(stall_watch_.get(), (*connection)->socket());
  absl::Status status = (*connection)->Ping();
  // End comes before Release, while the socket still belongs to this use; afterwards another
  // thread may hold it. A ping that succeeded keeps its success even if the watch gave up.
  if (watch.End() && !status.ok()) status = GivenUp(status);
  Release(std::move(*connection));
  return status;
}

absl::Status Pool::Execute(const Statement& statement) {
  const Statement* statements[] = {&statement};
  absl::Status result;
  ExecuteBatch(statements, absl::MakeSpan(&result, 1));
  return result;
}

// `results` needs a slot for each statement.
void Pool::ExecuteBatch(absl::Span<const Statement* const> statements,
                        absl::Span<absl::Status> results) {
  bool any_to_send = false;
  for (size_t i = 0; i < statements.size(); ++i) {
    results[i] = RefusalBeforeSending(*statements[i]);
    any_to_send = any_to_send || results[i].ok();
  }
  // An empty batch ends here too.
  if (!any_to_send) return;
  absl::StatusOr<std::unique_ptr<Connection>> connection = Acquire();
  if (!connection.ok()) {
    for (absl::Status& result : results) {
      // A refused statement keeps its own reason; only the others report the failed connection.
      if (result.ok()) result = connection.status();
    }
    return;
  }
  StallWatch::Scope watch(stall_watch_.get(), (*connection)->socket());
  (*connection)->Run(statements, results);
  if (watch.End()) {
    for (absl::Status& result : results) {
      // Statements answered before the stall keep their success or the database's own error.
      if (absl::IsUnavailable(result)) result = GivenUp(result);
    }
  }
  Release(std::move(*connection));
}

TransactionResult Pool::ExecuteTransaction(absl::Span<const Statement* const> statements) {
  for (const Statement* statement : statements) {
    absl::Status refusal = RefusalBeforeSending(*statement);
    // One refused statement refuses the whole transaction, before a connection is taken.
    if (!refusal.ok()) return {TransactionResult::Outcome::kRefused, std::move(refusal)};
  }
  absl::StatusOr<std::unique_ptr<Connection>> connection = Acquire();
  if (!connection.ok()) return {TransactionResult::Outcome::kFailed, connection.status()};
  StallWatch::Scope watch(stall_watch_.get(), (*connection)->socket());
  TransactionResult result = (*connection)->RunTransaction(statements);
  if (watch.End() && result.outcome == TransactionResult::Outcome::kFailed) {
    result.error = GivenUp(result.error);
  }
  Release(std::move(*connection));
  return result;
}

TransactionResult Pool::ExecuteEachInTransaction(absl::Span<const Statement* const> each,
                                                 absl::Span<absl::Status> results,
                                                 absl::Span<const Statement* const> then,
                                                 bool commit) {
  // Nothing is checked for refusal before this point, unlike in ExecuteTransaction, so a
  // connection is taken in any case.
  absl::StatusOr<std::unique_ptr<Connection>> connection = Acquire();
  if (!connection.ok()) {
    for (absl::Status& result : results) result = connection.status();
    return {TransactionResult::Outcome::kFailed, connection.status()};
  }
  StallWatch::Scope watch(stall_watch_.get(), (*connection)->socket());
  TransactionResult result = (*connection)->RunEachInTransaction(each, results, then, commit);
  if (watch.End() && result.outcome == TransactionResult::Outcome::kFailed) {
    result.error = GivenUp(result.error);
  }
  Release(std::move(*connection));
  return result;
}

absl::StatusOr<std::vector<std::vector<std::string>>> Pool::Query(const Statement& query) {
  absl::StatusOr<std::unique_ptr<Connection>> connection = Acquire();
  if (!connection.ok()) return connection.status();
  StallWatch::Scope watch(stall_watch_.get(), (*connection)->socket());
  absl::StatusOr<std::vector<std::vector<std::string>>> rows = (*connection)->Query(query);
  if (watch.End() && !rows.ok()) rows = GivenUp(rows.status());
  Release(std::move(*connection));
  return rows;
}

void Pool::CloseExpiredIdle() {
  std::vector<std::unique_ptr<Connection>> to_close;
  absl::MutexLock lock(&mu_);
  absl::Time now = options_.clock->Now();
  // The whole list is scanned because it is ordered by when connections came back, not by when
  // they were opened.
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (Expired(**it, now)) {
      to_close.push_back(std::move(*it));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
  // Several slots may have come free, so one signal could leave waiters asleep.
  if (!to_close.empty()) freed_.SignalAll();
}

void Pool::Warm(std::vector<std::string> texts) {
  absl::MutexLock lock(&mu_);
  // A finished thread stays joinable until Close joins it, which is what makes later calls do
  // nothing.
  if (closed_ || warmer_.joinable()) return;
  warmer_ = std::thread([this, texts = std::move(texts)] { WarmLoop(texts); });
}

void Pool::WarmLoop(const std::vector<std::string>& texts) {
  NameThisThread("db-warmer");
  while (true) {
    {
      absl::MutexLock lock(&mu_);
      // The idle limit is never above the open limit (see SetMaxIdleConns).
      if (closed_ || open_ >= max_idle_) return;
      ++open_;  // counted as being opened, as Take does
    }
    absl::StatusOr<std::unique_ptr<Connection>> connection = OpenNew();
    if (!connection.ok()) return;  // OpenNew gave the count back
    (*connection)->Prepare(texts);
    Release(std::move(*connection));
  }
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> to_close;
  std::thread warmer;
  {
    absl::MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    // Connections in use stay counted until Release: 5 open with 3 idle leaves 2.
    open_ -= static_cast<int64_t>(idle_.size());
    to_close = std::move(idle_);
    idle_.clear();
    freed_.SignalAll();
    closing_.SignalAll();
    // Taken out under the lock but joined after it, because the warming thread needs mu_ to
    // finish.
    warmer.swap(warmer_);
  }
  to_close.clear();
  sweeper_.join();
  // A connection it is opening is closed as it is given back: the pool is closed.
  if (warmer.joinable()) warmer.join();
}

void Pool::SweepLoop() {
  while (true) {
    {
      absl::MutexLock lock(&mu_);
      // A true return means the pool closed; otherwise the interval has passed and a sweep is due,
      // run after the lock is released.
      if (closing_.AwaitWithTimeout(&mu_, closed_, options_.sweep_interval)) return;
    }
    CloseExpiredIdle();
  }
}

}  // namespace monitor::storage
