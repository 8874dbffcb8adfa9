#include "rpc/tls_server_buffers.h"

namespace monitor::rpc {

// gRPC and OpenSSL are linked into the program: no way to gRPC's TLS state (see the header).
bool ReleaseTlsBuffersWhileIdle(bool) { return false; }

}  // namespace monitor::rpc
