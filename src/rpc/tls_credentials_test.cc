#include "rpc/tls_credentials.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "common/testing/temp_directory.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/testing/log_capture.h"
#include "rpc/certificate_watcher.h"
#include "rpc/testing/test_certificates.h"

namespace monitor::rpc {
namespace {

using logging::test::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;

// The P-256 curve's name, as `openssl ecparam -genkey` writes it ahead of the key.
constexpr char kEcParameters[] =
    "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
constexpr char kCorruptCertificate[] =
    "-----BEGIN CERTIFICATE-----\nMIIBAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
    "-----END CERTIFICATE-----\n";

std::string EncryptedKey(const std::string& key_pem) {
  BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  char password[] = "secret";
  PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, password);
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(out);
  EVP_PKEY_free(key);
  BIO_free(in);
  return pem;
}

int CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int count = 0;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(certificate);
    ++count;
  }
  BIO_free(bio);
  return count;
}

class TlsMaterialTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return folder_.Write(name, content);
  }

  // The material of `files` as they are, updated by `watcher`, which checks only when told to.
  static std::shared_ptr<ServerCertificates> StartWatching(CertificateWatcher& watcher,
                                                           const TlsFiles& files) {
    absl::StatusOr<KeyPair> pair = LoadKeyPair(files.certificate_file, files.key_file);
    EXPECT_TRUE(pair.ok()) << pair.status();
    if (!pair.ok()) return nullptr;
    auto certificates = std::make_shared<ServerCertificates>(
        *std::move(pair), LoadClientCaPool(files.client_ca_file));
    watcher.Start(certificates, absl::Hours(1));
    return certificates;
  }

  const monitor::test::TempDirectory folder_;
  const std::string& directory_ = folder_.path();
  test::TestAuthority authority_{"material test CA"};
};

TEST_F(TlsMaterialTest, AKeyPairLoadsWithItsWholeChainAndOnlyItsKey) {
  test::KeyAndCertificate server = authority_.IssueServer();
  std::string chain = "junk before\n" + server.certificate_pem + kEcParameters +
                      authority_.certificate_pem() + "junk after\n";
  absl::StatusOr<KeyPair> pair =
      LoadKeyPair(Write("server.crt", chain), Write("server.key", kEcParameters + server.key_pem));
  ASSERT_TRUE(pair.ok()) << pair.status();
  EXPECT_EQ(CountCertificates(pair->certificate_chain_pem()), 2);
  EXPECT_THAT(pair->certificate_chain_pem(), Not(HasSubstr("EC PARAMETERS")));
  EXPECT_THAT(pair->private_key_pem(), HasSubstr("-----BEGIN PRIVATE KEY-----"));

  // A key pair that works is one the TLS layer takes.
  EXPECT_NE(MakeServerCredentials(*pair, authority_.certificate_pem()), nullptr);
}

// The end of validity of the server's own certificate, the first of its chain: the expiry gauge.
TEST_F(TlsMaterialTest, TheServerCertificatesEndOfValidityIsKnown) {
  test::CertificateOptions options;
  options.usage = test::KeyUsage::kServerAuth;
  options.not_after = absl::FromUnixSeconds(1893456000);  // 2030-01-01T00:00:00Z
  test::KeyAndCertificate server = authority_.Issue(options);
  const std::string chain = server.certificate_pem + authority_.certificate_pem();
  absl::StatusOr<absl::Time> end = CertificateNotAfter(chain);
  ASSERT_TRUE(end.ok()) << end.status();
  EXPECT_EQ(*end, absl::FromUnixSeconds(1893456000));
  EXPECT_EQ(ServerCertificates(KeyPair(chain, server.key_pem), "").certificate_not_after(), *end);
  EXPECT_FALSE(CertificateNotAfter("no certificate\n").ok());
}

TEST_F(TlsMaterialTest, KeyPairFailuresNameTheFileAndNeverShowTheKey) {
  test::KeyAndCertificate server = authority_.IssueServer();
  test::KeyAndCertificate other = authority_.IssueServer();
  const std::string crt = Write("server.crt", server.certificate_pem);
  const std::string key = Write("server.key", server.key_pem);
  const std::string missing = directory_ + "/missing.pem";
  const std::string key_body = server.key_pem.substr(sizeof("-----BEGIN PRIVATE KEY-----"), 32);
  struct Case {
    std::string certificate_file;
    std::string key_file;
    std::string error;
  };
  const Case cases[] = {
      {missing, key, "open " + missing + ": No such file or directory"},
      {crt, missing, "open " + missing + ": No such file or directory"},
      {directory_, key, "read " + directory_ + ": Is a directory"},
      {Write("empty.crt", ""), key, "no certificate found in " + directory_ + "/empty.crt"},
      {Write("key-only.crt", server.key_pem), key,
       "no certificate found in " + directory_ + "/key-only.crt"},
      {Write("corrupt.crt", server.certificate_pem + kCorruptCertificate), key,
       "certificate 2 in " + directory_ + "/corrupt.crt cannot be decoded: "},
      {crt, Write("no-key.key", server.certificate_pem),
       "no private key found in " + directory_ + "/no-key.key"},
      {crt, Write("encrypted.key", EncryptedKey(server.key_pem)),
       "the private key in " + directory_ +
           "/encrypted.key is encrypted; the server needs it unencrypted"},
      {crt, Write("corrupt.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "the private key in " + directory_ + "/corrupt.key cannot be decoded: "},
      {crt, Write("other.key", other.key_pem + server.key_pem),
       "the private key in " + directory_ + "/other.key does not belong to the certificate in " +
           crt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    absl::StatusOr<KeyPair> pair = LoadKeyPair(c.certificate_file, c.key_file);
    ASSERT_FALSE(pair.ok());
    EXPECT_THAT(std::string(pair.status().message()), ::testing::StartsWith(c.error));
    EXPECT_THAT(std::string(pair.status().message()), Not(HasSubstr(key_body)));
  }
}

TEST_F(TlsMaterialTest, TheClientCaPoolKeepsEveryCertificateThatDecodes) {
  test::TestAuthority second("second CA");
  struct Case {
    std::string name;
    std::string content;
    int certificates;
  };
  const Case cases[] = {
      {"two.pem", authority_.certificate_pem() + second.certificate_pem(), 2},
      {"mixed.pem",
       "text\n" + authority_.certificate_pem() + kEcParameters + kCorruptCertificate +
           second.certificate_pem(),
       2},
      {"nothing.pem", "no PEM here\n", 0},
      {"empty.pem", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountCertificates(LoadClientCaPool(Write(c.name, c.content))), c.certificates);
  }
  EXPECT_EQ(LoadClientCaPool(directory_ + "/missing.pem"), "");
}

// The watcher hands a new set to the TLS layer only when two checks in a row see it, every file is
// readable, the key belongs to the certificate and every block of the CA file decodes, one at
// least a certificate; the TLS layer sees each set taken once.
TEST_F(TlsMaterialTest, TheWatcherTakesOnlyASetThatWorks) {
  test::KeyAndCertificate first = authority_.IssueServer();
  const TlsFiles files = {Write("server.crt", first.certificate_pem),
                          Write("server.key", first.key_pem),
                          Write("ca.crt", authority_.certificate_pem())};
  CertificateWatcher watcher(files);
  std::shared_ptr<ServerCertificates> certificates = StartWatching(watcher, files);
  // The TLS layer's view: a new set, or "unchanged".
  auto fetch = [&] {
    grpc_ssl_server_certificate_config* config = nullptr;
    grpc_ssl_certificate_config_reload_status status = certificates->FetchForTls(&config);
    if (config != nullptr) grpc_ssl_server_certificate_config_destroy(config);
    return status;
  };
  EXPECT_EQ(fetch(), GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_NEW);  // the first set
  EXPECT_EQ(fetch(), GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED);

  test::KeyAndCertificate second = authority_.IssueServer();
  const std::string two_authorities = test::TestAuthority("next").certificate_pem() +
                                      test::TestAuthority("after").certificate_pem();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool taken;
    std::function<void()> rewrite = nullptr;  // after the first check
  };
  const Case cases[] = {
      {"nothing changed", [] {}, false},
      {"a key of another certificate", [&] { Write("server.key", second.key_pem); }, false},
      {"the key's certificate too", [&] { Write("server.crt", second.certificate_pem); }, true},
      {"no key file", [&] { std::filesystem::remove(files.key_file); }, false},
      {"the key back", [&] { Write("server.key", second.key_pem); }, false},  // the set in use
      {"no certificate in the CA file", [&] { Write("ca.crt", "nothing\n"); }, false},
      {"a CA file cut in the middle of its second certificate",
       [&] { Write("ca.crt", two_authorities.substr(0, two_authorities.size() * 3 / 4)); }, false},
      {"a CA file with a certificate that does not decode",
       [&] { Write("ca.crt", authority_.certificate_pem() + kCorruptCertificate); }, false},
      {"a CA file rewritten between two checks, each state whole",
       [&] { Write("ca.crt", test::TestAuthority("third").certificate_pem()); }, true,
       [&] { Write("ca.crt", authority_.certificate_pem() + two_authorities); }},
      {"a new CA", [&] { Write("ca.crt", two_authorities); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    c.prepare();
    watcher.Check();
    EXPECT_EQ(fetch(), GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED);  // seen once: not judged
    if (c.rewrite) {
      c.rewrite();
      watcher.Check();
      EXPECT_EQ(fetch(), GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED);  // changed: seen once
    }
    watcher.Check();
    watcher.Check();
    EXPECT_EQ(fetch(), c.taken ? GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_NEW
                               : GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED);
    // One line for a set taken, one Error line for a new set refused, none when nothing changed.
    const std::vector<LogCapture::Line> lines = log.Lines();
    ASSERT_EQ(lines.size(), c.name == "nothing changed" || c.name == "the key back" ? 0u : 1u);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].level, c.taken ? "INFO" : "ERROR");
    }
  }
}

}  // namespace
}  // namespace monitor::rpc
