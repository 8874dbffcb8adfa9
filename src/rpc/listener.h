#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace monitor::rpc {

// A TCP listening port on every local address (IPv6 and IPv4 where the system has both), opened
// by the program itself: so a port in use is noticed at once (no SO_REUSEPORT) and the port text
// means what the operator wrote.
//
// On POSIX systems the listener keeps its socket, and Serve hands each accepted connection to
// the TLS server. gRPC on Windows cannot take connections accepted elsewhere; there Open checks
// the port with an exclusive bind and a listen of a socket of its own, closes that socket, and
// the TLS server has gRPC listen at address() itself. Should another program take the port in
// the moment between, gRPC's own listen fails and serving ends with that error.
//
// Open, Serve and the destructor belong to one thread (the start-up task); Shutdown may be
// called from any thread while Serve runs.
class Listener final {
 public:
  // Listens at ":" followed by `port_text`: an empty text lets the operating system choose the
  // port; otherwise a decimal number from 0 to 65535 (with an optional sign, as "+7000") or a
  // service name of the services database ("http"). Errors carry the socket layer's text, as
  //   listen tcp :7000: bind: Address already in use
  //   listen tcp: address :127.0.0.1:9090: too many colons in address
  static absl::StatusOr<std::unique_ptr<Listener>> Open(absl::string_view port_text);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port the socket is bound to (the chosen one when the text asked for none).
  int port() const { return port_; }

  // Every local address at port(), as gRPC writes it: "[::]:7000", or "0.0.0.0:7000" where the
  // system has no IPv6.
  std::string address() const;

#ifndef _WIN32
  int fd() const { return fd_; }

  // Accepts connections and hands each to `handle`, which takes the socket over (non-blocking,
  // close-on-exec), once its first bytes have arrived (or its end). Connections still silent
  // wait at most 10 s, and at most a quarter of the open-file limit (16 to 16,384) of them at
  // once: past that the oldest is closed, so that idle connections cannot take the descriptors
  // that agents and the database pool need. Passing failures (no file descriptors or memory for the
  // moment, a connection aborted before it was accepted) are retried after a pause that grows from
  // 5 ms to 1 s. Returns OK after Shutdown, or the error of an accept that failed for a lasting
  // cause, as
  //   accept tcp [::]:7000: Bad file descriptor
  absl::Status Serve(const std::function<void(int fd)>& handle);

  // Makes Serve return and refuses further connections. The socket is closed by the destructor.
  void Shutdown();
#endif

 private:
  Listener(int fd, int port, bool ipv6) : fd_(fd), port_(port), ipv6_(ipv6) {}

  // The port that `text` names: a decimal number with an optional sign, else a service name.
  static absl::StatusOr<int> ParsePort(const std::string& text);
  // The port of the TCP service `name` in the system's services database.
  static std::optional<int> ServicePort(const std::string& name);

  const int fd_;  // -1 on Windows, where no socket is kept
  const int port_;
  const bool ipv6_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace monitor::rpc
