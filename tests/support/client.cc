/*
 * Lets a test send protobuf reports to a server over TLS and find out which TCP port a process
 * listens on. Send needs no generated service stub: it serializes the report, derives the RPC name
 * from the message type and blocks until the generic call's callback has run. The port helpers
 * stand apart from the client and share no state with it.
 */
#include "tests/support/client.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "absl/synchronization/mutex.h"
#include "grpcpp/generic/generic_stub.h"
#include "rpc/listener.h"

namespace monitor::e2e {

MonitorClient::MonitorClient(int port, const std::string& ca_pem,
                             const std::string& certificate_pem, const std::string& key_pem) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = ca_pem;
  options.pem_cert_chain = certificate_pem;
  options.pem_private_key = key_pem;
  grpc::ChannelArguments arguments;
  // A channel of its own, never shared with another client's connection.
  arguments.SetInt("grpc.use_local_subchannel_pool", 1);
  channel_ = grpc::CreateCustomChannel("localhost:" + std::to_string(port),
                                       grpc::SslCredentials(options), arguments);
}

grpc::Status MonitorClient::Send(const google::protobuf::Message& report,
                                 service::ResultResponse* reply) {
  grpc::GenericStub stub(channel_);
  const std::string payload = report.SerializeAsString();
  grpc::Slice slice(payload);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  // Guards `done` and `status`, which the callback writes from a gRPC thread. The callback holds
  // references to these locals, so Send must not return before `done` is set; Await releases the
  // mutex while it waits.
  absl::Mutex mu;
  bool done = false;
  grpc::Status status;
  // The descriptor name has no package, so a message `Foo` goes to
  // "/service.MonitorService/AddFoo".
  stub.UnaryCall(&context, "/service.MonitorService/Add" + report.GetDescriptor()->name(),
                 grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
                   absl::MutexLock lock(&mu);
                   status = std::move(s);
                   done = true;
                 });
  absl::MutexLock lock(&mu);
  mu.Await(absl::Condition(&done));
  // A failed call leaves `reply` untouched.
  if (status.ok()) {
    std::vector<grpc::Slice> slices;
    (void)response.Dump(&slices);
    std::string bytes;
    for (const grpc::Slice& s : slices) {
      bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    if (!reply->ParseFromString(bytes)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "reply does not decode");
    }
  }
  return status;
}

int FreePort() {
  absl::StatusOr<std::unique_ptr<rpc::Listener>> listener = rpc::Listener::Open("");
  return listener.ok() ? (*listener)->port() : -1;
}

int ListeningPort(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_folder = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* folder = ::opendir(fd_folder.c_str())) {
    while (dirent* entry = ::readdir(folder)) {
      char target[256];
      ssize_t n = ::readlink((fd_folder + "/" + entry->d_name).c_str(), target, sizeof target);
      std::string link(target, n > 0 ? static_cast<size_t>(n) : 0);
      // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from offset 8:
      // "12345". Other descriptors, and links that could not be read, don't match the prefix.
      if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(folder);
  }
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // Column names.
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // State 0A is LISTEN. The table covers more than this process, so the inode ties a row to
      // it.
      if (state == "0A" && inodes.count(inode) > 0) {
        // The port is hexadecimal: "00000000:1F90" gives 8080. With several listeners the first
        // row found wins, IPv6 before IPv4.
        return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      }
    }
  }
  return -1;
}

}  // namespace monitor::e2e
