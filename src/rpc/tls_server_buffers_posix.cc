#include <dlfcn.h>

#include <atomic>

#include "openssl/ssl.h"
#include "rpc/tls_server_buffers.h"

namespace {

std::atomic<bool> release_buffers{false};

using SslNewFunction = SSL* (*)(SSL_CTX*);

// The library's SSL_new: the next definition after the program's own. Null if there is none,
// which a program linked with a shared OpenSSL cannot be.
SslNewFunction LibrarySslNew() {
  static const SslNewFunction library =
      reinterpret_cast<SslNewFunction>(dlsym(RTLD_NEXT, "SSL_new"));
  return library;
}

}  // namespace

// Takes the place of the library's for every caller in the process, gRPC's TLS layer among them
// (the executable's definitions come first in the dynamic linker's search).
extern "C" SSL* SSL_new(SSL_CTX* context) {
  const SslNewFunction library = LibrarySslNew();
  if (library == nullptr) return nullptr;
  SSL* ssl = library(context);
  if (ssl != nullptr && release_buffers.load(std::memory_order_relaxed)) {
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  }
  return ssl;
}

namespace monitor::rpc {

bool ReleaseTlsBuffersWhileIdle(bool release) {
  release = release && LibrarySslNew() != nullptr;
  release_buffers.store(release, std::memory_order_relaxed);
  return release;
}

}  // namespace monitor::rpc
