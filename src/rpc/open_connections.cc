/*
 * Collects the peer addresses of the sockets that gRPC's channelz registry lists under its
 * servers. The registry answers in JSON text, which is searched for quoted keys rather than
 * parsed. Values first pulls out the server ids, then the names and ids of each server's sockets,
 * page by page. The views it returns point into the text that a GrpcText owns, so that object must
 * outlive the loop over them.
 */
#include "rpc/open_connections.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "absl/strings/numbers.h"
#include "grpc/grpc.h"
#include "grpc/support/alloc.h"

namespace monitor::rpc {
namespace {

// A JSON text gRPC made, freed with it.
class GrpcText final {
 public:
  explicit GrpcText(char* text) : text_(text) {}
  ~GrpcText() { gpr_free(text_); }
  GrpcText(const GrpcText&) = delete;
  GrpcText& operator=(const GrpcText&) = delete;
  std::string_view view() const { return text_ == nullptr ? std::string_view() : text_; }

 private:
  char* text_;
};

// The string values of `key` in `json`, in order. channelz's texts hold ids and addresses, which
// need no unescaping.
std::vector<std::string_view> Values(std::string_view json, std::string_view key) {
  std::vector<std::string_view> out;
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  // Only a quoted value written directly after the colon matches: "name":"a" gives a, while a
  // number or an object under the same key is passed over.
  for (size_t at = json.find(pattern); at != std::string_view::npos; at = json.find(pattern, at)) {
    at += pattern.size();
    const size_t end = json.find('"', at);
    if (end == std::string_view::npos) break;
    out.push_back(json.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace

absl::flat_hash_set<std::string> OpenConnectionPeers() {
  absl::flat_hash_set<std::string> peers;
  const GrpcText servers(grpc_channelz_get_servers(0));
  for (std::string_view server_id : Values(servers.view(), "serverId")) {
    intptr_t server = 0;
    if (!absl::SimpleAtoi(absl::string_view(server_id.data(), server_id.size()), &server)) {
      continue;
    }
    intptr_t start = 0;
    for (int pages = 0; pages < 100'000; ++pages) {
      const GrpcText sockets(grpc_channelz_get_server_sockets(server, start, 0));
      const std::string_view json = sockets.view();
      for (std::string_view name : Values(json, "name")) {
        // "<listener> <peer>" or the peer alone.
        const size_t space = name.rfind(' ');
        peers.emplace(space == std::string_view::npos ? name : name.substr(space + 1));
      }
      intptr_t last = -1;
      for (std::string_view id : Values(json, "socketId")) {
        intptr_t value = 0;
        if (absl::SimpleAtoi(absl::string_view(id.data(), id.size()), &value) && value > last) {
          last = value;
        }
      }
      // A page without a usable socket id leaves `last` at -1 and ends the walk. Otherwise the
      // next page starts just past the highest id seen: after ids 12 and 15 it starts at 16.
      if (last < 0 || json.find("\"end\":true") != std::string_view::npos) break;
      start = last + 1;
    }
  }
  return peers;
}

}  // namespace monitor::rpc
