/*
 * Runs HttpEndpoint over real loopback connections. Each test declares its Registry first, starts
 * an endpoint on port 0 so that the system picks a free port, and reads the port back from port()
 * before connecting. Whole requests go through Get and an HTTP client library; RawClient sends
 * fragments, malformed input and silence, which such a client would not produce. Anything the
 * endpoint refers to, such as the registry or a readiness flag, is declared before it and so is
 * destroyed only after its thread has been joined.
 */
#include "metrics/http_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"

namespace monitor::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A status of -1 stands for no HTTP answer at all, so a test can expect silence with the same
// comparison it uses for a status code.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

// Gives up after ten seconds: far sooner than a stalled endpoint would answer, and far later than
// a busy machine needs (a connection that meets a full accept queue is retried by the kernel only
// after a second).
Answer Get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(10));
  httplib::Result result = client.Get(path);
  // The result is empty only when the exchange itself failed, as on a refused connection or a
  // timeout; a 404 or 503 is still a result and keeps its own status.
  if (!result) return Answer{-1, "no answer", ""};
  return Answer{result->status, result->body, result->get_header_value("Content-Type")};
}

TEST(HttpEndpointTest, ServesMetricsHealthAndReadiness) {
  Registry registry;
  registry.GetCounter("served_total", "Served.").Increment(7);
  // Atomic because the endpoint's thread reads it in the readiness check while the test's thread
  // changes it.
  std::atomic<bool> ready{false};
  absl::StatusOr<std::unique_ptr<HttpEndpoint>> endpoint =
      HttpEndpoint::Start("127.0.0.1:0", registry, [&ready] {
        return ready ? absl::OkStatus() : absl::UnavailableError("database unreachable");
      });
  ASSERT_TRUE(endpoint.ok()) << endpoint.status();
  const int port = (*endpoint)->port();

  const Answer metrics = Get(port, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  // The newlines on both sides pin a whole sample line, so the HELP and TYPE lines that also carry
  // the name cannot satisfy the match.
  EXPECT_THAT(metrics.body, HasSubstr("\nserved_total 7\n"));
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");

  EXPECT_EQ(Get(port, "/healthz").status, 200);
  const Answer not_ready = Get(port, "/readyz");
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_EQ(not_ready.body, "database unreachable\n");
  // The endpoint keeps running across this change, so a readiness result remembered from the
  // earlier request would fail the next check.
  ready = true;
  EXPECT_EQ(Get(port, "/readyz").status, 200);
  EXPECT_EQ(Get(port, "/other").status, 404);

  // Destroys the endpoint inside the StatusOr and waits for its thread to end; the port was copied
  // out earlier because it can no longer be asked for.
  endpoint->reset();
  EXPECT_EQ(Get(port, "/healthz").status, -1);  // stopped: nothing listens
}

// Pages added by the endpoint's owner are served with their type and the request's query; the
// endpoint's own paths and the refusals stay.
TEST(HttpEndpointTest, ServesTheRoutesItIsGiven) {
  Registry registry;
  // The second route echoes its query, which lets the cases see exactly what was passed:
  // "/agents?state=silent" must hand over "state=silent" without the question mark, and plain
  // "/agents" an empty query.
  std::vector<HttpRoute> routes = {
      {"/", "text/html; charset=utf-8", [](absl::string_view) { return std::string("<p>page"); }},
      {"/agents", "application/json",
       [](absl::string_view query) { return "{\"query\":\"" + std::string(query) + "\"}"; }},
  };
  absl::StatusOr<std::unique_ptr<HttpEndpoint>> endpoint = HttpEndpoint::Start(
      "127.0.0.1:0", registry, [] { return absl::OkStatus(); }, HttpLimits(), std::move(routes));
  ASSERT_TRUE(endpoint.ok()) << endpoint.status();
  const int port = (*endpoint)->port();
  // The last case shows that routes match the whole path: neither "/agents" as a prefix nor the
  // "/" route picks up "/agents/x".
  const struct {
    std::string path;
    int status;
    std::string body;
    std::string content_type;
  } kCases[] = {
      {"/", 200, "<p>page", "text/html; charset=utf-8"},
      {"/agents", 200, "{\"query\":\"\"}", "application/json"},
      {"/agents?state=silent", 200, "{\"query\":\"state=silent\"}", "application/json"},
      {"/healthz", 200, "ok\n", "text/plain"},
      {"/agents/x", 404, "", "text/plain"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const Answer answer = Get(port, c.path);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.content_type, c.content_type);
  }
}

TEST(HttpEndpointTest, RefusesAddressesItCannotListenAt) {
  Registry registry;
  auto ready = [] { return absl::OkStatus(); };
  absl::StatusOr<std::unique_ptr<HttpEndpoint>> taken =
      HttpEndpoint::Start("127.0.0.1:0", registry, ready);
  ASSERT_TRUE(taken.ok());
  // The first endpoint stays alive to the end of the test, which keeps this port occupied while
  // the cases try to listen on it.
  const std::string busy = "127.0.0.1:" + std::to_string((*taken)->port());
  // The first three fail on their text: no colon, a port that is not a number, and a port above
  // 65535. The other two are well formed but cannot be bound: one port is in use, and one address
  // comes from a block reserved for documentation, which no local interface should have.
  const struct {
    std::string listen;
    std::string error;
  } cases[] = {
      {"9100", "metrics: listen tcp 9100: expected host:port"},
      {"127.0.0.1:http", "metrics: listen tcp 127.0.0.1:http: expected host:port"},
      {"127.0.0.1:70000", "metrics: listen tcp 127.0.0.1:70000: expected host:port"},
      {busy, "metrics: listen tcp " + busy + ": cannot listen there"},
      {"192.0.2.1:0", "metrics: listen tcp 192.0.2.1:0: cannot listen there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    absl::StatusOr<std::unique_ptr<HttpEndpoint>> endpoint =
        HttpEndpoint::Start(c.listen, registry, ready);
    ASSERT_FALSE(endpoint.ok());
    EXPECT_THAT(std::string(endpoint.status().message()), StartsWith(c.error));
  }
}

// A client socket on loopback that sends and reads raw bytes; closed with the object.
class RawClient {
 public:
  // A failed connect is only recorded in connected_, since gtest's fatal assertions need a
  // function returning void and cannot be used in a constructor; tests check connected() before
  // going on.
  explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(fd_); }
  // The object owns its descriptor, and a copy would close the same number a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // A partial send counts as a failure. The fatal assertion returns from this method only, so the
  // calling test carries on after it.
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the server sends until it closes the connection.
  std::string ReadToEnd() {
    std::string out;
    char buffer[4096];
    // Signed, because recv gives -1 on an error and 0 once the peer has closed; both end the loop,
    // and whatever arrived before is returned.
    ssize_t got;
    while ((got = recv(fd_, buffer, sizeof buffer, 0)) > 0) out.append(buffer, got);
    return out;
  }

 private:
  const int fd_;
  bool connected_ = false;
};

// Counts for the whole process, so both ends of a loopback connection are included. The directory
// iterator's own descriptor is counted too, but in every call, so it cancels out when two counts
// are subtracted.
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Slow clients that never finish their request and idle connections, many more than the cap,
// held far longer than any answer takes: /readyz still answers every time, and the endpoint
// holds no more descriptors than its cap.
TEST(HttpEndpointTest, SlowAndIdleClientsDoNotStallReadiness) {
  Registry registry;
  HttpLimits limits;
  limits.max_connections = 32;
  // Far longer than the test runs, so no connection is freed by timing out and only the cap can
  // make room.
  limits.read_timeout = std::chrono::minutes(10);
  absl::StatusOr<std::unique_ptr<HttpEndpoint>> endpoint = HttpEndpoint::Start(
      "127.0.0.1:0", registry, [] { return absl::OkStatus(); }, limits);
  ASSERT_TRUE(endpoint.ok()) << endpoint.status();
  const int port = (*endpoint)->port();
  // Taken after Start, so the listening socket belongs to the baseline and not to the growth.
  const int before = OpenDescriptors();

  // Together 464 connections against a cap of 32, so the final difference may be at most 464 + 32
  // = 496.
  constexpr int kSlow = 64;
  constexpr int kIdle = 400;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kSlow + kIdle; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    // The kernel completes the handshake by itself, so this holds even for a connection the
    // endpoint has not accepted yet or later drops.
    ASSERT_TRUE(clients.back()->connected());
    // A slow client: the first bytes of a request whose end never comes.
    if (i < kSlow) clients.back()->Send("GET /metrics HTTP/1.1\r\nHost: x");
  }
  // Every round opens a new connection while the earlier clients still hold theirs, so each has to
  // win a place among them.
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    const Answer ready = Get(port, "/readyz");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "ok\n");
  }
  // The test's own client ends, plus at most the cap on the endpoint's side.
  EXPECT_LE(OpenDescriptors() - before, kSlow + kIdle + limits.max_connections);
}

TEST(HttpEndpointTest, AnswersWholeRequestsAndRefusesWhatIsNotOne) {
  Registry registry;
  HttpLimits limits;
  limits.max_requests_per_connection = 2;
  // Short, because the two timeout cases have to wait it out before the endpoint closes the
  // connection.
  limits.read_timeout = std::chrono::milliseconds(200);
  absl::StatusOr<std::unique_ptr<HttpEndpoint>> endpoint = HttpEndpoint::Start(
      "127.0.0.1:0", registry, [] { return absl::OkStatus(); }, limits);
  ASSERT_TRUE(endpoint.ok()) << endpoint.status();
  // One byte over the limit even before "GET /" is put in front; no line end follows, so the
  // refusal must come from the size alone.
  const std::string big(limits.max_request_bytes + 1, 'a');
  // In the first case three pieces form one request and the fourth carries two more; with a limit
  // of two per connection, the third request gets no answer. The 405 case shows that a refused
  // method leaves the connection usable, as the next request on it still gets its 404.
  const struct {
    std::string name;
    std::vector<std::string> pieces;   // sent one after another
    std::vector<std::string> answers;  // status lines in order, then the connection closes
  } cases[] = {
      {"in pieces, then the keep-alive limit",
       {"GET /healthz HT", "TP/1.1\r\nHost: x\r", "\n\r\n",
        "GET /readyz HTTP/1.1\r\n\r\nGET /healthz HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
      {"HTTP/1.0 closes", {"GET /healthz HTTP/1.0\r\n\r\n"}, {"HTTP/1.1 200 OK"}},
      {"asked to close",
       {"GET /readyz HTTP/1.1\r\nConnection: close\r\n\r\n"},
       {"HTTP/1.1 200 OK"}},
      {"a body", {"GET /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"}, {"HTTP/1.1 413 "}},
      {"too large", {"GET /" + big}, {"HTTP/1.1 431 "}},
      {"not HTTP", {"hello there\r\n\r\n"}, {"HTTP/1.1 400 "}},
      {"another method",
       {"POST /metrics HTTP/1.1\r\n\r\n", "GET /x HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 405 ", "HTTP/1.1 404 "}},
      {"idle beyond the read timeout", {}, {}},
      {"half a request beyond the read timeout", {"GET /metrics HTTP/1.1\r\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client((*endpoint)->port());
    ASSERT_TRUE(client.connected());
    for (const std::string& piece : c.pieces) client.Send(piece);
    // Returns only when the endpoint closes the connection, so every case must end in a close, by
    // the request limit, by request, by refusal or by the read timeout.
    const std::string got = client.ReadToEnd();
    std::vector<std::string> statuses;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
         at = got.find("HTTP/1.1 ", at + 1)) {
      // A status line cut off before its line end is taken up to the end of the text, since substr
      // clamps an overlong count.
      statuses.push_back(got.substr(at, got.find("\r\n", at) - at));
    }
    // Fatal, because the loop below indexes c.answers by the position in statuses.
    ASSERT_EQ(statuses.size(), c.answers.size()) << got;
    for (size_t i = 0; i < statuses.size(); ++i) EXPECT_THAT(statuses[i], StartsWith(c.answers[i]));
  }
}

}  // namespace
}  // namespace monitor::metrics
