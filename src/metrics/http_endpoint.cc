#include "metrics/http_endpoint.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "httplib.h"

namespace monitor::metrics {
namespace {

constexpr char kTextFormat[] = "text/plain; version=0.0.4; charset=utf-8";
// Scrapes and probes are few: two threads answer them.
constexpr size_t kThreads = 2;

struct HostPort {
  std::string host;
  int port = -1;
};

// "host:port", "[v6 address]:port" or ":port"; port -1 when it is not a number in 0..65535.
HostPort Split(const std::string& listen) {
  HostPort out;
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return out;
  out.host = listen.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) out.host = "0.0.0.0";
  const std::string_view port = std::string_view(listen).substr(colon + 1);
  int value = -1;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    value = -1;
  }
  out.port = value;
  return out;
}

}  // namespace

absl::StatusOr<std::unique_ptr<HttpEndpoint>> HttpEndpoint::Start(const std::string& listen,
                                                                  Registry& registry,
                                                                  ReadinessCheck ready) {
  const HostPort at = Split(listen);
  if (at.port < 0) {
    return absl::InvalidArgumentError("metrics: listen tcp " + listen +
                                      ": expected host:port, with a port from 0 to 65535");
  }
  std::unique_ptr<HttpEndpoint> endpoint(new HttpEndpoint);
  endpoint->server_ = std::make_unique<httplib::Server>();
  httplib::Server& server = *endpoint->server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let a second server
  // share a port that is in use without a word.
  server.set_socket_options([](socket_t socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
  server.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& response) {
    response.set_content(registry.Render(), kTextFormat);
  });
  server.Get("/healthz", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok\n", "text/plain");
  });
  server.Get("/readyz",
             [ready = std::move(ready)](const httplib::Request&, httplib::Response& response) {
               const absl::Status status = ready();
               if (status.ok()) {
                 response.set_content("ok\n", "text/plain");
                 return;
               }
               response.status = 503;
               response.set_content(std::string(status.message()) + "\n", "text/plain");
             });
  endpoint->port_ = at.port == 0 ? server.bind_to_any_port(at.host) : at.port;
  if (endpoint->port_ <= 0 || (at.port != 0 && !server.bind_to_port(at.host, at.port))) {
    return absl::UnavailableError("metrics: listen tcp " + listen + ": cannot listen there");
  }
  HttpEndpoint* self = endpoint.get();
  endpoint->thread_ = std::thread([self] {
    self->server_->listen_after_bind();
    self->finished_ = true;
  });
  return endpoint;
}

HttpEndpoint::~HttpEndpoint() {
  if (thread_.joinable()) {
    // stop() does nothing to a server that has not begun its loop yet: wait for the loop.
    while (!server_->is_running() && !finished_) std::this_thread::yield();
    server_->stop();
    thread_.join();
  }
}

}  // namespace monitor::metrics
