/*
 * Reads certificate revocation lists from PEM text, accepts them only when an authority of the
 * client CA text signed them, and answers whether a certificate is listed. Parse builds one set of
 * keys from all the CRLs, and Lists builds the same kind of key from a certificate and looks it
 * up. UseRevocationListAtHandshake publishes a list for the whole process, and RevokedAtHandshake
 * consults whichever list is published at that moment. Both share one pointer under a mutex, held
 * only to swap or copy it.
 */
#include "rpc/revocation_list.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/civil_time.h"
#include "rpc/openssl_util.h"

namespace monitor::rpc {
namespace {

// The DER encoding of `name`.
std::string NameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  const int length = i2d_X509_NAME(name, &der);
  if (length <= 0) return "";
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

// The key of a revoked certificate: its issuer's name and its serial number, both DER.
std::string Key(const X509_NAME* issuer, const ASN1_INTEGER* serial) {
  // A serial number is unique only within its issuer, so the issuer's name is part of the key. DER
  // carries its own lengths, so the two parts cannot run into each other.
  std::string key = NameDer(issuer);
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_INTEGER(serial, &der);
  if (length > 0) {
    key.append(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
  }
  return key;
}

std::vector<X509Ptr> Authorities(const std::string& client_ca_pem) {
  std::vector<X509Ptr> authorities;
  BioPtr bio(BIO_new_mem_buf(client_ca_pem.data(), static_cast<int>(client_ca_pem.size())));
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    authorities.emplace_back(certificate);
  }
  // Even a normal end of the text leaves a "no start line" error in the thread's queue.
  ERR_clear_error();
  return authorities;
}

absl::Time ToTime(const ASN1_TIME* time) {
  std::tm civil{};
  // A missing time becomes the infinite future, so it never lowers the minimum that Parse keeps.
  if (time == nullptr || ASN1_TIME_to_tm(time, &civil) != 1) return absl::InfiniteFuture();
  // std::tm counts years from 1900 and months from 0: March 2030 arrives as 130 and 2.
  return absl::FromCivil(absl::CivilSecond(civil.tm_year + 1900, civil.tm_mon + 1, civil.tm_mday,
                                           civil.tm_hour, civil.tm_min, civil.tm_sec),
                         absl::UTCTimeZone());
}

absl::Mutex handshake_mu;
// A plain pointer has no destructor to run at process exit, so a handshake still under way then
// does not find the list destroyed.
std::shared_ptr<const RevocationList>* handshake_list ABSL_GUARDED_BY(handshake_mu) = nullptr;

}  // namespace

// All or nothing: one CRL that is damaged or not signed by a known authority fails the whole text,
// and no partial list is returned.
absl::StatusOr<std::shared_ptr<const RevocationList>> RevocationList::Parse(
    const std::string& path, const std::string& text, const std::string& client_ca_pem) {
  std::shared_ptr<RevocationList> list(new RevocationList);
  list->path_ = path;
  const std::vector<X509Ptr> authorities = Authorities(client_ca_pem);
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  int crls = 0;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // The reader fails both at the end of the text and on a damaged block; only the missing
      // start line means the end.
      if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return absl::InvalidArgumentError("CRL file " + path +
                                        " cannot be decoded: " + TakeOpenSslError());
    }
    const std::string block_name = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    // Other PEM blocks are skipped and not counted, so a CRL that follows a certificate is still
    // "CRL 1" in messages.
    if (block_name != "X509 CRL") {
      OPENSSL_free(data);
      continue;
    }
    ++crls;
    const unsigned char* cursor = data;
    CrlPtr crl(d2i_X509_CRL(nullptr, &cursor, length));
    // Decoding moves `cursor` past what it read. A block of 500 bytes whose CRL takes 498 leaves
    // the cursor two short and is refused. `data` keeps the start, which is needed for the
    // freeing.
    const bool whole = crl != nullptr && cursor == data + length;
    OPENSSL_free(data);
    const std::string which = "CRL " + std::to_string(crls) + " in " + path;
    if (!whole) {
      return absl::InvalidArgumentError(which + " cannot be decoded: " + TakeOpenSslError());
    }
    const X509_NAME* issuer = X509_CRL_get_issuer(crl.get());
    bool verified = false;
    for (const X509Ptr& authority : authorities) {
      // Authorities may share a name but have different keys, so a failed signature moves on to
      // the next one instead of ending the search.
      if (X509_NAME_cmp(issuer, X509_get_subject_name(authority.get())) != 0) continue;
      EVP_PKEY* key = X509_get0_pubkey(authority.get());
      if (key != nullptr && X509_CRL_verify(crl.get(), key) == 1) {
        verified = true;
        break;
      }
    }
    ERR_clear_error();
    if (!verified) {
      return absl::InvalidArgumentError(
          which + " is not signed by an authority of the client CA file: not taken");
    }
    // The earliest date counts for the whole list: CRLs due on 1 May and 1 June make it due on 1
    // May.
    list->next_update_ = std::min(list->next_update_, ToTime(X509_CRL_get0_nextUpdate(crl.get())));
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
    // A CRL that revokes nothing may have no stack at all; its count is then not above zero and
    // the loop does not run.
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
      list->revoked_.insert(
          Key(issuer, X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i))));
    }
  }
  // Text without a CRL is an error, whereas a signed CRL with no entries is a valid, empty list.
  if (crls == 0) return absl::InvalidArgumentError("no CRL found in " + path);
  return std::shared_ptr<const RevocationList>(std::move(list));
}

bool RevocationList::Lists(const X509* certificate) const {
  // An empty list skips the encoding of the key.
  if (revoked_.empty()) return false;
  return revoked_.contains(Key(X509_get_issuer_name(certificate),
                               X509_get0_serialNumber(const_cast<X509*>(certificate))));
}

void UseRevocationListAtHandshake(std::shared_ptr<const RevocationList> list) {
  auto* held = new std::shared_ptr<const RevocationList>(std::move(list));
  std::shared_ptr<const RevocationList>* old;
  {
    absl::MutexLock lock(&handshake_mu);
    old = std::exchange(handshake_list, held);
  }
  // Deleted after the lock is released, so that freeing a large set does not hold up handshakes.
  // Readers that copied the old pointer keep its list alive.
  delete old;
}

bool RevokedAtHandshake(const X509* certificate) {
  std::shared_ptr<const RevocationList> list;
  {
    absl::MutexLock lock(&handshake_mu);
    if (handshake_list == nullptr || *handshake_list == nullptr) return false;
    // The copy keeps the list alive through the lookup outside the lock, even if another is
    // published meanwhile. With no list published, or a null one, no certificate counts as
    // revoked.
    list = *handshake_list;
  }
  return list->Lists(certificate);
}

std::string PastNextUpdate(const RevocationList& list, absl::Time now) {
  // A list whose next update is exactly `now` is not yet past it.
  if (list.next_update() >= now) return "";
  return "the CRL in " + list.path() + " is past its next update (" +
         absl::FormatTime("%Y-%m-%d %H:%M:%S UTC", list.next_update(), absl::UTCTimeZone()) +
         "): it is still enforced, but revocations made since are not known; issue a new CRL";
}

}  // namespace monitor::rpc
