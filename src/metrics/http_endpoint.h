#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "metrics/registry.h"
#include "metrics/socket.h"

namespace monitor::metrics {

// Whether the server is ready: OK, or the reason it is not (the text /readyz answers).
using ReadinessCheck = std::function<absl::Status()>;

// A page the endpoint serves besides its own: GET `path` answers 200 with `content_type` and
// what `answer` makes of the request's query (the text after "?", or empty). `answer` runs on the
// endpoint's thread.
struct HttpRoute {
  std::string path;
  std::string content_type;
  std::function<std::string(absl::string_view query)> answer;
};

// The limits that keep the endpoint answering whatever its clients do.
struct HttpLimits {
  // Connections held at once (each one descriptor). A connection beyond the cap takes the place
  // of the one that has waited longest for a whole request; when every connection is being
  // answered, it is refused.
  int max_connections = 64;
  // A request's line and headers must arrive whole within this time of the connection being
  // ready for it (opened, or the previous answer sent): a slow or idle client is closed.
  std::chrono::milliseconds read_timeout{5000};
  // An answer must be taken whole within this time.
  std::chrono::milliseconds write_timeout{5000};
  // The largest request line and headers; requests with a body are refused.
  size_t max_request_bytes = 8192;
  // Requests answered on one connection before it is closed.
  int max_requests_per_connection = 100;
};

// The plain-HTTP endpoint for Prometheus and for health checks:
//   GET /metrics   every metric of `registry`, in the text format
//   GET /healthz   200 "ok" while the process runs
//   GET /readyz    200 "ok" when `ready` says so, else 503 with its reason
//   GET <path>     each of `routes`
// One thread of its own serves every connection without blocking on any: a request is answered
// only once it has arrived whole, and answers are written as the client takes them, so a slow
// client delays only itself. Connections, sizes and times are bounded by HttpLimits.
// Thread-safe: the destructor stops serving and joins the thread.
class HttpEndpoint final {
 public:
  // Listens at `listen` ("host:port"; an empty host: every address; port 0: one the system
  // chooses) and serves. `registry` and `ready` must outlive the endpoint; `ready` is called
  // on the endpoint's thread.
  static absl::StatusOr<std::unique_ptr<HttpEndpoint>> Start(const std::string& listen,
                                                             Registry& registry,
                                                             ReadinessCheck ready,
                                                             HttpLimits limits = {},
                                                             std::vector<HttpRoute> routes = {});
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  int port() const { return port_; }

 private:
  HttpEndpoint(Registry& registry, ReadinessCheck ready, HttpLimits limits,
               std::vector<HttpRoute> routes)
      : registry_(registry),
        ready_(std::move(ready)),
        limits_(limits),
        routes_(std::move(routes)) {}

  // The serving loop, on thread_ until stop_.
  void Serve();

  Registry& registry_;
  const ReadinessCheck ready_;
  const HttpLimits limits_;
  const std::vector<HttpRoute> routes_;
  net::Socket listener_ = net::kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace monitor::metrics
