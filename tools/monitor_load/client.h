#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "google/protobuf/message.h"
#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/grpcpp.h"

namespace monitor::load {

// Where and how to reach the server.
struct ClientOptions {
  std::string target = "localhost:7000";
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // The name the server's certificate must carry; empty: the host part of `target`.
  std::string server_name;
  int channels = 1;
  // A folder of agents' certificates, NAME.crt with NAME.key: channel i uses the i-th by name
  // (and there must be one for each channel), instead of cert_file and key_file.
  std::string cert_dir;
};

// Calls the monitor service over mutual TLS on one or more channels (each its own connection),
// with payloads already encoded, so the client spends as little as it can per call. Thread-safe.
class MonitorClient {
 public:
  static absl::StatusOr<std::unique_ptr<MonitorClient>> Create(const ClientOptions& options);

  // Starts a call of `method` with `payload` on channel `channel % channels`; `done` runs on a
  // gRPC thread with the call's status and the reply's bytes.
  void Call(int channel, const std::string& method, const grpc::ByteBuffer& payload,
            std::function<void(const grpc::Status&, const std::string& reply)> done);

  // Waits until every channel is connected, or `deadline` passes.
  absl::Status WaitConnected(std::chrono::system_clock::time_point deadline);

  int channels() const { return static_cast<int>(stubs_.size()); }

  // With a folder of certificates, the NAME of each channel's; empty otherwise.
  const std::vector<std::string>& certificate_names() const { return certificate_names_; }

  // Channel number `channel`, for watching or starting its connection.
  grpc::Channel& channel(int channel) { return *channels_[channel]; }

 private:
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs_;
  std::vector<std::string> certificate_names_;
};

// The encoded form of a message, ready to send any number of times.
grpc::ByteBuffer Encode(const google::protobuf::Message& message);

// `report` (any of the six kinds) with the sys_no `sys_no`, encoded.
grpc::ByteBuffer EncodeAs(const google::protobuf::Message& report, const std::string& sys_no);

// Whether `reply` is the server's acknowledgement: code 0, msg "ok".
bool IsOk(const std::string& reply);

// Sends one report on the first channel and waits for the answer; returns an error unless the
// server said "ok".
absl::Status SendOne(MonitorClient& client, const std::string& method,
                     const google::protobuf::Message& report);

}  // namespace monitor::load
