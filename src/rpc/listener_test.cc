#include "rpc/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  absl::StatusOr<std::unique_ptr<Listener>> opened = Listener::Open("");
  ASSERT_TRUE(opened.ok());
  Listener& listener = **opened;

  absl::Mutex mu;
  std::vector<int> accepted;
  absl::Status served;
  std::thread serving([&] {
    served = listener.Serve([&](int fd) {
      absl::MutexLock lock(&mu);
      accepted.push_back(fd);
    });
  });

  std::vector<int> families = {AF_INET};
  if (int probe = Connect(AF_INET6, listener.port()); probe >= 0) {
    ::close(probe);
    families = {AF_INET, AF_INET6, AF_INET};
  }
  std::vector<int> clients;
  for (int family : families) {
    int client = Connect(family, listener.port());
    ASSERT_GE(client, 0) << "family " << family;
    clients.push_back(client);
  }
  {
    absl::MutexLock lock(&mu);
    // The probe counts too, when there was one.
    auto all_accepted = [&] { return accepted.size() >= clients.size(); };
    mu.Await(absl::Condition(&all_accepted));
    for (int fd : accepted) {
      EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
  }

  listener.Shutdown();
  serving.join();
  EXPECT_TRUE(served.ok()) << served;
  EXPECT_LT(Connect(AF_INET, listener.port()), 0);
  for (int fd : clients) ::close(fd);
  for (int fd : accepted) ::close(fd);
}

}  // namespace
}  // namespace monitor::rpc
