/*
 * Makes X.509 test material in memory with OpenSSL and hands it out as PEM text. The constructor
 * builds a self-signed root, and Issue signs leaf certificates with that root's key; IssueServer
 * and IssueClient only fill in options for it. IssueCrl goes the other way: it decodes issued PEM
 * text to recover serial numbers, then signs the list with the same root key. One serial counter
 * runs through the constructor and Issue, so certificates of one authority can be told apart by
 * serial.
 */
#include "rpc/testing/test_certificates.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace monitor::rpc::test {
namespace {

// Test set-up cannot go on without its certificates: stop loudly.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "test certificates: " << what << " failed\n";
    std::abort();
  }
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher or password the key is written unencrypted, the only form LoadKeyPair
  // accepts.
  Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The data pointer refers to the BIO's own buffer, so the text is copied before the BIO is
  // freed.
  std::string pem(data, size);
  BIO_free(bio);
  return pem;
}

std::string CertificatePem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, certificate) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, size);
  BIO_free(bio);
  return pem;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  // Values such as "hash" and "keyid" are computed from the certificates in this context, so the
  // public key and the issuer's key identifier must already be set.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Check(extension != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so the extension is still freed here; -1 appends it.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

X509* NewCertificate(const std::string& common_name, EVP_PKEY* key, long serial,
                     absl::Time not_before, absl::Time not_after) {
  X509* certificate = X509_new();
  // The encoded version counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  ASN1_TIME_set(X509_getm_notBefore(certificate), absl::ToTimeT(not_before));
  ASN1_TIME_set(X509_getm_notAfter(certificate), absl::ToTimeT(not_after));
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return certificate;
}

}  // namespace

struct TestAuthority::Key {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  ~Key() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

TestAuthority::TestAuthority(const std::string& common_name) : key_(std::make_unique<Key>()) {
  key_->key = NewKey();
  // The root takes serial 1, so the first issued certificate gets 2.
  X509* certificate = NewCertificate(common_name, key_->key, serial_++,
                                     absl::Now() - absl::Hours(1), absl::Now() + absl::Hours(48));
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  AddExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(certificate, certificate, NID_subject_key_identifier, "hash");
  // Signed last, because the signature covers every field and extension. X509_sign returns the
  // signature's length, hence the test for more than zero.
  Check(X509_sign(certificate, key_->key, EVP_sha256()) > 0, "X509_sign");
  key_->certificate = certificate;
  self_ = {KeyPem(key_->key), CertificatePem(certificate)};
}

// Defaulted here, where Key is complete, as the unique_ptr must be able to delete it.
TestAuthority::~TestAuthority() = default;

KeyAndCertificate TestAuthority::Issue(const CertificateOptions& options) {
  EVP_PKEY* key = NewKey();
  X509* certificate =
      NewCertificate(options.common_name, key, serial_++, options.not_before, options.not_after);
  // Chain building matches this name against the root's subject.
  X509_set_issuer_name(certificate, X509_get_subject_name(key_->certificate));
  AddExtension(certificate, key_->certificate, NID_basic_constraints, "CA:FALSE");
  AddExtension(certificate, key_->certificate, NID_authority_key_identifier, "keyid");
  switch (options.usage) {
    case KeyUsage::kClientAuth:
      AddExtension(certificate, key_->certificate, NID_ext_key_usage, "clientAuth");
      break;
    case KeyUsage::kServerAuth:
      AddExtension(certificate, key_->certificate, NID_ext_key_usage, "serverAuth");
      break;
    case KeyUsage::kAnyUsage:
      AddExtension(certificate, key_->certificate, NID_ext_key_usage, "anyExtendedKeyUsage");
      break;
    case KeyUsage::kNoExtension:
      break;
  }
  std::string names;
  for (const std::string& dns : options.dns_names) {
    names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const std::string& ip : options.ip_addresses) {
    names += (names.empty() ? "IP:" : ",IP:") + ip;
  }
  if (!names.empty()) {
    AddExtension(certificate, key_->certificate, NID_subject_alt_name, names);
  }
  Check(X509_sign(certificate, key_->key, EVP_sha256()) > 0, "X509_sign");
  KeyAndCertificate result{KeyPem(key), CertificatePem(certificate)};
  X509_free(certificate);
  EVP_PKEY_free(key);
  return result;
}

KeyAndCertificate TestAuthority::IssueServer() {
  CertificateOptions options;
  options.common_name = "localhost";
  options.dns_names = {"localhost"};
  options.ip_addresses = {"127.0.0.1"};
  options.usage = KeyUsage::kServerAuth;
  return Issue(options);
}

std::string TestAuthority::IssueCrl(const std::vector<const KeyAndCertificate*>& revoked,
                                    absl::Time next_update) {
  X509_CRL* crl = X509_CRL_new();
  // Also counted from zero: 1 means a version 2 list.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(key_->certificate));
  ASN1_TIME* time = ASN1_TIME_new();
  // Keeps the last update before the next one even for an expired list: a next_update two hours
  // ago gives a last update three hours ago.
  ASN1_TIME_set(time, absl::ToTimeT(std::min(absl::Now(), next_update) - absl::Hours(1)));
  X509_CRL_set1_lastUpdate(crl, time);
  ASN1_TIME_set(time, absl::ToTimeT(next_update));
  X509_CRL_set1_nextUpdate(crl, time);
  for (const KeyAndCertificate* certificate : revoked) {
    BIO* bio = BIO_new_mem_buf(certificate->certificate_pem.data(), -1);
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    Check(x509 != nullptr, "PEM_read_bio_X509");
    X509_REVOKED* entry = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(x509));
    ASN1_TIME_set(time, absl::ToTimeT(absl::Now() - absl::Minutes(1)));
    X509_REVOKED_set_revocationDate(entry, time);
    // The list takes ownership of the entry, so it is not freed here; the serial and date in it
    // are copies.
    X509_CRL_add0_revoked(crl, entry);
    X509_free(x509);
  }
  ASN1_TIME_free(time);
  // Sorts entries by serial, before signing because the order is part of the signed bytes.
  X509_CRL_sort(crl);
  Check(X509_CRL_sign(crl, key_->key, EVP_sha256()) > 0, "X509_CRL_sign");
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509_CRL(bio, crl) == 1, "PEM_write_bio_X509_CRL");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, size);
  BIO_free(bio);
  X509_CRL_free(crl);
  return pem;
}

// Relies on the default usage, kClientAuth, and adds no alternative names.
KeyAndCertificate TestAuthority::IssueClient() {
  CertificateOptions options;
  options.common_name = "agent";
  return Issue(options);
}

}  // namespace monitor::rpc::test
