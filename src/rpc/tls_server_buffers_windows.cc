#include <atomic>

#include "openssl/ssl.h"
#include "rpc/tls_server_buffers.h"

namespace {

std::atomic<bool> release_buffers{false};

}  // namespace

// The program is linked with `--wrap=SSL_new` (see CMakeLists.txt): every call of SSL_new in it,
// gRPC's TLS layer among them, comes here, and __real_SSL_new is the library's.
extern "C" SSL* __real_SSL_new(SSL_CTX* context);

extern "C" SSL* __wrap_SSL_new(SSL_CTX* context) {
  SSL* ssl = __real_SSL_new(context);
  if (ssl != nullptr && release_buffers.load(std::memory_order_relaxed)) {
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  }
  return ssl;
}

namespace monitor::rpc {

bool ReleaseTlsBuffersWhileIdle(bool release) {
  release_buffers.store(release, std::memory_order_relaxed);
  return release;
}

}  // namespace monitor::rpc
