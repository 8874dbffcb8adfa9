#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "absl/types/span.h"
#include "common/clock.h"
#include "common/monotonic.h"
#include "storage/stall_watch.h"
#include "storage/statement.h"
#include "storage/statement_runner.h"

namespace monitor::storage {

class Connection;

// A snapshot of a pool's connections.
struct PoolStats {
  int64_t open = 0;     // in use, idle, or being opened
  int64_t idle = 0;     // kept for reuse
  int64_t waiting = 0;  // statements waiting for a connection at the open limit
};

struct PoolOptions {
  // Judges connection lifetimes.
  const Clock* clock = &Clock::Real();
  // How often the sweep looks for expired idle connections (real time).
  absl::Duration sweep_interval = absl::Minutes(1);
  // A use of a connection on which nothing has come back from the database's host for this long
  // gives the connection up (see StallWatch): its statements fail at once, their outcome unknown,
  // the error saying so. Zero: none is given up, a statement waits as TCP's timeouts let it.
  absl::Duration stall_timeout = absl::ZeroDuration();
};

// The server's PostgreSQL connection pool (libpq has none): connections opened on demand from the
// connection string (never shown in an error), kept idle between uses within the limits below. A
// statement that may have reached the database is never sent again by the pool. Thread-safe; the
// sweep and warming threads are the pool's, joined by Close.
class Pool final : public StatementRunner {
 public:
  static constexpr absl::Duration kDefaultLifetime = absl::Hours(1);

  // Neither connects nor examines `uri`.
  explicit Pool(std::string uri, PoolOptions options = PoolOptions());
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Most connections at once, in use or idle (<= 0: none); at the limit a statement waits,
  // without deadline, for a connection to come free.
  void SetMaxOpenConns(int64_t limit);
  // Most idle connections kept (<= 0: none); lowered to the open limit when above it.
  void SetMaxIdleConns(int64_t limit);
  // A connection opened longer ago than this is not used again (<= 0: no limit); a background
  // sweep closes expired idle connections.
  void SetConnMaxLifetime(absl::Duration lifetime);
  int64_t max_open_conns() const override;

  // Takes a connection (opening one if none is idle), pings it (see Connection::Ping), gives it
  // back.
  absl::Status Ping();

  // Runs one statement outside any transaction.
  absl::Status Execute(const Statement& statement);

  // Every statement below: a connection found closed by the server while idle is replaced
  // without the statement reaching it (up to two attempts on an idle or new connection, then one
  // on a new one); any other failure is returned at once. A connection whose server takes no
  // writes (see Connection::usable) is closed when given back, so that the next statement opens
  // one that a multi-host string with target_session_attrs=read-write leads to the primary. With
  // a stall timeout, a use whose database host has gone silent is given up (see StallWatch) and
  // fails as a lost connection does.

  // Runs `statements` in order on one connection, each on its own outside any transaction (see
  // Connection::Run); results[i] receives the outcome of statements[i]. Takes no connection when
  // every statement is refused before sending.
  void ExecuteBatch(absl::Span<const Statement* const> statements,
                    absl::Span<absl::Status> results) override;
  TransactionResult ExecuteTransaction(absl::Span<const Statement* const> statements) override;
  TransactionResult ExecuteEachInTransaction(absl::Span<const Statement* const> each,
                                             absl::Span<absl::Status> results,
                                             absl::Span<const Statement* const> then,
                                             bool commit) override;
  absl::StatusOr<std::vector<std::vector<std::string>>> Query(const Statement& query) override;

  // Opens connections in the background, one at a time, until the pool holds as many as its
  // idle limit (in use or idle), prepares `texts` on each (see Connection::Prepare), and keeps
  // them idle; stops at the first that fails to open. Without it a burst of statements on a
  // fresh pool opens its connections all at once, and each connection's first statements load
  // what the database needs to know of their tables, just when the statements want the
  // processor; a server calls it once its database answered, with the texts its writers use.
  // Later calls do nothing.
  void Warm(std::vector<std::string> texts = {});

  // Closes the idle connections, stops the sweep and any warming, and refuses every later
  // statement; connections in use are closed when given back. Idempotent.
  void Close();

  // Closes idle connections past their lifetime: what the periodic sweep runs.
  void CloseExpiredIdle();

  PoolStats Stats() const;

 private:
  // What Take decided: a connection to use, or the right to open one.
  struct Taken {
    std::unique_ptr<Connection> connection;  // null: open a new one
    bool reused = false;
  };
  enum class Strategy { kIdleOrNew, kNew };

  absl::StatusOr<std::unique_ptr<Connection>> Acquire();
  // `error` of a use of a connection that the stall watch gave up, saying so.
  absl::Status GivenUp(const absl::Status& error) const;
  absl::StatusOr<Taken> Take(Strategy strategy);
  absl::StatusOr<std::unique_ptr<Connection>> OpenNew();
  void Release(std::unique_ptr<Connection> connection);
  void Discard(std::unique_ptr<Connection> connection);

  bool Expired(const Connection& connection, absl::Time now) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Moves idle connections above the idle limit into `out`.
  void TrimIdle(std::vector<std::unique_ptr<Connection>>* out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void SweepLoop();
  void WarmLoop(const std::vector<std::string>& texts);

  const std::string uri_;
  const PoolOptions options_;

  mutable absl::Mutex mu_;
  absl::CondVar freed_;       // a connection was given back or closed, or the pool closed
  MonotonicCondVar closing_;  // the pool closed (wakes the sweep)
  std::vector<std::unique_ptr<Connection>> idle_ ABSL_GUARDED_BY(mu_);
  int64_t open_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t waiting_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t max_open_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t max_idle_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Duration lifetime_ ABSL_GUARDED_BY(mu_) = kDefaultLifetime;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;

  const std::unique_ptr<StallWatch> stall_watch_;  // null: stall_timeout is zero
  std::thread sweeper_;
  // Started by the first Warm, joined by Close.
  std::thread warmer_ ABSL_GUARDED_BY(mu_);
};

}  // namespace monitor::storage
