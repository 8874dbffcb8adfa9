/*
 * Turns the PEM text that gRPC keeps in a call's auth context into a PeerCertificate, using
 * OpenSSL to decode it, and matches names against the result. Without a context, a PEM text or a
 * decodable certificate the outcome is null; a name, subject or serial number that cannot be read
 * just leaves its field empty. OpenSSL's error queue belongs to the thread, so it is emptied
 * before returning once decoding has been tried.
 */
#include "rpc/peer_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace monitor::rpc {
namespace {

// The value of the first property `name` of `auth_context`; empty when it has none.
std::string Property(const grpc_auth_context* auth_context, const char* name) {
  grpc_auth_property_iterator it = grpc_auth_context_find_properties_by_name(auth_context, name);
  const grpc_auth_property* property = grpc_auth_property_iterator_next(&it);
  if (property == nullptr || property->value == nullptr) return "";
  return std::string(property->value, property->value_length);
}

// Takes the bytes by length and without converting their encoding. A zero byte inside the name is
// kept, so such a name does not compare equal to the part before it.
std::string Text(const ASN1_STRING* string) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
                     static_cast<size_t>(ASN1_STRING_length(string)));
}

}  // namespace

bool PeerCertificate::Names(std::string_view name) const {
  // The test for an empty common name keeps an empty `name` from matching a certificate that has
  // none.
  if (!common_name.empty() && name == common_name) return true;
  return std::find(dns_names.begin(), dns_names.end(), name) != dns_names.end();
}

std::shared_ptr<const PeerCertificate> ReadPeerCertificate(const grpc_auth_context* auth_context) {
  if (auth_context == nullptr) return nullptr;
  auto peer = std::make_shared<PeerCertificate>();
  peer->pem = Property(auth_context, GRPC_X509_PEM_CERT_PROPERTY_NAME);
  peer->chain_pem = Property(auth_context, GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME);
  if (peer->pem.empty()) return nullptr;
  // The BIO reads the string in place, so `pem` must stay unchanged until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(peer->pem.data(), static_cast<int>(peer->pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  const X509_NAME* subject = X509_get_subject_name(certificate);
  if (BIO* out = BIO_new(BIO_s_mem())) {
    // Without the ESC_MSB flag, UTF-8 letters stay readable instead of becoming \C3\A9 and the
    // like.
    X509_NAME_print_ex(out, subject, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    // `data` points into the BIO's own memory, so it is copied before the BIO is freed.
    peer->subject.assign(data, static_cast<size_t>(std::max(length, 0L)));
    BIO_free(out);
  }
  // Each search resumes after index `i`, and a later CN overwrites an earlier one: CN "a" followed
  // by "b" leaves "b".
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    peer->common_name = Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
  }
  if (auto* names = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type == GEN_DNS) peer->dns_names.push_back(Text(name->d.dNSName));
    }
    GENERAL_NAMES_free(names);
  }
  if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr)) {
    if (char* hex = BN_bn2hex(serial)) {
      peer->serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(serial);
  }
  X509_free(certificate);
  ERR_clear_error();
  return peer;
}

}  // namespace monitor::rpc
