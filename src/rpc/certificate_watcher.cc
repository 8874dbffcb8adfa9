#include "rpc/certificate_watcher.h"

#include <openssl/evp.h>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "common/thread_name.h"
#include "logging/logger.h"
#include "rpc/openssl_util.h"
#include "rpc/tls_parsing.h"

namespace monitor::rpc {
namespace {

// The three TLS files as read at one moment: their bytes, or the error of reading them.
struct TlsFileContents {
  std::string chain;
  SecretText key;
  std::string client_ca;
  std::string crl;
  absl::Status read;  // the first failed read, if any

  explicit TlsFileContents(const TlsFiles& files) {
    for (auto [path, text] :
         {std::pair{&files.certificate_file, &chain}, std::pair{&files.key_file, &key.get()},
          std::pair{&files.client_ca_file, &client_ca}, std::pair{&files.crl_file, &crl}}) {
      if (path->empty()) continue;
      if (absl::Status status = ReadFileInto(*path, *text); !status.ok() && read.ok()) {
        read = status;
      }
    }
  }

  // A SHA-256 digest of what was read (the errors included), to tell one state of the files from
  // another without keeping the key's bytes.
  std::string Fingerprint() const {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    const std::string error(read.message().data(), read.message().size());
    for (const std::string* part :
         std::initializer_list<const std::string*>{&chain, &key.get(), &client_ca, &crl, &error}) {
      const uint64_t length = part->size();
      EVP_DigestUpdate(context, &length, sizeof length);
      EVP_DigestUpdate(context, part->data(), part->size());
    }
    EVP_DigestFinal_ex(context, reinterpret_cast<unsigned char*>(digest.data()), &size);
    EVP_MD_CTX_free(context);
    digest.resize(size);
    return digest;
  }
};

}  // namespace

CertificateWatcher::CertificateWatcher(TlsFiles files)
    : files_(std::move(files)), in_use_(TlsFileContents(files_).Fingerprint()) {}

CertificateWatcher::~CertificateWatcher() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  stop_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

void CertificateWatcher::Start(std::shared_ptr<ServerCertificates> certificates,
                               absl::Duration interval, AfterCheck after_check) {
  {
    absl::MutexLock lock(&mu_);
    certificates_ = std::move(certificates);
    after_check_ = std::move(after_check);
  }
  thread_ = std::thread([this, interval] {
    NameThisThread("tls-reload");
    absl::MutexLock lock(&mu_);
    while (!stop_.AwaitWithTimeout(&mu_, stopping_, interval)) CheckAndTellLocked();
  });
}

void CertificateWatcher::Check() {
  absl::MutexLock lock(&mu_);
  CheckAndTellLocked();
}

void CertificateWatcher::CheckAndTellLocked() {
  const bool reloaded = CheckLocked();
  if (after_check_) after_check_(reloaded);
}

bool CertificateWatcher::CheckLocked() {
  const TlsFileContents contents(files_);
  const std::string fingerprint = contents.Fingerprint();
  if (fingerprint == in_use_ || fingerprint == reported_) {
    unsettled_.clear();
    return false;
  }
  // Files are rarely all replaced at one instant, nor written in one go: a set is judged only
  // once it has stayed the same for one more interval.
  if (fingerprint != unsettled_) {
    unsettled_ = fingerprint;
    return false;
  }
  absl::Status status = contents.read;
  std::optional<KeyPair> key_pair;
  std::string client_ca_pem;
  std::shared_ptr<const RevocationList> revocations;
  if (status.ok()) {
    absl::StatusOr<KeyPair> parsed =
        ParseKeyPair(files_.certificate_file, contents.chain, files_.key_file, contents.key.get());
    // Every block of the CA file must decode, unlike at start: a file caught while it is being
    // rewritten would otherwise pass for a smaller pool and refuse the agents of the part missing.
    std::vector<X509Ptr> authorities;
    const absl::Status ca_parsed =
        ParseChain(files_.client_ca_file, contents.client_ca, authorities, client_ca_pem);
    if (!parsed.ok()) {
      status = parsed.status();
    } else if (!ca_parsed.ok()) {
      status = ca_parsed;
    } else if (!files_.crl_file.empty()) {
      absl::StatusOr<std::shared_ptr<const RevocationList>> crl =
          RevocationList::Parse(files_.crl_file, contents.crl, client_ca_pem);
      if (crl.ok()) {
        revocations = *std::move(crl);
      } else {
        status = crl.status();
      }
    }
    if (status.ok()) key_pair.emplace(*std::move(parsed));
  }
  if (status.ok()) {
    certificates_->Replace(*std::move(key_pair), std::move(client_ca_pem), revocations);
    in_use_ = fingerprint;
    unsettled_.clear();
    reported_.clear();
    if (revocations != nullptr) {
      logging::Info("TLS material reloaded: new connections use ", files_.certificate_file, ", ",
                    files_.key_file, ", ", files_.client_ca_file, " and ", files_.crl_file, " (",
                    revocations->size(), " certificates revoked)");
    } else {
      logging::Info("TLS material reloaded: new connections use ", files_.certificate_file, ", ",
                    files_.key_file, " and ", files_.client_ca_file);
    }
    return true;
  }
  unsettled_.clear();
  reported_ = fingerprint;
  logging::Error("TLS material not reloaded, the current one stays in use: ", status);
  return false;
}

}  // namespace monitor::rpc
