#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "agents/agent_table.h"
#include "storage/statement.h"
#include "storage/statement_runner.h"

namespace monitor::agents {

struct AgentStoreOptions {
  // An agent's row is written at most this often while it reports.
  absl::Duration write_interval = absl::Minutes(1);
  // How often the rows are read back: the agents of the other servers behind the same balancer,
  // and those an operator forgot.
  absl::Duration read_interval = absl::Minutes(1);
  // How often the store looks for rows to write.
  absl::Duration tick = absl::Seconds(5);
  // Rows one statement writes, and one query reads.
  size_t rows_per_statement = 500;
  size_t rows_per_read = 1000;
};

// The statement that writes `rows` (at most AgentStoreOptions::rows_per_statement, each agent
// once): new agents inserted, known ones updated, their counts added to the database's, the
// earlier first and the later last report kept. Borrows the rows' texts.
storage::Statement WriteAgentsStatement(const std::vector<const PendingWrite*>& rows);
// At most `limit` rows of monitor_agent in the order of their keys (system number, subject): the
// first ones, or those after `after`'s key.
absl::StatusOr<std::vector<AgentRow>> ReadAgents(storage::StatementRunner& runner,
                                                 const AgentRow* after, size_t limit);

// Keeps an AgentTable and the table monitor_agent in step, on a thread of its own: reads the rows
// at start and every read interval, and writes the agents that reported, each at most once a
// write interval, in few statements. A database that is down or refuses is logged (one Error
// line when it begins, one Info line when it ends) and tried again at the next tick; meanwhile
// the agents stay in memory, within the table's bound, and the reports' path never waits for it.
// Thread-safe; the destructor stops the thread and joins it.
class AgentStore final {
 public:
  // `table` and `runner` must outlive the store.
  AgentStore(AgentTable& table, storage::StatementRunner& runner, AgentStoreOptions options = {});
  ~AgentStore();
  AgentStore(const AgentStore&) = delete;
  AgentStore& operator=(const AgentStore&) = delete;

  // Starts the thread, which reads the rows first.
  void Start();

  // Writes every agent that reported since its last write, whatever the interval, and stops the
  // thread; waits at most `wait` for that write. For the end of the process.
  void Stop(absl::Duration wait);

  // One round of the thread's work, on the caller's thread: writes what is due (everything that
  // is pending with `all`), then reads the rows when they are due or `read`. Returns the first
  // failure. For tests, and for the thread itself.
  absl::Status SyncOnce(bool all, bool read);

 private:
  void Run();
  // Reads every row, a page at a time, into the table.
  absl::Status ReadAll();
  // Logs the start and the end of a run of failures.
  void Report(const absl::Status& status);

  AgentTable& table_;
  storage::StatementRunner& runner_;
  const AgentStoreOptions options_;
  int64_t read_at_ = 0;   // unix micros of the last read (0: none); the store's thread only
  bool failing_ = false;  // the store's thread only

  absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;  // the thread has done its last write
  std::thread thread_;
};

}  // namespace monitor::agents
