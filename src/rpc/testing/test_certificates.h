#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace monitor::rpc::test {

// PEM texts of a private key and its certificate.
struct KeyAndCertificate {
  std::string key_pem;
  std::string certificate_pem;
};

// What a certificate may be used for, as its extended key usage says.
enum class KeyUsage { kClientAuth, kServerAuth, kAnyUsage, kNoExtension };

struct CertificateOptions {
  std::string common_name = "test";
  std::vector<std::string> dns_names;     // subject alternative names
  std::vector<std::string> ip_addresses;  // subject alternative names
  KeyUsage usage = KeyUsage::kClientAuth;
  absl::Time not_before = absl::Now() - absl::Hours(1);
  absl::Time not_after = absl::Now() + absl::Hours(24 * 365);
};

// A self-signed certificate authority made in memory (P-256 keys, SHA-256 signatures), issuing
// certificates for tests of mutual TLS. Not thread-safe.
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& common_name);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& certificate_pem() const { return self_.certificate_pem; }
  KeyAndCertificate Issue(const CertificateOptions& options);

  // A server certificate for "localhost" and 127.0.0.1, and a client certificate.
  KeyAndCertificate IssueServer();
  KeyAndCertificate IssueClient();

  // A certificate revocation list (PEM) of this authority listing the certificates of `revoked`
  // (issued by it), valid until `next_update`.
  std::string IssueCrl(const std::vector<const KeyAndCertificate*>& revoked,
                       absl::Time next_update = absl::Now() + absl::Hours(24 * 7));

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  KeyAndCertificate self_;
  long serial_ = 1;
};

}  // namespace monitor::rpc::test
