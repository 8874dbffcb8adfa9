#include "rpc/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace monitor::rpc {
namespace {

using ::testing::Gt;

// Connects to `port` on the loopback address of `family`; returns the socket or -1.
int Connect(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage address = {};
  socklen_t length;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener serving on a thread of its own, keeping the connections it hands over.
class ServingListener final {
 public:
  ServingListener() : listener_(std::move(*Listener::Open(""))) {
    thread_ = std::thread([this] {
      served_ = listener_->Serve([this](int fd) {
        absl::MutexLock lock(&mu_);
        handed_over_.push_back(fd);
      });
    });
  }
  ~ServingListener() {
    Stop().IgnoreError();  // a test that cares checks Stop itself
    for (int fd : handed_over_) ::close(fd);
  }

  int port() const { return listener_->port(); }

  // Waits until `count` connections have been handed over; returns them all.
  std::vector<int> HandedOver(size_t count) {
    absl::MutexLock lock(&mu_);
    auto enough = [&] { return handed_over_.size() >= count; };
    mu_.Await(absl::Condition(&enough));
    return handed_over_;
  }

  // Shuts the listener down; returns what Serve returned.
  absl::Status Stop() {
    if (thread_.joinable()) {
      listener_->Shutdown();
      thread_.join();
    }
    return served_;
  }

 private:
  std::unique_ptr<Listener> listener_;
  absl::Mutex mu_;
  std::vector<int> handed_over_ ABSL_GUARDED_BY(mu_);
  absl::Status served_;
  std::thread thread_;
};

TEST(ListenerTest, PortTextsThatNameAPort) {
  for (const char* text : {"", "0", "+0", "-0", "00"}) {
    SCOPED_TRACE(text);
    absl::StatusOr<std::unique_ptr<Listener>> listener = Listener::Open(text);
    ASSERT_TRUE(listener.ok()) << listener.status();
    EXPECT_THAT((*listener)->port(), Gt(0));
  }
  // The port chosen for one listener is taken verbatim by the next, once free.
  int port;
  {
    absl::StatusOr<std::unique_ptr<Listener>> first = Listener::Open("");
    ASSERT_TRUE(first.ok());
    port = (*first)->port();
  }
  absl::StatusOr<std::unique_ptr<Listener>> again = Listener::Open(std::to_string(port));
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ((*again)->port(), port);
}

TEST(ListenerTest, PortTextsThatNameNoPortFailWithTheirText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:9090", "listen tcp: address :127.0.0.1:9090: too many colons in address"},
      {":7000", "listen tcp: address ::7000: too many colons in address"},
      {"65536", "listen tcp: address :65536: invalid port"},
      {"-1", "listen tcp: address :-1: invalid port"},
      {"99999999999999999999999", "listen tcp: address :99999999999999999999999: invalid port"},
      {"no-such-service", "listen tcp: address :no-such-service: unknown port"},
      {" 7000", "listen tcp: address : 7000: unknown port"},
      {"7000.5", "listen tcp: address :7000.5: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<std::unique_ptr<Listener>> listener = Listener::Open(c.text);
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.status().message(), c.error);
  }
}

TEST(ListenerTest, APortInUseIsRefused) {
  absl::StatusOr<std::unique_ptr<Listener>> first = Listener::Open("");
  ASSERT_TRUE(first.ok());
  const std::string port = std::to_string((*first)->port());
  absl::StatusOr<std::unique_ptr<Listener>> second = Listener::Open(port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "listen tcp :" + port + ": bind: Address already in use");
}

TEST(ListenerTest, ServesEveryLocalAddressUntilShutdown) {
  ServingListener listener;
  std::vector<int> families = {AF_INET};
  if (int probe = Connect(AF_INET6, listener.port()); probe >= 0) {
    ::close(probe);
    families = {AF_INET, AF_INET6, AF_INET};
  }
  std::vector<int> clients;
  for (int family : families) {
    int client = Connect(family, listener.port());
    ASSERT_GE(client, 0) << "family " << family;
    // A connection is handed over once its first bytes arrive.
    ASSERT_EQ(::send(client, "h", 1, 0), 1);
    clients.push_back(client);
  }
  // The probe counts too, when there was one: its end reached the listener.
  for (int fd : listener.HandedOver(clients.size())) {
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }

  absl::Status served = listener.Stop();
  EXPECT_TRUE(served.ok()) << served;
  EXPECT_LT(Connect(AF_INET, listener.port()), 0);
  for (int fd : clients) ::close(fd);
}

// Whether the peer has closed `fd`, waiting up to `wait` for it.
bool ClosedByPeer(int fd, int wait_ms) {
  pollfd entry = {fd, POLLIN, 0};
  char byte;
  return ::poll(&entry, 1, wait_ms) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(ListenerTest, SilentConnectionsWaitAndTheOldestGoFirst) {
  // With an open-file limit of 400, at most 100 silent connections wait at once.
  rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  ASSERT_GE(old_limit.rlim_cur, 400u);
  rlimit limit = old_limit;
  limit.rlim_cur = 400;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  std::vector<int> silent;
  {
    ServingListener listener;
    for (int i = 0; i < 150; ++i) {
      int client = Connect(AF_INET, listener.port());
      ASSERT_GE(client, 0) << i;
      silent.push_back(client);
    }
    int talking = Connect(AF_INET, listener.port());
    ASSERT_GE(talking, 0);
    ASSERT_EQ(::send(talking, "h", 1, 0), 1);
    EXPECT_EQ(listener.HandedOver(1).size(), 1u);
    // The 51 oldest were closed to make room (the talking one counted until it spoke).
    for (size_t i = 0; i < silent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(ClosedByPeer(silent[i], i < 51 ? 10'000 : 0), i < 51);
    }
    EXPECT_TRUE(listener.Stop().ok());
    ::close(talking);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  // Those still waiting were closed when serving ended.
  for (size_t i = 51; i < silent.size(); ++i) EXPECT_TRUE(ClosedByPeer(silent[i], 10'000)) << i;
  for (int fd : silent) ::close(fd);
}

}  // namespace
}  // namespace monitor::rpc
