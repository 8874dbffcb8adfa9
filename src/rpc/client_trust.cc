/*
 * Verifies the certificate of an open connection again, against the CA pool and revocation list
 * held here. The constructor fills an X509_STORE from the PEM text; Trusts parses the peer's leaf
 * and sent chain on each call, asks the revocation list first and then has OpenSSL build a chain
 * to the store.
 */
#include "rpc/client_trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <utility>

namespace monitor::rpc {

ClientTrust::ClientTrust(const std::string& client_ca_pem,
                         std::shared_ptr<const RevocationList> revocations)
    : store_(X509_STORE_new()), revocations_(std::move(revocations)) {
  BIO* bio = BIO_new_mem_buf(client_ca_pem.data(), static_cast<int>(client_ca_pem.size()));
  while (X509* authority = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store_, authority);
    X509_free(authority);
  }
  BIO_free(bio);
  // Reading past the last block leaves an error in this thread's OpenSSL queue, where a later call
  // could take it for its own.
  ERR_clear_error();
}

ClientTrust::~ClientTrust() { X509_STORE_free(store_); }

bool ClientTrust::Trusts(const PeerCertificate& peer) const {
  BIO* bio = BIO_new_mem_buf(peer.pem.data(), static_cast<int>(peer.pem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (leaf == nullptr) {
    ERR_clear_error();
    return false;
  }
  STACK_OF(X509)* sent = sk_X509_new_null();
  bio = BIO_new_mem_buf(peer.chain_pem.data(), static_cast<int>(peer.chain_pem.size()));
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    sk_X509_push(sent, certificate);
  }
  BIO_free(bio);
  bool trusted = revocations_ == nullptr || !revocations_->Lists(leaf);
  if (trusted) {
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    // The sent certificates serve only as links towards the pool, not as anchors, and the context
    // does not own them: they are freed after it.
    trusted = context != nullptr && X509_STORE_CTX_init(context, store_, leaf, sent) == 1;
    if (trusted) {
      X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_CLIENT);
      X509_STORE_CTX_set_flags(context, X509_V_FLAG_NO_CHECK_TIME);
      // The call can also return a negative value on an internal error, so only 1 counts.
      trusted = X509_verify_cert(context) == 1;
    }
    X509_STORE_CTX_free(context);
  }
  sk_X509_pop_free(sent, X509_free);
  X509_free(leaf);
  ERR_clear_error();
  return trusted;
}

}  // namespace monitor::rpc
