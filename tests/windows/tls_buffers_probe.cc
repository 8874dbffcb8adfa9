// Under Wine: the program's calls of SSL_new go through the monitor service's own, which sets
// the release-buffers mode while it is asked to (the server's are gRPC's, linked the same way).
#include <cstdio>
#include <initializer_list>

#include "openssl/ssl.h"
#include "rpc/tls_server_buffers.h"

int main() {
  int failures = 0;
  for (const bool release : {true, false, true}) {
    if (monitor::rpc::ReleaseTlsBuffersWhileIdle(release) != release) {
      std::printf("FAIL: released %d: the setting was not taken\n", release);
      ++failures;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL* ssl = context == nullptr ? nullptr : SSL_new(context);
    if (ssl == nullptr) {
      std::printf("FAIL: released %d: no TLS state\n", release);
      ++failures;
    } else if (((SSL_get_mode(ssl) & SSL_MODE_RELEASE_BUFFERS) != 0) != release) {
      std::printf("FAIL: released %d: the mode is %s\n", release, release ? "not set" : "set");
      ++failures;
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
  if (failures == 0) std::printf("ok: TLS states made with the release-buffers mode as asked\n");
  return failures == 0 ? 0 : 1;
}
