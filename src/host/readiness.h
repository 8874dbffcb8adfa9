#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/monotonic.h"

namespace monitor::host {

// Whether the server is ready for agents: it serves, and the database answered within the last
// `window`. A thread of its own pings the database every `interval`; the verdict is made at each
// ping and at each change of serving, and both /readyz (Check) and the gRPC health service
// (`on_change`) take that same verdict. The verdict's reason is one of two fixed texts, since
// anyone who reaches /readyz reads it; the database's own error (which names its host, port,
// database and user) goes to the log once each time the database stops answering.
// Thread-safe. The destructor stops and joins the pinging thread.
class Readiness final {
 public:
  using Ping = std::function<absl::Status()>;
  using OnChange = std::function<void(bool ready)>;

  // `ping` and `on_change` run on the pinging thread (and on_change also in SetServing's caller);
  // `on_change` is called once at Start and then at every change.
  Readiness(Ping ping, OnChange on_change, absl::Duration interval = absl::Seconds(1),
            absl::Duration window = absl::Seconds(5));
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Something besides the database that keeps the server from being ready while it returns
  // false (a spool whose files cannot be read): looked at with each ping, its verdict's reason
  // `reason`, a fixed text. Call before Start.
  void AddLocalCheck(std::function<bool()> ok, std::string reason);

  // Starts pinging; call once.
  void Start();

  // The server serves (true), or stops serving for good (false).
  void SetServing(bool serving);

  // OK when ready, else the reason: what /readyz answers.
  absl::Status Check() const;

 private:
  // Makes the verdict anew; returns whether it changed.
  bool Judge() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Report();

  const Ping ping_;
  const OnChange on_change_;
  const absl::Duration interval_;
  const absl::Duration window_;

  absl::Mutex report_mu_;  // keeps reports in order; taken before mu_
  mutable absl::Mutex mu_;
  bool serving_ ABSL_GUARDED_BY(mu_) = false;
  std::function<bool()> local_ok_;  // set before Start, read by the pinging thread only
  std::string local_reason_;
  bool local_failing_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  MonotonicCondVar stopping_;                                      // signalled when stopped_ is set
  std::optional<MonotonicTime> last_answer_ ABSL_GUARDED_BY(mu_);  // none: never answered
  absl::Status verdict_ ABSL_GUARDED_BY(mu_) = absl::UnavailableError("not serving");
  std::thread thread_;
};

}  // namespace monitor::host
