#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "api/service.pb.h"
#include "grpcpp/grpcpp.h"

namespace monitor::e2e {

// An agent of the monitor service over mutual TLS, for tests. One channel (one connection) per
// client. Thread-compatible.
class MonitorClient final {
 public:
  // Connects to "localhost:<port>", verifying the server against `ca_pem` and presenting
  // `certificate_pem` with `key_pem` (none when empty).
  MonitorClient(int port, const std::string& ca_pem, const std::string& certificate_pem,
                const std::string& key_pem);

  // Calls the method for `report` ("Add" and the report's message name).
  grpc::Status Send(const google::protobuf::Message& report, service::ResultResponse* reply);

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

// A TCP port that nothing listens on at the moment (the operating system's choice, let go).
int FreePort();

// The TCP port process `pid` listens on, or -1.
int ListeningPort(pid_t pid);

}  // namespace monitor::e2e
