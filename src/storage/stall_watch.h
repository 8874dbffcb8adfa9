#pragma once

#include <cstdint>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/monotonic.h"
#include "storage/database_socket.h"

namespace monitor::storage {

// Gives up a database connection on which a statement has heard nothing from the database's host,
// not even a TCP acknowledgement, for `bound`: its socket is shut down, so that libpq fails at once
// and the statement's outcome is unknown. Where the system cannot tell what a connection heard
// (Windows, Unix sockets) nothing is given up. Thread-safe; owns its watching thread.
class StallWatch final {
 public:
  // Watches every `period` (real time).
  explicit StallWatch(absl::Duration bound, absl::Duration period = absl::Milliseconds(100));
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  absl::Duration bound() const { return bound_; }

  // Watches `socket` while it lives: the statements of one use of a connection. The socket must
  // stay open until it is destroyed.
  class Scope final {
   public:
    Scope(StallWatch* watch, int socket);  // null watch: watches nothing
    ~Scope() { End(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Stops watching (restoring the socket's keepalive settings unless it was given up); whether
    // the connection was given up.
    bool End();

   private:
    StallWatch* watch_;
    const uint64_t id_;
    bool stalled_ = false;
  };

 private:
  struct Watched {
    int socket = -1;
    MonotonicTime since;
    bool probing = false;  // keepalive set to every second; `saved` holds what it was
    Keepalive saved;
    bool stalled = false;
  };

  uint64_t Begin(int socket);
  bool Finish(uint64_t id);
  void Loop();
  void Look(Watched& watched, MonotonicTime now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const absl::Duration bound_;
  const absl::Duration period_;
  absl::Mutex mu_;
  MonotonicCondVar stopping_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  absl::flat_hash_map<uint64_t, Watched> watched_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace monitor::storage
