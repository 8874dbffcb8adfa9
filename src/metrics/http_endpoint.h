#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "metrics/registry.h"

namespace httplib {
class Server;
}

namespace monitor::metrics {

// Whether the server is ready: OK, or the reason it is not (the text /readyz answers).
using ReadinessCheck = std::function<absl::Status()>;

// The plain-HTTP endpoint for Prometheus and for health checks:
//   GET /metrics   every metric of `registry`, in the text format
//   GET /healthz   200 "ok" while the process runs
//   GET /readyz    200 "ok" when `ready` says so, else 503 with its reason
// Served by cpp-httplib on a small pool of its own threads.
// Thread-safe: the destructor stops serving and joins the threads.
class HttpEndpoint final {
 public:
  // Listens at `listen` ("host:port"; an empty host: every address; port 0: one the system
  // chooses) and serves. `registry` and `ready` must outlive the endpoint; `ready` is called
  // on the endpoint's threads.
  static absl::StatusOr<std::unique_ptr<HttpEndpoint>> Start(const std::string& listen,
                                                             Registry& registry,
                                                             ReadinessCheck ready);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  int port() const { return port_; }

 private:
  HttpEndpoint() = default;

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::atomic<bool> finished_{false};  // the serving loop has ended
  std::thread thread_;
};

}  // namespace monitor::metrics
