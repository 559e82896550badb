#pragma once

#include <memory>
#include <string>
#include <vector>

namespace brivel::testsupport {

// Certificates made for a test in its own folder with the OpenSSL API: CAs, intermediates and
// server certificates, valid, expired or for another name. Keys are EC P-256 (quick to make).
//
// A certificate's file holds the certificate followed by the intermediates between it and its
// root (the form a server presents); a root's file holds the root alone, ready as a CA file.
class TestCertificate {
 public:
  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }
  // The certificate alone, PEM.
  const std::string& Pem() const { return pem_; }
  // SHA-256 of the certificate as `openssl x509 -noout -fingerprint -sha256` prints it after its
  // "=": upper-case hex pairs joined by colons.
  const std::string& Fingerprint() const { return fingerprint_; }

  struct Keys;  // the OpenSSL objects, for issuing further certificates

 private:
  friend class TestPki;
  std::string cert_file_, key_file_, pem_, chain_pem_, fingerprint_;
  bool root_ = false;
  std::shared_ptr<Keys> keys_;
};

struct CertificateOptions {
  // Subject alternative names, each "DNS:name" or "IP:address". Empty: none.
  std::vector<std::string> names;
  bool ca = false;       // a CA (may sign certificates)
  bool expired = false;  // valid from ten days ago until yesterday
};

class TestPki {
 public:
  // Files go into `dir` (which must exist), named after each certificate's name.
  explicit TestPki(std::string dir) : dir_(std::move(dir)) {}

  // A self-signed certificate with the common name `name`: a root CA (options.ca) or a server's
  // own. Throws std::runtime_error when OpenSSL fails.
  TestCertificate SelfSigned(const std::string& name, const CertificateOptions& options);
  // A certificate signed by `issuer` (a CA made here).
  TestCertificate Issue(const TestCertificate& issuer, const std::string& name, const CertificateOptions& options);

 private:
  TestCertificate Make(const TestCertificate* issuer, const std::string& name, const CertificateOptions& options);
  std::string dir_;
  long serial_ = 1;
};

// The certificates of the TLS tests, made in one folder. The server certificates but other_name
// are valid for "localhost" and the loopback addresses kTestAddresses.
struct TestCertificates {
  static constexpr int kTestAddresses = 8;  // 127.0.0.1 to 127.0.0.8

  TestCertificate ca;            // the root the client is given (CaFile)
  TestCertificate other_ca;      // a root that signed none of the servers
  TestCertificate server;        // by ca
  TestCertificate other_name;    // by ca, for "other.example" only
  TestCertificate expired;       // by ca, expired yesterday
  TestCertificate self_signed;   // its own issuer
  TestCertificate intermediate;  // a CA by ca
  TestCertificate chained;       // by intermediate; its file holds the intermediate after it

  // Throws std::runtime_error when a certificate cannot be made.
  static TestCertificates Make(const std::string& dir);
};

}  // namespace brivel::testsupport
