#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "rpc/listener.h"

namespace monitor::rpc {
namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// Pause before retrying a passing accept failure: 5 ms, doubling up to 1 s.
std::chrono::milliseconds NextPause(std::chrono::milliseconds pause) {
  if (pause.count() == 0) return std::chrono::milliseconds(5);
  return std::min(pause * 2, std::chrono::milliseconds(1000));
}

bool PassingAcceptFailure(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<int> Listener::ServicePort(const std::string& name) {
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  if (::getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return std::nullopt;
}

absl::StatusOr<std::unique_ptr<Listener>> Listener::Open(absl::string_view port_text) {
  const std::string text(port_text.data(), port_text.size());
  absl::StatusOr<int> port = ParsePort(text);
  if (!port.ok()) return port.status();
  const std::string prefix = "listen tcp :" + text + ": ";

  // Dual stack where the system has IPv6, else IPv4 alone.
  bool ipv6 = true;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    ipv6 = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return absl::UnavailableError(prefix + "socket: " + ErrnoText(errno));
  auto fail = [&](const char* call) {
    int error = errno;
    ::close(fd);
    return absl::UnavailableError(prefix + call + ": " + ErrnoText(error));
  };

  int on = 1;
  int off = 0;
  // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT; it
  // does not let two listeners share the port on Linux.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  if (ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return fail("setsockopt");
  }
  sockaddr_storage address = {};
  socklen_t length;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(*port));
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(static_cast<uint16_t>(*port));
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("getsockname");
  }
  const int bound = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return std::unique_ptr<Listener>(new Listener(fd, bound, ipv6));
}

Listener::~Listener() { ::close(fd_); }

absl::Status Listener::Serve(const std::function<void(int fd)>& handle) {
  std::chrono::milliseconds pause(0);
  while (true) {
    int connection = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (shut_down_.load(std::memory_order_acquire)) {
      if (connection >= 0) ::close(connection);
      return absl::OkStatus();
    }
    if (connection < 0) {
      int error = errno;
      if (error == EINTR) continue;
      if (PassingAcceptFailure(error)) {
        pause = NextPause(pause);
        std::this_thread::sleep_for(pause);
        continue;
      }
      return absl::UnavailableError("accept tcp " + address() + ": " + ErrnoText(error));
    }
    pause = std::chrono::milliseconds(0);
    int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    handle(connection);
  }
}

void Listener::Shutdown() {
  shut_down_.store(true, std::memory_order_release);
  // Wakes an accept in progress (it fails with EINVAL); the descriptor stays valid until the
  // destructor, so no other socket can take its number meanwhile.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace monitor::rpc
