/*
 * Answers GET and HEAD over HTTP for metrics, health, readiness and the caller's own routes, with
 * one thread serving the listener and its connections. In Serve, bytes gather in a connection's
 * `in` until a whole request head is there; Parse turns the head into a Request, Answer builds the
 * reply in `out`, and the socket is then watched for writing until the reply is gone. The
 * connection list is local to that thread and needs no lock. Route handlers, the metrics rendering
 * and the readiness check run there too, so a slow one delays the other clients and the stop.
 */
#include "metrics/http_endpoint.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "common/thread_name.h"

namespace monitor::metrics {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr char kTextFormat[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kHeadEnd[] = "\r\n\r\n";
// How often the loop looks at the stop flag when nothing happens.
constexpr std::chrono::milliseconds kStopCheck{50};
// After the process ran out of descriptors, new connections wait this long in the backlog.
constexpr std::chrono::milliseconds kAcceptPause{100};

struct HostPort {
  std::string host;
  int port = -1;
};

// "host:port", "[v6 address]:port" or ":port"; port -1 when it is not a number in 0..65535.
HostPort Split(const std::string& listen) {
  HostPort out;
  // The last colon splits, since a v6 host has colons of its own: "[::1]:9090" gives "[::1]" and
  // "9090", and the brackets then come off to leave "::1".
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return out;
  out.host = listen.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  // An empty host, as in ":9090", listens on the IPv4 wildcard address.
  if (out.host.empty()) out.host = "0.0.0.0";
  const std::string_view port = std::string_view(listen).substr(colon + 1);
  int value = -1;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so the test of `end` is what refuses
  // "90x"; 70000 parses and fails on the range. A minus sign is accepted, so "-5" comes out as -5:
  // test the result for below zero, not for -1.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    value = -1;
  }
  out.port = value;
  return out;
}

// What the endpoint needs of a request: its line and the headers that decide the connection.
struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", or empty
  bool keep_alive = false;
  int refusal = 0;  // a status that refuses the request, or 0
};

// `head`: the request line and the headers, without the blank line that ends them.
Request Parse(absl::string_view head) {
  Request request;
  std::vector<absl::string_view> lines = absl::StrSplit(head, "\r\n");
  std::vector<absl::string_view> first = absl::StrSplit(lines[0], ' ');
  if (first.size() != 3 || first[0].empty() || first[1].empty() || first[1][0] != '/') {
    request.refusal = 400;
    return request;
  }
  if (first[2] != "HTTP/1.1" && first[2] != "HTTP/1.0") {
    // "HTTP/2.0" is a version not served here (505); "FTP/1.0" is no HTTP at all (400).
    request.refusal = absl::StartsWith(first[2], "HTTP/") ? 505 : 400;
    return request;
  }
  request.method = std::string(first[0]);
  const size_t mark = first[1].find('?');
  // Without a "?" `mark` is npos, and substr then takes the whole target. "/metrics?a=1" gives the
  // path "/metrics" and the query "a=1".
  request.path = std::string(first[1].substr(0, mark));
  if (mark != absl::string_view::npos) request.query = std::string(first[1].substr(mark + 1));
  // The version sets the default, open for 1.1 and closed for 1.0; a Connection header below can
  // override it either way.
  request.keep_alive = first[2] == "HTTP/1.1";
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == absl::string_view::npos || colon == 0) {
      request.refusal = 400;
      return request;
    }
    const absl::string_view name = lines[i].substr(0, colon);
    const std::string value =
        absl::AsciiStrToLower(absl::StripAsciiWhitespace(lines[i].substr(colon + 1)));
    if (absl::EqualsIgnoreCase(name, "Connection")) {
      if (absl::StrContains(value, "close")) request.keep_alive = false;
      if (absl::StrContains(value, "keep-alive")) request.keep_alive = true;
    } else if ((absl::EqualsIgnoreCase(name, "Content-Length") && value != "0") ||
               absl::EqualsIgnoreCase(name, "Transfer-Encoding")) {
      // The body is not read. A refusal makes answer_one close the connection, which keeps the
      // body's bytes from being parsed as the next request.
      request.refusal = 413;  // nothing here takes a body
    }
  }
  return request;
}

// Has a case for each status this endpoint sends; a new one needs its case here, or its status
// line reads "Error".
absl::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
  }
  return "Error";
}

// A whole HTTP/1.1 answer; the body is left out for HEAD.
std::string Answer(int status, absl::string_view content_type, absl::string_view body,
                   bool head_only, bool close) {
  // Content-Length is the size of the full body even for HEAD, as HTTP wants the headers to
  // describe what GET would return. That is why callers build the body for HEAD as well.
  std::string out =
      absl::StrCat("HTTP/1.1 ", status, " ", Reason(status), "\r\nContent-Type: ", content_type,
                   "\r\nContent-Length: ", body.size(), "\r\n");
  if (status == 405) out += "Allow: GET, HEAD\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  if (!head_only) absl::StrAppend(&out, body);
  return out;
}

// One client connection, owned by the serving loop.
struct Connection {
  net::Socket socket = net::kNoSocket;
  std::string in;   // bytes received and not yet answered
  std::string out;  // the answer being sent
  size_t sent = 0;  // bytes of `out` sent
  bool close_after = false;
  int answered = 0;
  SteadyTime since;  // began to wait for a request, or to send the answer
  bool open = true;

  bool Sending() const { return sent < out.size(); }
};

}  // namespace

absl::StatusOr<std::unique_ptr<HttpEndpoint>> HttpEndpoint::Start(const std::string& listen,
                                                                  Registry& registry,
                                                                  ReadinessCheck ready,
                                                                  HttpLimits limits,
                                                                  std::vector<HttpRoute> routes) {
  const HostPort at = Split(listen);
  if (at.port < 0) {
    return absl::InvalidArgumentError("metrics: listen tcp " + listen +
                                      ": expected host:port, with a port from 0 to 65535");
  }
  std::unique_ptr<HttpEndpoint> endpoint(
      new HttpEndpoint(registry, std::move(ready), limits, std::move(routes)));
  absl::StatusOr<net::Socket> listener = net::Listen(at.host, at.port, endpoint->port_);
  if (!listener.ok()) {
    return absl::UnavailableError("metrics: listen tcp " + listen + ": cannot listen there");
  }
  // The listener must be in place before the thread starts, since Serve watches it from its first
  // pass.
  endpoint->listener_ = *listener;
  // The thread holds a bare pointer to the endpoint, which stays valid because the destructor
  // joins the thread before the members go.
  endpoint->thread_ = std::thread([self = endpoint.get()] { self->Serve(); });
  return endpoint;
}

HttpEndpoint::~HttpEndpoint() {
  stop_ = true;
  // Serve sees the flag between passes, so an idle loop ends within about kStopCheck. The listener
  // is closed after the join because the loop uses it until then. The thread is not joinable when
  // Start failed to listen.
  if (thread_.joinable()) thread_.join();
  if (listener_ != net::kNoSocket) net::Close(listener_);
}

void HttpEndpoint::Serve() {
  NameThisThread("metrics-http");
  std::vector<Connection> connections;
  std::vector<net::Watch> watches;
  SteadyTime accept_paused_until;
  char buffer[4096];

  auto close = [](Connection& c) {
    if (c.open) net::Close(c.socket);
    c.open = false;
  };
  // Sends what the client takes now; closes or readies for the next request once all is sent.
  auto send = [&](Connection& c, SteadyTime now) {
    // The client may take only part: with 10000 bytes in `out` and 4000 taken, `sent` is 4000 and
    // the next call starts from there.
    const long sent = net::Send(c.socket, c.out.data() + c.sent, c.out.size() - c.sent);
    if (sent == net::kFailed) return close(c);
    if (sent > 0) c.sent += static_cast<size_t>(sent);
    if (c.Sending()) return;
    if (c.close_after) return close(c);
    c.out.clear();
    c.sent = 0;
    c.since = now;
  };
  // Answers the first request in `in` when it has arrived whole.
  auto answer_one = [&](Connection& c, SteadyTime now) {
    const size_t end = c.in.find(kHeadEnd);
    // The size counts the four bytes of the blank line. While the end has not arrived, everything
    // received counts, so a head that never ends is refused once it passes the limit and `in`
    // cannot grow without bound.
    const size_t head_size = end == std::string::npos ? c.in.size() : end + sizeof kHeadEnd - 1;
    if (head_size > limits_.max_request_bytes) {
      c.in.clear();
      c.out = Answer(431, "text/plain", "request too large\n", false, true);
      c.close_after = true;
    } else if (end == std::string::npos) {
      return false;
    } else {
      const Request request = Parse(absl::string_view(c.in).substr(0, end));
      // Only this request is removed; bytes behind it are the start of the next one and stay in
      // `in`.
      c.in.erase(0, end + sizeof kHeadEnd - 1);
      const bool head_only = request.method == "HEAD";
      // With a limit of 100 requests, the hundredth answer is the one that says "Connection:
      // close".
      c.close_after = !request.keep_alive || request.refusal != 0 ||
                      ++c.answered >= limits_.max_requests_per_connection;
      int status = 200;
      std::string content_type = "text/plain";
      std::string body;
      const auto route = std::find_if(routes_.begin(), routes_.end(), [&](const HttpRoute& route) {
        return route.path == request.path;
      });
      // The order matters: a refused request may have an empty path and method, so the refusal
      // comes first. An unknown path is 404 whatever the method, and 405 is left for known paths.
      // A route is tried before the built-in pages, so one registered as "/metrics" takes that
      // page's place.
      if (request.refusal != 0) {
        status = request.refusal;
      } else if (request.path != "/metrics" && request.path != "/healthz" &&
                 request.path != "/readyz" && route == routes_.end()) {
        status = 404;
      } else if (request.method != "GET" && !head_only) {
        status = 405;
      } else if (route != routes_.end()) {
        content_type = route->content_type;
        body = route->answer(request.query);
      } else if (request.path == "/metrics") {
        content_type = kTextFormat;
        body = registry_.Render();
      } else if (request.path == "/healthz") {
        body = "ok\n";
      } else {
        const absl::Status ready = ready_();
        status = ready.ok() ? 200 : 503;
        body = ready.ok() ? "ok\n" : std::string(ready.message()) + "\n";
      }
      c.out = Answer(status, content_type, body, head_only, c.close_after);
    }
    c.sent = 0;
    c.since = now;
    send(c, now);
    return true;
  };
  // Answers the requests in `in` as long as their answers go out at once.
  auto answer = [&](Connection& c, SteadyTime now) {
    // Stopping while an answer is still being sent keeps a client that sends many requests but
    // reads slowly from piling up answers.
    while (c.open && !c.Sending() && answer_one(c, now)) {
    }
  };

  while (!stop_) {
    SteadyTime now = std::chrono::steady_clock::now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kStopCheck);
    watches.clear();
    const bool accepting = now >= accept_paused_until;
    // The listener is watch 0, so connections[i] has watches[i + 1]. The loop that reads the
    // results relies on this, and nothing may be added to or erased from `connections` before it
    // ends.
    watches.push_back(net::Watch{listener_, accepting, false, false});
    for (Connection& c : connections) {
      // `since` does not move on a partial read or send, so each timeout covers the whole request
      // head or the whole answer; a client that trickles bytes gains no time.
      const SteadyTime deadline =
          c.since + (c.Sending() ? limits_.write_timeout : limits_.read_timeout);
      if (now >= deadline) {
        close(c);
      } else {
        // Rounded up: 0.4 ms left becomes 1 ms, where rounding down to zero would make the loop
        // spin until the deadline.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      }
      watches.push_back(net::Watch{c.socket, !c.Sending(), c.Sending(), false});
    }
    net::Wait(watches, wait);
    now = std::chrono::steady_clock::now();

    for (size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      if (!c.open || !watches[i + 1].ready) continue;
      if (c.Sending()) {
        send(c, now);
        // These bytes have already left the socket, so waiting for it to become readable might
        // never bring them up again.
        if (c.open && !c.Sending()) answer(c, now);  // a request sent behind the last one
        continue;
      }
      // One read of at most 4096 bytes per pass, so that a busy client leaves the others their
      // turn.
      const long got = net::Receive(c.socket, buffer, sizeof buffer);
      if (got == 0 || got == net::kFailed) {
        close(c);
      } else if (got > 0) {
        c.in.append(buffer, static_cast<size_t>(got));
        answer(c, now);
      }
    }

    if (watches[0].ready) {
      // The bound lets the loop get back to its open connections, and to the stop flag, even when
      // new clients keep arriving.
      for (int accepted = 0; accepted < 2 * limits_.max_connections; ++accepted) {
        bool out_of_descriptors = false;
        const net::Socket socket = net::Accept(listener_, out_of_descriptors);
        if (out_of_descriptors) accept_paused_until = now + kAcceptPause;
        if (socket == net::kNoSocket) break;
        // Connections closed in this pass stay in the vector until the erase below, so its size
        // would count too many.
        const int open = static_cast<int>(std::count_if(
            connections.begin(), connections.end(), [](const Connection& c) { return c.open; }));
        if (open >= limits_.max_connections) {
          // Make room by closing the connection that has waited longest for a whole request.
          Connection* oldest = nullptr;
          for (Connection& c : connections) {
            if (c.open && !c.Sending() && (oldest == nullptr || c.since < oldest->since)) {
              oldest = &c;
            }
          }
          // Every open connection is in the middle of an answer; none is cut off for a newcomer,
          // which is closed instead.
          if (oldest == nullptr) {
            net::Close(socket);
            continue;
          }
          close(*oldest);
        }
        Connection& added = connections.emplace_back();
        added.socket = socket;
        added.since = now;
      }
    }
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [](const Connection& c) { return !c.open; }),
                      connections.end());
  }
  for (Connection& c : connections) close(c);
}

}  // namespace monitor::metrics
