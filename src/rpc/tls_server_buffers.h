#pragma once

namespace monitor::rpc {

// Whether each connection's TLS layer gives back its two record buffers (one for the records it
// reads, one for those it writes: some 33 KiB allocated per connection) whenever they are empty,
// as they are while the connection is idle, and takes them again for the next record: OpenSSL's
// SSL_MODE_RELEASE_BUFFERS. An idle agent then costs its connection about that much less; a busy
// connection pays an allocation and a release per record it reads and writes.
//
// gRPC offers no way to its TLS state. Where OpenSSL is a shared library (POSIX) the program
// defines OpenSSL's SSL_new itself, calls the library's through the dynamic linker, and sets the
// mode on each new TLS state while this is on; process-wide, for every TLS state made from then
// on (the database connections' too, where they use TLS, to which the mode is as transparent).
// Where gRPC and OpenSSL are linked into the program (Windows) there is no such way: a no-op.
//
// Returns whether the buffers are released from now on: `release`, or false where the platform
// offers no way. Safe to call from any thread.
bool ReleaseTlsBuffersWhileIdle(bool release);

}  // namespace monitor::rpc
