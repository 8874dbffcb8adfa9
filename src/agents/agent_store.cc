/*
 * Carries agents between the in-memory AgentTable and the database table monitor_agent. A round,
 * SyncOnce, first drains the pending agents in multi-row upserts, confirming each batch to the
 * table only after the database took it, and then, when a read is due and no write failed, pages
 * through the rows and merges them. The thread from Start repeats such rounds until it is told to
 * stop, and ends with one that ignores the write interval. The mutex guards only the two stop
 * flags, so no database call runs under it.
 */
#include "agents/agent_store.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "common/thread_name.h"
#include "logging/logging.h"
#include "storage/bound_values.h"

namespace monitor::agents {
namespace {

// Each row carries the counts since its last write, not totals, so they are added: 5 stored and 2
// sent make 7. On the right of SET, monitor_agent still means the old row, so the peer's CASE
// compares against the old last_seen although that column is assigned above it. PostgreSQL refuses
// to update one row twice in such a statement, hence each agent at most once.
constexpr absl::string_view kWriteStatement =
    "INSERT INTO monitor_agent (sys_no, subject, first_seen, last_seen, peer, "
    "reports_system_info, reports_alarm, reports_basis, reports_memory, reports_disk, "
    "reports_network) VALUES %s "
    "ON CONFLICT (sys_no, subject) DO UPDATE SET "
    "first_seen = LEAST(monitor_agent.first_seen, EXCLUDED.first_seen), "
    "last_seen = GREATEST(monitor_agent.last_seen, EXCLUDED.last_seen), "
    "peer = CASE WHEN EXCLUDED.last_seen >= monitor_agent.last_seen THEN EXCLUDED.peer "
    "ELSE monitor_agent.peer END, "
    "reports_system_info = monitor_agent.reports_system_info + EXCLUDED.reports_system_info, "
    "reports_alarm = monitor_agent.reports_alarm + EXCLUDED.reports_alarm, "
    "reports_basis = monitor_agent.reports_basis + EXCLUDED.reports_basis, "
    "reports_memory = monitor_agent.reports_memory + EXCLUDED.reports_memory, "
    "reports_disk = monitor_agent.reports_disk + EXCLUDED.reports_disk, "
    "reports_network = monitor_agent.reports_network + EXCLUDED.reports_network";
// Times travel as unix microseconds, exactly.
constexpr absl::string_view kWriteRow =
    "($%d, $%d, 'epoch'::timestamptz + $%d::bigint * interval '1 microsecond', "
    "'epoch'::timestamptz + $%d::bigint * interval '1 microsecond', $%d, "
    "$%d::bigint, $%d::bigint, $%d::bigint, $%d::bigint, $%d::bigint, $%d::bigint)";
// Eleven: system number, subject, two times and the peer, then a count for each kind. With the
// default 500 rows a statement binds 5500 values, under the 65535 that PostgreSQL's protocol
// allows.
constexpr size_t kValuesPerRow = 5 + kKinds;

// One page of rows, in key order: the first ($3 = 1), or those after the key ($1, $2).
constexpr char kReadStatement[] =
    "SELECT sys_no, subject, (extract(epoch FROM first_seen) * 1000000)::bigint, "
    "(extract(epoch FROM last_seen) * 1000000)::bigint, peer, reports_system_info, "
    "reports_alarm, reports_basis, reports_memory, reports_disk, reports_network "
    "FROM monitor_agent WHERE $3::bigint = 1 OR (sys_no, subject) > ($1::text, $2::text) "
    "ORDER BY sys_no, subject LIMIT $4::bigint";
// A read gives up (and forgets no agent) past this many rows: a table that an agent filled
// with bogus system numbers costs at most this much reading a minute.
constexpr size_t kMostRowsRead = 4 * AgentTable::kMaxAgents;

int64_t Micros(absl::Time time) { return absl::ToUnixMicros(time); }

}  // namespace

// Values are bound by position, so they must be added in the order of kWriteRow's placeholders,
// row by row.
storage::Statement WriteAgentsStatement(const std::vector<const PendingWrite*>& rows) {
  storage::BoundValues values;
  values.Reserve(rows.size() * kValuesPerRow);
  for (const PendingWrite* write : rows) {
    const Agent& row = write->row;
    values.AddText(row.sys_no);
    values.AddText(row.subject);
    values.AddInt64(row.first_seen);
    values.AddInt64(row.last_seen);
    values.AddText(row.peer);
    for (uint64_t count : row.reports) values.AddUint64(count);
  }
  return storage::Statement::Built(
      storage::BuildMultiRowStatement(kWriteStatement, kWriteRow, rows.size(), kValuesPerRow),
      std::move(values));
}

// One malformed row fails the whole page, so a caller never merges half of it.
absl::StatusOr<std::vector<AgentRow>> ReadAgents(storage::StatementRunner& runner,
                                                 const AgentRow* after, size_t limit) {
  storage::BoundValues values;
  values.AddText(after == nullptr ? absl::string_view() : absl::string_view(after->sys_no));
  values.AddText(after == nullptr ? absl::string_view() : absl::string_view(after->subject));
  // At 1 the flag alone selects the rows, and the two key texts bound before it have no say.
  values.AddInt64(after == nullptr ? 1 : 0);
  values.AddInt64(static_cast<int64_t>(limit));
  absl::StatusOr<std::vector<std::vector<std::string>>> rows =
      runner.Query(storage::Statement::Fixed(kReadStatement, std::move(values)));
  if (!rows.ok()) return rows.status();
  std::vector<AgentRow> out;
  out.reserve(rows->size());
  for (std::vector<std::string>& row : *rows) {
    // Checked before the row is indexed: the reads below go up to column 10.
    if (row.size() != kValuesPerRow) return absl::InternalError("monitor_agent: unexpected row");
    AgentRow& agent = out.emplace_back();
    agent.sys_no = std::move(row[0]);
    agent.subject = std::move(row[1]);
    agent.peer = std::move(row[4]);
    bool ok =
        absl::SimpleAtoi(row[2], &agent.first_seen) && absl::SimpleAtoi(row[3], &agent.last_seen);
    for (size_t k = 0; k < kKinds; ++k) ok = ok && absl::SimpleAtoi(row[5 + k], &agent.reports[k]);
    if (!ok) return absl::InternalError("monitor_agent: a row's numbers do not read");
  }
  return out;
}

AgentStore::AgentStore(AgentTable& table, storage::StatementRunner& runner,
                       AgentStoreOptions options)
    : table_(table), runner_(runner), options_(options) {}

// The thread makes its last write before it exits, so the join can take as long as that round
// does. A store that was never started has nothing to join.
AgentStore::~AgentStore() {
  {
    // The lock ends before the join: Run needs mu_ to see the flag and to set stopped_.
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

// To be called once, since assigning to a std::thread that is still joinable terminates the
// process.
void AgentStore::Start() {
  thread_ = std::thread([this] {
    NameThisThread("agents");
    Run();
  });
}

// Waiting releases mu_, which lets Run take it and finish. This does not join; the destructor
// does.
void AgentStore::Stop(absl::Duration wait) {
  absl::MutexLock lock(&mu_);
  stopping_ = true;
  mu_.AwaitWithTimeout(absl::Condition(&stopped_), wait);
}

absl::Status AgentStore::SyncOnce(bool all, bool read) {
  absl::Status first;
  const absl::Duration interval = all ? absl::ZeroDuration() : options_.write_interval;
  while (true) {
    // Taking leaves the records as they are. It is MarkWritten, after the statement succeeded,
    // that keeps a batch from coming back on the next pass.
    std::vector<PendingWrite> pending = table_.TakePending(interval, options_.rows_per_statement);
    if (pending.empty()) break;
    // Rows in one order on every server, so that two servers' statements lock them in the same
    // order and never wait on each other in a cycle.
    std::vector<const PendingWrite*> rows;
    rows.reserve(pending.size());
    for (const PendingWrite& write : pending) rows.push_back(&write);
    std::sort(rows.begin(), rows.end(), [](const PendingWrite* a, const PendingWrite* b) {
      return std::tie(a->row.sys_no, a->row.subject) < std::tie(b->row.sys_no, b->row.subject);
    });
    const storage::Statement statement = WriteAgentsStatement(rows);
    const storage::Statement* statements[] = {&statement};
    absl::Status result;
    runner_.ExecuteBatch(statements, absl::MakeSpan(&result, 1));
    // Nothing of this batch is marked, so its agents stay pending for a later round. Batches
    // already written stay marked.
    if (!result.ok()) {
      first = std::move(result);
      break;
    }
    for (const PendingWrite& write : pending) table_.MarkWritten(write);
    // A batch that is not full was the last: 1200 due agents go out as 500, 500 and 200. After
    // exactly 1000, a third, empty take ends the loop.
    if (pending.size() < options_.rows_per_statement) break;
  }
  const int64_t now = Micros(table_.clock().Now());
  // With read_at_ still 0 the first round reads, whatever `read` says.
  if (first.ok() && (read || now - read_at_ >= absl::ToInt64Microseconds(options_.read_interval))) {
    first = ReadAll();
    // Moved only on success, so a failed read is tried again at the next tick rather than after a
    // whole read interval.
    if (first.ok()) read_at_ = now;
  }
  return first;
}

absl::Status AgentStore::ReadAll() {
  const uint64_t read = table_.BeginRead();
  AgentRow last;
  bool begun = false;
  for (size_t rows_read = 0; rows_read < kMostRowsRead;) {
    absl::StatusOr<std::vector<AgentRow>> page =
        ReadAgents(runner_, begun ? &last : nullptr, options_.rows_per_read);
    // Left without EndRead: agents on the pages not reached would look deleted and be dropped.
    if (!page.ok()) return page.status();
    table_.Merge(read, *page);
    // A short page is the last one. When the row count is a multiple of the page size, the last
    // page is empty and ends the read just the same.
    if (page->size() < options_.rows_per_read) {
      table_.EndRead(read);
      return absl::OkStatus();
    }
    rows_read += page->size();
    // The key to go on from, moved out only after Merge has used the page. A full page has a last
    // row as long as rows_per_read is above 0.
    last = std::move(page->back());
    begun = true;
  }
  return absl::OkStatus();
}

// Logs only when the outcome differs from the previous round's, so a long outage gives one line at
// each end.
void AgentStore::Report(const absl::Status& status) {
  if (!status.ok() && !failing_) {
    logging::Error(
        "agents: monitor_agent cannot be read or written, the agents stay in memory "
        "and it is tried again every ",
        absl::FormatDuration(options_.tick), ": ", status.message());
  } else if (status.ok() && failing_) {
    logging::Info("agents: monitor_agent is read and written again");
  }
  failing_ = !status.ok();
}

void AgentStore::Run() {
  while (true) {
    Report(SyncOnce(false, false));
    absl::MutexLock lock(&mu_);
    // True as soon as stopping_ is set, so a stop does not sit out the tick; false after a full
    // tick, which starts another round.
    if (mu_.AwaitWithTimeout(absl::Condition(&stopping_), options_.tick)) break;
  }
  Report(SyncOnce(true, false));
  absl::MutexLock lock(&mu_);
  // Set even when the last write failed, so that Stop does not wait for a success that may not
  // come.
  stopped_ = true;
}

}  // namespace monitor::agents
