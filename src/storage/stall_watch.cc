#include "storage/stall_watch.h"

#include <algorithm>

#include "common/thread_name.h"

namespace monitor::storage {
namespace {

// A watched statement that hears nothing is a network gone silent (packets dropped, no reset),
// not a slow statement: once it has waited a second, the system probes the connection every
// second (TCP keepalives), and the host of a database that is busy committing answers the probes.
// Without the watch, such a statement waits for TCP's retransmissions, whose back-off leaves it
// waiting seconds after the network heals, up to the connection's user timeout; given up, it may
// be sent again on a fresh connection where something else (a spool's positions) keeps it from
// being stored twice.

// A statement that has waited this long without hearing anything has the system probe its
// connection every second: the database's host answers a probe even while its backend is busy.
constexpr absl::Duration kProbeAfter = absl::Seconds(1);
constexpr Keepalive kProbing{.on = true, .idle_seconds = 1, .interval_seconds = 1};

}  // namespace

StallWatch::StallWatch(absl::Duration bound, absl::Duration period)
    : bound_(bound), period_(period), thread_([this] { Loop(); }) {}

StallWatch::~StallWatch() {
  {
    absl::MutexLock lock(&mu_);
    stopped_ = true;
  }
  stopping_.SignalAll();
  thread_.join();
}

StallWatch::Scope::Scope(StallWatch* watch, int socket)
    : watch_(socket >= 0 ? watch : nullptr), id_(watch_ != nullptr ? watch_->Begin(socket) : 0) {}

bool StallWatch::Scope::End() {
  if (watch_ != nullptr) {
    stalled_ = watch_->Finish(id_);
    watch_ = nullptr;
  }
  return stalled_;
}

uint64_t StallWatch::Begin(int socket) {
  absl::MutexLock lock(&mu_);
  const uint64_t id = next_id_++;
  Watched watched;
  watched.socket = socket;
  watched.since = MonotonicNow();
  watched_.emplace(id, watched);
  return id;
}

bool StallWatch::Finish(uint64_t id) {
  absl::MutexLock lock(&mu_);
  auto it = watched_.find(id);
  const Watched watched = it->second;
  watched_.erase(it);
  // Under the lock, so that the watching thread never touches a socket its owner has closed.
  if (watched.probing && !watched.stalled) SetKeepalive(watched.socket, watched.saved);
  return watched.stalled;
}

void StallWatch::Look(Watched& watched, MonotonicTime now) {
  if (watched.stalled) return;
  const absl::Duration busy = absl::FromChrono(now - watched.since);
  if (busy < kProbeAfter) return;
  const int64_t heard_ms = MillisecondsSinceHeard(watched.socket);
  if (heard_ms < 0) return;  // the system cannot tell
  if (!watched.probing) {
    if (!GetKeepalive(watched.socket, &watched.saved) || !SetKeepalive(watched.socket, kProbing)) {
      return;
    }
    watched.probing = true;
  }
  const absl::Duration silent = std::min(busy, absl::Milliseconds(heard_ms));
  if (silent < bound_) return;
  watched.stalled = true;
  ShutDownBoth(watched.socket);
}

void StallWatch::Loop() {
  NameThisThread("db-stall-watch");
  absl::MutexLock lock(&mu_);
  while (!stopping_.AwaitWithTimeout(&mu_, stopped_, period_)) {
    const MonotonicTime now = MonotonicNow();
    for (auto& [id, watched] : watched_) Look(watched, now);
  }
}

}  // namespace monitor::storage
