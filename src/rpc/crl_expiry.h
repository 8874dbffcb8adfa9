#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "common/monotonic.h"
#include "rpc/revocation_list.h"

namespace monitor::rpc {

// Says that the revocation list in use is past its next update: one Error line as soon as it is
// seen (at start, after a reload), then one a day for as long as it stays so. The list is still
// enforced meanwhile. Thread-safe. Owns its checking thread, which the destructor stops and joins.
class CrlExpiryLog final {
 public:
  using Current = std::function<std::shared_ptr<const RevocationList>()>;

  // `current` gives the list in use (null: none); `now` is the clock of validity.
  explicit CrlExpiryLog(Current current, std::function<absl::Time()> now = &absl::Now);
  ~CrlExpiryLog();
  CrlExpiryLog(const CrlExpiryLog&) = delete;
  CrlExpiryLog& operator=(const CrlExpiryLog&) = delete;

  // Checks now, then every `interval`. Call once.
  void Start(absl::Duration interval = absl::Hours(1));

  // One check: a line if the list is past its next update and none was logged for it in the last
  // day.
  void Check();

 private:
  const Current current_;
  const std::function<absl::Time()> now_;
  absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  MonotonicCondVar stop_;
  std::weak_ptr<const RevocationList> said_for_ ABSL_GUARDED_BY(mu_);  // compared, never used
  absl::Time said_at_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  std::thread thread_;
};

}  // namespace monitor::rpc
