/*
 * Opens the gRPC channels and sends already serialised protobuf messages through generic stubs,
 * which need only a method path and bytes. Create reads the certificates and fills the channel,
 * stub and name vectors; after that they are only read, which lets several threads call at once.
 * Call is asynchronous and hands the reply's bytes to a callback, while SendOne wraps it into a
 * blocking send on channel 0. Encode and EncodeAs prepare payloads beforehand, and IsOk judges the
 * replies.
 */
#include "tools/monitor_load/client.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "api/service.pb.h"
#include "common/file.h"

namespace monitor::load {
namespace {

// Keeps the status code of the failed read and puts the file's role in front of the message, so
// the user learns which option is at fault.
absl::StatusOr<std::string> ReadPem(const std::string& path, const char* what) {
  absl::StatusOr<std::string> text = ReadFile(path);
  if (!text.ok()) {
    return absl::Status(text.status().code(),
                        absl::StrCat("cannot read the ", what, ": ", text.status().message()));
  }
  return text;
}

// Every call the client makes, with the storage that must live until it completes.
struct PendingCall {
  // gRPC holds pointers to the context and both buffers while the call runs, and a context serves
  // one call only, so each call gets its own object.
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  std::function<void(const grpc::Status&, const std::string&)> done;
};

// A reply may arrive in several slices, which are joined here in order. If they cannot be dumped
// the result is empty, and IsOk then rejects it because msg is not "ok".
std::string Bytes(grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (buffer.Dump(&slices).ok()) {
    for (const grpc::Slice& slice : slices) {
      bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
  }
  return bytes;
}

// Credentials with the CA `ca` and the certificate and key of the files `cert_file`, `key_file`.
absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> Credentials(const std::string& ca,
                                                                      const std::string& cert_file,
                                                                      const std::string& key_file) {
  auto cert = ReadPem(cert_file, "client certificate");
  if (!cert.ok()) return cert.status();
  auto key = ReadPem(key_file, "client key");
  if (!key.ok()) return key.status();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca;
  tls.pem_cert_chain = *cert;
  tls.pem_private_key = *key;
  return grpc::SslCredentials(tls);
}

// The NAMEs of the NAME.crt files in `dir`, by name.
absl::StatusOr<std::vector<std::string>> CertificateNames(const std::string& dir) {
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.path().extension() == ".crt") names.push_back(entry.path().stem().string());
  }
  // A folder that cannot be opened yields an end iterator, so the loop above runs zero times and
  // the error is noticed here.
  if (error) return absl::NotFoundError("cannot read the folder " + dir + ": " + error.message());
  // Directory order is unspecified; sorting gives each channel the same certificate on every run.
  // The order is by character, so "agent10" comes before "agent2".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

absl::StatusOr<std::unique_ptr<MonitorClient>> MonitorClient::Create(const ClientOptions& options) {
  auto ca = ReadPem(options.ca_file, "CA certificate");
  if (!ca.ok()) return ca.status();
  auto client = std::unique_ptr<MonitorClient>(new MonitorClient);
  const int channels = options.channels < 1 ? 1 : options.channels;
  // One credentials for every channel, or one per channel from the folder.
  std::vector<std::shared_ptr<grpc::ChannelCredentials>> credentials;
  if (options.cert_dir.empty()) {
    auto one = Credentials(*ca, options.cert_file, options.key_file);
    if (!one.ok()) return one.status();
    credentials.push_back(*std::move(one));
  } else {
    auto names = CertificateNames(options.cert_dir);
    if (!names.ok()) return names.status();
    // Must come before the resize below, which would otherwise pad a short list with empty names.
    if (names->size() < static_cast<size_t>(channels)) {
      return absl::InvalidArgumentError(absl::StrCat(options.cert_dir, " holds ", names->size(),
                                                     " certificates (NAME.crt with NAME.key), "
                                                     "fewer than the ",
                                                     channels, " agents"));
    }
    // Surplus certificates are dropped, so names, credentials and channels line up index by index:
    // with 5 files and 3 channels, the first 3 are used.
    names->resize(static_cast<size_t>(channels));
    for (const std::string& name : *names) {
      const std::string base = options.cert_dir + "/" + name;
      auto own = Credentials(*ca, base + ".crt", base + ".key");
      if (!own.ok()) return own.status();
      credentials.push_back(*std::move(own));
    }
    client->certificate_names_ = *std::move(names);
  }

  for (int i = 0; i < channels; ++i) {
    grpc::ChannelArguments arguments;
    if (!options.server_name.empty()) {
      arguments.SetSslTargetNameOverride(options.server_name);
    }
    // A distinct argument per channel keeps gRPC from sharing one connection between them.
    arguments.SetInt("monitor_load.channel", i);
    // Without its own pool a channel could share a connection with another that has the same
    // target and arguments.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The remainder covers both cases: a single shared credential is always index 0, and with one
    // per channel the index is i itself.
    auto channel = grpc::CreateCustomChannel(
        options.target, credentials[static_cast<size_t>(i) % credentials.size()], arguments);
    client->stubs_.push_back(std::make_unique<grpc::GenericStub>(channel));
    client->channels_.push_back(std::move(channel));
  }
  return client;
}

// The deadline is a point in time shared by all channels, not an allowance for each, so the whole
// wait is bounded by it. Channels are waited for in turn, and the first that misses it ends the
// wait.
absl::Status MonitorClient::WaitConnected(std::chrono::system_clock::time_point deadline) {
  for (auto& channel : channels_) {
    if (!channel->WaitForConnected(deadline)) {
      return absl::UnavailableError(
          "cannot connect to the server (is it running, and do the certificates match?)");
    }
  }
  return absl::OkStatus();
}

void MonitorClient::Call(int channel, const std::string& method, const grpc::ByteBuffer& payload,
                         std::function<void(const grpc::Status&, const std::string&)> done) {
  // Owned by the completion callback, which deletes it after `done` has returned. Nothing here may
  // touch it once the call has started, since the callback can run on another thread before
  // UnaryCall returns.
  auto* call = new PendingCall;
  call->request = payload;  // shares the encoded bytes
  call->done = std::move(done);
  // Numbers past the last channel wrap round: with 4 channels, channel 5 uses stub 1.
  stubs_[channel % stubs_.size()]->UnaryCall(
      &call->context, method, grpc::StubOptions(), &call->request, &call->response,
      [call](grpc::Status status) {
        const std::string reply = status.ok() ? Bytes(call->response) : std::string();
        call->done(status, reply);
        delete call;
      });
}

grpc::ByteBuffer Encode(const google::protobuf::Message& message) {
  const std::string bytes = message.SerializeAsString();
  // The slice copies the string's bytes and the buffer keeps a reference to the slice, so both
  // locals may go when the function returns.
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Works on a copy, so the caller's report stays unchanged and can serve for many numbers. The
// message type is known only at run time, hence the lookup by reflection; it must have a single
// string field whose lowercase name is "sysno".
grpc::ByteBuffer EncodeAs(const google::protobuf::Message& report, const std::string& sys_no) {
  std::unique_ptr<google::protobuf::Message> copy(report.New());
  copy->CopyFrom(report);
  const google::protobuf::FieldDescriptor* field =
      copy->GetDescriptor()->FindFieldByLowercaseName("sysno");
  copy->GetReflection()->SetString(copy.get(), field, sys_no);
  return Encode(*copy);
}

bool IsOk(const std::string& reply) {
  service::ResultResponse response;
  return response.ParseFromString(reply) && response.code() == 0 && response.msg() == "ok";
}

// The callback writes to locals of this frame by reference, which is sound because the function
// does not return before the notification. A failed call becomes Unavailable whatever its gRPC
// code, which is kept as a number in the message; an answer other than ok becomes Internal.
absl::Status SendOne(MonitorClient& client, const std::string& method,
                     const google::protobuf::Message& report) {
  absl::Notification done;
  absl::Status result;
  client.Call(0, method, Encode(report), [&](const grpc::Status& status, const std::string& reply) {
    if (!status.ok()) {
      result = absl::UnavailableError(
          absl::StrCat("call failed (", status.error_code(), "): ", status.error_message()));
    } else if (!IsOk(reply)) {
      result = absl::InternalError("the server did not answer ok");
    }
    // Has to come last: the waiting thread may return, and `result` go out of scope, as soon as it
    // is notified.
    done.Notify();
  });
  done.WaitForNotification();
  return result;
}

}  // namespace monitor::load
