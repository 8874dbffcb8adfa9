#include "rpc/call_identity.h"

#include <cstdint>
#include <string>

#include "absl/container/node_hash_map.h"
#include "grpc/grpc_security.h"
#include "openssl/bio.h"
#include "openssl/err.h"
#include "openssl/pem.h"
#include "openssl/x509.h"

namespace monitor::rpc {

namespace {

// The issuer of the certificate `pem`, RFC 2253; empty when it does not decode.
std::string ReadIssuer(absl::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::string();
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) {
    ERR_clear_error();
    return std::string();
  }
  std::string issuer;
  if (BIO* out = BIO_new(BIO_s_mem())) {
    X509_NAME_print_ex(out, X509_get_issuer_name(certificate), 0,
                       XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    if (length > 0) issuer.assign(data, static_cast<size_t>(length));
    BIO_free(out);
  }
  X509_free(certificate);
  return issuer;
}

// The issuers of the certificates this thread met last, by the certificate (its PEM form): the
// runtime's threads are few and the agents' certificates change seldom, so a certificate is
// read once per thread that meets it, and no lock is shared. Emptied when it holds kIssuers, so
// that it stays small whatever the agents present.
class Issuers final {
 public:
  static constexpr size_t kIssuers = 256;

  const std::string& Of(absl::string_view pem) {
    // A connection's calls come with one certificate: most lookups are the last one again.
    if (last_ != nullptr && last_->first == pem) return last_->second;
    auto found = issuers_.find(pem);
    if (found == issuers_.end()) {
      if (issuers_.size() >= kIssuers) issuers_.clear();
      found = issuers_.emplace(std::string(pem), ReadIssuer(pem)).first;
    }
    last_ = &*found;
    return found->second;
  }

 private:
  // A node map: last_ stays valid while its entry does.
  absl::node_hash_map<std::string, std::string> issuers_;
  const std::pair<const std::string, std::string>* last_ = nullptr;
};

}  // namespace

CallIdentity::CallIdentity(grpc::ServerContextBase* context) : context_(context) {
  if (context == nullptr || context->c_call() == nullptr) return;
  auth_ = grpc_call_auth_context(context->c_call());
  if (auth_ == nullptr) return;
  grpc_auth_property_iterator it =
      grpc_auth_context_find_properties_by_name(auth_, GRPC_X509_SUBJECT_PROPERTY_NAME);
  if (const grpc_auth_property* property = grpc_auth_property_iterator_next(&it)) {
    subject_ = absl::string_view(property->value, property->value_length);
  }
  it = grpc_auth_context_find_properties_by_name(auth_, GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (const grpc_auth_property* property = grpc_auth_property_iterator_next(&it)) {
    pem_ = absl::string_view(property->value, property->value_length);
  }
}

absl::string_view CallIdentity::issuer() const {
  if (pem_.empty()) return absl::string_view();
  thread_local Issuers issuers;
  return issuers.Of(pem_);
}

CallIdentity::~CallIdentity() {
  if (auth_ != nullptr) grpc_auth_context_release(auth_);
}

std::string CallIdentity::peer() const {
  if (context_ == nullptr || context_->c_call() == nullptr) return std::string();
  return context_->peer();
}

}  // namespace monitor::rpc
