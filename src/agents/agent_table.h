#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/clock.h"

namespace monitor::agents {

// Kinds of report, in the order of the intake's Report alternatives.
inline constexpr size_t kKinds = 6;
using ReportCounts = std::array<uint64_t, kKinds>;

// One agent as the server knows it: a system number with the subject of the client certificate it
// reported with. Times are unix microseconds, the precision the database keeps.
struct Agent {
  std::string sys_no;
  std::string subject;
  std::string peer;  // the address its last report came from, as gRPC names it ("ipv4:1.2.3.4:5")
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  ReportCounts reports{};  // reports by kind, every server's together as far as this one knows
};

// An agent's row as the database holds it (see AgentTable::Merge).
using AgentRow = Agent;

// What an agent needs written: the row with the reports not yet counted in the database.
struct PendingWrite {
  Agent row;               // reports: the counts to add to the database's
  uint64_t version = 0;    // the record's version when taken (see MarkWritten)
  bool new_in_db = false;  // not in the database as far as this server knows
};

// Every agent that reported to this server or is in the table monitor_agent, in memory.
//
// Bounded: at most kMaxAgents agents, each system number and subject cut by CutText to
// kMaxTextBytes, so that an agent with a valid certificate that sends a new system number
// with every report holds at most some 40 MiB; once full, reports of agents not yet known are
// counted (untracked()) and their agents left out, and agents already known are kept.
//
// Seen is the report path: a lookup and a few stores under the lock of one of kShards shards,
// never I/O and never a wait on anything but that lock, which other methods hold only to copy or
// update the records of one shard. Thread-safe.
class AgentTable final {
 public:
  static constexpr size_t kMaxAgents = 50'000;
  static constexpr size_t kMaxTextBytes = 256;
  // How often an agent's peer address is read again while it reports (reading it costs an
  // allocation, and it changes only when the agent connects anew).
  static constexpr absl::Duration kPeerRecheck = absl::Seconds(10);

  explicit AgentTable(const Clock& clock = Clock::Real());
  AgentTable(const AgentTable&) = delete;
  AgentTable& operator=(const AgentTable&) = delete;

  // A report of kind `kind` (< kKinds) from `sys_no` over a certificate with `subject`, accepted
  // now. `peer` gives the call's peer address; it is called when the agent is new and every
  // kPeerRecheck after, on the caller's thread, under the shard's lock.
  void Seen(absl::string_view sys_no, absl::string_view subject, size_t kind,
            absl::FunctionRef<std::string()> peer);

  // Every agent, in no particular order.
  std::vector<Agent> Snapshot() const;

  // Agents that reported since they were last written and whose last write is `interval` or more
  // ago (or never was), at most `limit` of them.
  std::vector<PendingWrite> TakePending(absl::Duration interval, size_t limit) const;
  // `written` reached the database now: its counts are the database's, and the record is no
  // longer pending unless it reported again since it was taken.
  void MarkWritten(const PendingWrite& written);

  // Reading the database's rows back, in pages: BeginRead, Merge for each page, EndRead once every
  // row of monitor_agent was merged. Agents unknown here are added (up to the bound), and each
  // known agent takes the row's counts plus what it has not written yet, and the row's last
  // report when it is later than its own (another server's). At EndRead, an agent that was in the
  // database, is no longer (an operator forgot it) and has not reported since is dropped. One
  // read at a time.
  uint64_t BeginRead();
  void Merge(uint64_t read, const std::vector<AgentRow>& rows);
  void EndRead(uint64_t read);

  // Agents whose last report is no older than `silent_after`, and the others.
  struct States {
    size_t reporting = 0;
    size_t silent = 0;
  };
  States Count(absl::Duration silent_after) const;

  size_t size() const { return size_.load(std::memory_order_relaxed); }
  // Reports of agents left out because the table was full.
  uint64_t untracked() const { return untracked_.load(std::memory_order_relaxed); }
  const Clock& clock() const { return clock_; }

 private:
  static constexpr size_t kShards = 64;

  // An agent's record; its system number and subject are its key.
  struct Record {
    std::string peer;
    int64_t first_seen = 0;
    int64_t last_seen = 0;
    ReportCounts reports{};
    ReportCounts written{};  // the part of reports that the database holds
    int64_t written_at = INT64_MIN;
    int64_t peer_read_at = 0;  // never: the epoch is long before any report
    uint64_t version = 0;      // goes up with every report
    bool pending = false;      // reported since last written
    bool in_db = false;        // written to or read from the database
    uint64_t merged = 0;       // the last read whose rows named it
  };
  struct Key {
    std::string sys_no;
    std::string subject;
  };
  struct KeyView {
    absl::string_view sys_no;
    absl::string_view subject;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const KeyView& key) const;
    size_t operator()(const Key& key) const { return (*this)(KeyView{key.sys_no, key.subject}); }
  };
  struct KeyEq {
    using is_transparent = void;
    static KeyView View(const Key& key) { return {key.sys_no, key.subject}; }
    static KeyView View(const KeyView& key) { return key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return View(a).sys_no == View(b).sys_no && View(a).subject == View(b).subject;
    }
  };
  static Agent AgentOf(const Key& key, const Record& record);

  // A cache line or more each, so that the call threads' shards never share one.
  struct alignas(64) Shard {
    mutable absl::Mutex mu;
    absl::flat_hash_map<Key, Record, KeyHash, KeyEq> agents ABSL_GUARDED_BY(mu);
  };

  Shard& ShardOf(const KeyView& key) const;
  // The record of `key` in `shard`, made when there is none (`added` set then); null when there
  // is none and the table is full.
  Record* FindOrAdd(Shard& shard, const KeyView& key, bool& added)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(shard.mu);

  const Clock& clock_;
  const std::unique_ptr<Shard[]> shards_;
  std::atomic<size_t> size_{0};
  std::atomic<uint64_t> untracked_{0};
  std::atomic<uint64_t> reads_{0};
};

// `text` cut before its first NUL (which no text column takes), and to at most `limit` bytes, on a
// UTF-8 character boundary.
absl::string_view CutText(absl::string_view text, size_t limit);

}  // namespace monitor::agents
