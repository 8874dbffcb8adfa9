#include "metrics/http_endpoint.h"

#include <atomic>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"

namespace monitor::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

Answer Get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  httplib::Result result = client.Get(path);
  if (!result) return Answer{-1, "no answer", ""};
  return Answer{result->status, result->body, result->get_header_value("Content-Type")};
}

TEST(HttpEndpointTest, ServesMetricsHealthAndReadiness) {
  Registry registry;
  registry.GetCounter("served_total", "Served.").Increment(7);
  std::atomic<bool> ready{false};
  absl::StatusOr<std::unique_ptr<HttpEndpoint>> endpoint =
      HttpEndpoint::Start("127.0.0.1:0", registry, [&ready] {
        return ready ? absl::OkStatus() : absl::UnavailableError("the database has not answered");
      });
  ASSERT_TRUE(endpoint.ok()) << endpoint.status();
  const int port = (*endpoint)->port();

  const Answer metrics = Get(port, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.body, HasSubstr("\nserved_total 7\n"));
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");

  EXPECT_EQ(Get(port, "/healthz").status, 200);
  const Answer not_ready = Get(port, "/readyz");
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_EQ(not_ready.body, "the database has not answered\n");
  ready = true;
  EXPECT_EQ(Get(port, "/readyz").status, 200);
  EXPECT_EQ(Get(port, "/other").status, 404);

  endpoint->reset();
  EXPECT_EQ(Get(port, "/healthz").status, -1);  // stopped: nothing listens
}

TEST(HttpEndpointTest, RefusesAddressesItCannotListenAt) {
  Registry registry;
  auto ready = [] { return absl::OkStatus(); };
  absl::StatusOr<std::unique_ptr<HttpEndpoint>> taken =
      HttpEndpoint::Start("127.0.0.1:0", registry, ready);
  ASSERT_TRUE(taken.ok());
  const std::string busy = "127.0.0.1:" + std::to_string((*taken)->port());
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

}  // namespace
}  // namespace monitor::metrics
