#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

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

using Clock = std::chrono::steady_clock;

// How often Serve looks whether Shutdown was called, should the shutdown of the listening socket
// not wake its poll.
constexpr std::chrono::milliseconds kShutdownCheck(100);

// A connection is handed to gRPC only once its first bytes (the TLS client hello) have arrived.
// Until then it waits here, so that connections opened and left silent, by a faulty or hostile
// client, cannot take every file descriptor the process has and starve the agents and the
// database pool: at most a quarter of the open-file limit, and never more than kMostSilent, wait
// at once; past that the oldest is closed. A connection silent for kSilentLimit is closed too.
// An agent's hello follows its connection at once, so an agent is not delayed. But when
// thousands of agents connect together (all of them after a restart of the server), their hellos
// come late, for the agents' hosts and this one are busy with the handshakes before: the bound
// must then let the whole fleet wait, or agents are closed in turn and come back only after
// their reconnect backoff (8,000 agents took 264 s to connect under a bound of 5,000, a quarter
// of a limit of 20,000; 4,000 agents 20 s). With the packaged unit's limit (65,536) a quarter is
// 16,384, and still three quarters of the descriptors stay for the rest. What
// happens after the first bytes is bounded by gRPC's handshake timeout (see tls_server_posix.cc).
constexpr size_t kMostSilent = 16384;
constexpr size_t kFewestSilent = 16;
constexpr std::chrono::seconds kSilentLimit(10);

// The connections accepted and still silent, oldest first. Used by Serve's thread only.
class SilentConnections final {
 public:
  ~SilentConnections() {
    for (const Waiting& waiting : waiting_) ::close(waiting.fd);
  }

  void Add(int fd, Clock::time_point now) {
    waiting_.push_back({fd, now});
    while (waiting_.size() > Limit()) {
      ::close(waiting_.front().fd);
      waiting_.pop_front();
    }
  }

  void CloseExpired(Clock::time_point now) {
    while (!waiting_.empty() && now - waiting_.front().since >= kSilentLimit) {
      ::close(waiting_.front().fd);
      waiting_.pop_front();
    }
  }

  Clock::time_point NextExpiry() const {
    return waiting_.empty() ? Clock::time_point::max() : waiting_.front().since + kSilentLimit;
  }

  // Appends a poll entry for each, in order, after the entry at fds[0].
  void AddTo(std::vector<pollfd>& fds) const {
    for (const Waiting& waiting : waiting_) fds.push_back({waiting.fd, POLLIN, 0});
  }

  // Hands the connections whose poll entries (from AddTo) show bytes or an end to `handle`;
  // the TLS layer reads the bytes, or sees the end and lets the connection go.
  void HandOverSpoken(const std::vector<pollfd>& fds, const std::function<void(int fd)>& handle) {
    std::deque<Waiting> still;
    for (size_t i = 0; i < waiting_.size(); ++i) {
      if (i + 1 < fds.size() && fds[i + 1].revents != 0) {
        handle(waiting_[i].fd);
      } else {
        still.push_back(waiting_[i]);
      }
    }
    waiting_.swap(still);
  }

 private:
  struct Waiting {
    int fd;
    Clock::time_point since;
  };

  // A quarter of the open-file limit as it is now, within [kFewestSilent, kMostSilent].
  static size_t Limit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return kMostSilent;
    }
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 4), kFewestSilent, kMostSilent);
  }

  std::deque<Waiting> waiting_;
};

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
  // Accepting is driven by poll, together with the connections still silent.
  if (int flags = ::fcntl(fd_, F_GETFL);
      flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return absl::UnavailableError("accept tcp " + address() + ": fcntl: " + ErrnoText(errno));
  }
  SilentConnections silent;
  std::vector<pollfd> fds;
  std::chrono::milliseconds pause(0);
  Clock::time_point resume_accepting = Clock::now();
  while (true) {
    const Clock::time_point now = Clock::now();
    silent.CloseExpired(now);
    const bool accepting = now >= resume_accepting;
    fds.clear();
    fds.push_back({fd_, static_cast<short>(accepting ? POLLIN : 0), 0});
    silent.AddTo(fds);
    Clock::time_point wake = now + kShutdownCheck;
    if (!accepting) wake = std::min(wake, resume_accepting);
    wake = std::min(wake, silent.NextExpiry());
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(timeout.count(), 0))) <
        0) {
      if (errno == EINTR) continue;
      return absl::UnavailableError("accept tcp " + address() + ": poll: " + ErrnoText(errno));
    }
    if (shut_down_.load(std::memory_order_acquire)) return absl::OkStatus();
    silent.HandOverSpoken(fds, handle);
    if (!accepting || (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;

    // Takes a few of those waiting, then polls again: a connection whose hello has arrived is
    // handed over before a flood of later ones could push it out.
    for (size_t taken = 0; taken < kFewestSilent; ++taken) {
      int connection = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (connection < 0) {
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == EINTR) continue;
        if (shut_down_.load(std::memory_order_acquire)) return absl::OkStatus();
        if (PassingAcceptFailure(error)) {
          pause = NextPause(pause);
          resume_accepting = Clock::now() + pause;
          break;
        }
        return absl::UnavailableError("accept tcp " + address() + ": " + ErrnoText(error));
      }
      pause = std::chrono::milliseconds(0);
      int on = 1;
      ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      silent.Add(connection, Clock::now());
    }
  }
}

void Listener::Shutdown() {
  shut_down_.store(true, std::memory_order_release);
  // Wakes an accept in progress (it fails with EINVAL); the descriptor stays valid until the
  // destructor, so no other socket can take its number meanwhile.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace monitor::rpc
