#pragma once

namespace monitor::rpc {

// Whether each connection's TLS layer gives back its two record buffers (one for the records it
// reads, one for those it writes: some 33 KiB allocated per connection) whenever they are empty,
// as they are while the connection is idle, and takes them again for the next record: OpenSSL's
// SSL_MODE_RELEASE_BUFFERS. An idle agent then costs its connection about that much less; a busy
// connection pays an allocation and a release per record it reads and writes.
//
// gRPC offers no way to its TLS state, so the mode is set on each new TLS state made in the
// process while this is on: where OpenSSL is a shared library (POSIX) the program defines
// OpenSSL's SSL_new itself and calls the library's through the dynamic linker; where gRPC and
// OpenSSL are linked into the program (Windows) the linker sends every call of SSL_new to the
// program's (`--wrap`). Process-wide: the database connections' TLS states too, where they use
// TLS, to which the mode is as transparent.
//
// Returns whether the buffers are released from now on: `release`, or false where the library's
// SSL_new cannot be found. Safe to call from any thread.
bool ReleaseTlsBuffersWhileIdle(bool release);

}  // namespace monitor::rpc
