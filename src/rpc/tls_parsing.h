#pragma once

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "rpc/openssl_util.h"
#include "rpc/tls_credentials.h"

// The decoding of the TLS files, shared by the loading at start and the watcher's reloads.
namespace monitor::rpc {

// Decodes every CERTIFICATE block of `text`, read from `path`, into `chain` and, re-encoded, into
// `pem`. Fails, naming the file, on a block that is not well formed, a certificate that does not
// decode, or none at all.
absl::Status ParseChain(const std::string& path, const std::string& text,
                        std::vector<X509Ptr>& chain, std::string& pem);

// The key pair of the texts of `certificate_file` and `key_file` (see LoadKeyPair).
absl::StatusOr<KeyPair> ParseKeyPair(const std::string& certificate_file,
                                     const std::string& chain_text, const std::string& key_file,
                                     const std::string& key_text);

// Reads the whole file at `path` into `out`, moving the bytes so that no other copy is left (the
// key's text is wiped by its owner).
absl::Status ReadFileInto(const std::string& path, std::string& out);

}  // namespace monitor::rpc
