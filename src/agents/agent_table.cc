/*
 * Holds the agents in shards picked by a hash of their key, each with its own lock, while one
 * atomic count bounds them all together. A report raises an agent's counts and version and marks
 * it pending. The writer takes the difference between `reports` and `written` and confirms it with
 * MarkWritten. A read of the database stamps the records it meets with its number, and EndRead
 * drops those that should have been met and were not. The differences rely on `written` never
 * exceeding `reports`.
 */
#include "agents/agent_table.h"

#include <algorithm>
#include <utility>

#include "absl/hash/hash.h"

namespace monitor::agents {
namespace {

int64_t Micros(absl::Time time) { return absl::ToUnixMicros(time); }

}  // namespace

// The result points into `text` and lives no longer than it. Without a NUL, find gives npos and
// the whole text is kept.
absl::string_view CutText(absl::string_view text, size_t limit) {
  text = text.substr(0, text.find('\0'));
  if (text.size() <= limit) return text;
  // The text is longer than the limit here, so text[end] can be read. Stepping back over
  // continuation bytes leaves `end` at the start of the character that does not fit, which is left
  // out whole.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Both kinds of key hash through this one, so a lookup by views finds a stored key without
// building strings.
size_t AgentTable::KeyHash::operator()(const KeyView& key) const {
  return absl::Hash<std::pair<absl::string_view, absl::string_view>>()({key.sys_no, key.subject});
}

AgentTable::AgentTable(const Clock& clock)
    : clock_(clock), shards_(std::make_unique<Shard[]>(kShards)) {}

AgentTable::Shard& AgentTable::ShardOf(const KeyView& key) const {
  // The map takes the hash's low bits; the shard is chosen by its high ones, mixed.
  const uint64_t hash = KeyHash()(key) * uint64_t{0x9E3779B97F4A7C15};
  return shards_[(hash >> 32) % kShards];
}

// The record may move when its map grows, so the pointer holds only while the shard's lock is
// held.
AgentTable::Record* AgentTable::FindOrAdd(Shard& shard, const KeyView& key, bool& added) {
  added = false;
  if (auto it = shard.agents.find(key); it != shard.agents.end()) return &it->second;
  // A place is claimed in the count before the insert, because other shards add at the same time
  // under other locks. With one place left, two adders cannot both get it: the loser's exchange
  // fails, reloads the size and meets the bound.
  size_t size = size_.load(std::memory_order_relaxed);
  do {
    if (size >= kMaxAgents) return nullptr;
  } while (!size_.compare_exchange_weak(size, size + 1, std::memory_order_relaxed));
  added = true;
  return &shard.agents.try_emplace(Key{std::string(key.sys_no), std::string(key.subject)})
              .first->second;
}

Agent AgentTable::AgentOf(const Key& key, const Record& record) {
  return Agent{key.sys_no,        key.subject,      record.peer,
               record.first_seen, record.last_seen, record.reports};
}

void AgentTable::Seen(absl::string_view sys_no, absl::string_view subject, size_t kind,
                      absl::FunctionRef<std::string()> peer) {
  // Cut before hashing, as in Merge, so that a long name and its stored, shortened row are one
  // agent.
  const KeyView key{CutText(sys_no, kMaxTextBytes), CutText(subject, kMaxTextBytes)};
  Shard& shard = ShardOf(key);
  const int64_t now = Micros(clock_.Now());
  absl::MutexLock lock(&shard.mu);
  bool added = false;
  Record* record = FindOrAdd(shard, key, added);
  if (record == nullptr) {
    untracked_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (added) record->first_seen = now;
  // The clock is read before the lock, so a thread that waited may carry an earlier time than the
  // one already stored.
  record->last_seen = std::max(record->last_seen, now);
  if (kind < kKinds) ++record->reports[kind];
  // Lets MarkWritten tell that a report came after the row was taken.
  ++record->version;
  record->pending = true;
  // A new record's peer_read_at is 0, so its first report reads the address. The same goes for a
  // record that Merge added.
  if (now - record->peer_read_at >= absl::ToInt64Microseconds(kPeerRecheck)) {
    record->peer_read_at = now;
    std::string address = peer();
    if (address != record->peer) record->peer = std::move(address);
  }
}

// Shards are locked one after another, so the result is not the state at a single instant.
std::vector<Agent> AgentTable::Snapshot() const {
  std::vector<Agent> out;
  out.reserve(size());
  for (size_t i = 0; i < kShards; ++i) {
    absl::MutexLock lock(&shards_[i].mu);
    for (const auto& [key, record] : shards_[i].agents) out.push_back(AgentOf(key, record));
  }
  return out;
}

std::vector<PendingWrite> AgentTable::TakePending(absl::Duration interval, size_t limit) const {
  std::vector<PendingWrite> out;
  const int64_t due = Micros(clock_.Now()) - absl::ToInt64Microseconds(interval);
  for (size_t i = 0; i < kShards && out.size() < limit; ++i) {
    absl::MutexLock lock(&shards_[i].mu);
    for (const auto& [key, record] : shards_[i].agents) {
      if (out.size() >= limit) break;
      // A record never written has the lowest possible written_at and is due at once. With an
      // interval of a minute, one written 30 seconds ago is passed over.
      if (!record.pending || record.written_at > due) continue;
      PendingWrite& write = out.emplace_back();
      write.row = AgentOf(key, record);
      // Leaves the part the database lacks: 3 reports of which 2 are written give 1.
      for (size_t k = 0; k < kKinds; ++k) write.row.reports[k] -= record.written[k];
      write.version = record.version;
      write.new_in_db = !record.in_db;
    }
  }
  return out;
}

void AgentTable::MarkWritten(const PendingWrite& written) {
  const KeyView key{written.row.sys_no, written.row.subject};
  Shard& shard = ShardOf(key);
  const int64_t now = Micros(clock_.Now());
  absl::MutexLock lock(&shard.mu);
  auto it = shard.agents.find(key);
  if (it == shard.agents.end()) return;
  Record& record = it->second;
  // Adds what was taken, not the present counts, which may have grown during the write.
  for (size_t k = 0; k < kKinds; ++k) record.written[k] += written.row.reports[k];
  record.written_at = now;
  record.in_db = true;
  if (record.version == written.version) record.pending = false;
}

// Numbers start at 1, so a record no read has met, with `merged` at 0, matches none.
uint64_t AgentTable::BeginRead() { return reads_.fetch_add(1, std::memory_order_relaxed) + 1; }

void AgentTable::Merge(uint64_t read, const std::vector<AgentRow>& rows) {
  for (const AgentRow& row : rows) {
    const KeyView key{CutText(row.sys_no, kMaxTextBytes), CutText(row.subject, kMaxTextBytes)};
    Shard& shard = ShardOf(key);
    absl::MutexLock lock(&shard.mu);
    bool added = false;
    Record* record = FindOrAdd(shard, key, added);
    if (record == nullptr) continue;
    if (added) {
      // Needed before the minimum below, which would otherwise keep a new record's 0.
      record->first_seen = row.first_seen;
      record->last_seen = row.last_seen;
      record->peer = row.peer;
    }
    record->merged = read;
    record->first_seen = std::min(record->first_seen, row.first_seen);
    if (row.last_seen > record->last_seen) {
      record->last_seen = row.last_seen;
      record->peer = row.peer;
    }
    for (size_t k = 0; k < kKinds; ++k) {
      // Reports not yet written survive the row: with 5 counted, 3 written and a row that says 7,
      // 2 are unwritten, `written` becomes 7 and `reports` 9.
      const uint64_t unwritten = record->reports[k] - record->written[k];
      record->written[k] = row.reports[k];
      record->reports[k] = row.reports[k] + unwritten;
    }
    record->in_db = true;
  }
}

void AgentTable::EndRead(uint64_t read) {
  for (size_t i = 0; i < kShards; ++i) {
    Shard& shard = shards_[i];
    absl::MutexLock lock(&shard.mu);
    for (auto it = shard.agents.begin(); it != shard.agents.end();) {
      Record& record = it->second;
      // An agent that never reached the database cannot be missing from it, so it stays.
      if (!record.in_db || record.merged == read) {
        ++it;
        continue;
      }
      if (record.pending) {
        // Forgotten by an operator, yet it reported since: written again, whole.
        record.in_db = false;
        record.written = {};
        record.written_at = INT64_MIN;
        ++it;
        continue;
      }
      // The iterator moves on before its element goes, as erasing invalidates it.
      shard.agents.erase(it++);
      size_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

AgentTable::States AgentTable::Count(absl::Duration silent_after) const {
  States states;
  // An agent last seen exactly `silent_after` ago still counts as reporting.
  const int64_t since = Micros(clock_.Now()) - absl::ToInt64Microseconds(silent_after);
  for (size_t i = 0; i < kShards; ++i) {
    absl::MutexLock lock(&shards_[i].mu);
    for (const auto& [key, record] : shards_[i].agents) {
      (record.last_seen >= since ? states.reporting : states.silent) += 1;
    }
  }
  return states;
}

}  // namespace monitor::agents
