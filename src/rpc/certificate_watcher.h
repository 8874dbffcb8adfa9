#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/monotonic.h"
#include "rpc/tls_credentials.h"

namespace monitor::rpc {

// The TLS files of the server's settings, resolved.
struct TlsFiles {
  std::string certificate_file;
  std::string key_file;
  std::string client_ca_file;
  std::string crl_file = "";  // empty: none
};

// Rotation without a restart: checks the TLS files at an interval and, when their content has
// changed, has stayed the same for one more check (files replaced one after another, or written
// in several steps, pass through mixed states), and the new set works (every file readable, the
// key belongs to the certificate, every PEM block of the CA file decodes and one at least is a
// certificate, the CRL file, when there is one, passes RevocationList::Parse against the new
// pool), hands it to ServerCertificates with one Info line. A set that does not work is left out,
// the material in use stays, and one Error line names the failing file. Thread-safe. Owns its
// checking thread, which the destructor stops and joins.
class CertificateWatcher final {
 public:
  // Takes the files as they are now as the set in use: construct before reading them for the
  // ServerCertificates, so that a change in between is seen.
  explicit CertificateWatcher(TlsFiles files);
  ~CertificateWatcher();
  CertificateWatcher(const CertificateWatcher&) = delete;
  CertificateWatcher& operator=(const CertificateWatcher&) = delete;

  // Checks every `interval` from now on, updating `certificates`, and calls `after_check` (if
  // any) after each check, telling whether it took a new set. Call once.
  using AfterCheck = std::function<void(bool reloaded)>;
  void Start(std::shared_ptr<ServerCertificates> certificates, absl::Duration interval,
             AfterCheck after_check = nullptr);

  // One check now, as the thread makes at each interval. Start must have been called (its
  // interval may be long).
  void Check();

 private:
  // The check; true when it took a new set. Then after_check_.
  bool CheckLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CheckAndTellLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const TlsFiles files_;
  absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  MonotonicCondVar stop_;  // signalled when stopping_ is set
  std::shared_ptr<ServerCertificates> certificates_ ABSL_GUARDED_BY(mu_);
  AfterCheck after_check_ ABSL_GUARDED_BY(mu_);
  // Fingerprints of the files' content: the set in use, a new set seen once, and a failing
  // set already reported.
  std::string in_use_ ABSL_GUARDED_BY(mu_);
  std::string unsettled_ ABSL_GUARDED_BY(mu_);
  std::string reported_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace monitor::rpc
