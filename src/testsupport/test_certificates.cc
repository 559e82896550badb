/*
 * Makes X.509 certificates with OpenSSL and writes each with its key as PEM files. SelfSigned and
 * Issue both lead to TestPki::Make, which fills in the certificate, signs it with its own key or
 * the issuer's, and keeps the OpenSSL objects in the result so that it can sign others.
 * TestCertificates::Make uses this to build the fixed set for the TLS tests, issuers before the
 * certificates they sign. OpenSSL failures checked on the way go through Fail, which throws.
 */
#include "testsupport/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace brivel::testsupport {

// Held by shared_ptr, so copies of a TestCertificate share one key and certificate, freed with the
// last copy. Both free functions accept null, which covers a creation that failed halfway.
struct TestCertificate::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

namespace {

[[noreturn]] void Fail(const std::string& what) {
  char reason[256] = "";
  // Takes the oldest queued error as the reason and drops the rest, so that they do not show up in
  // a later, unrelated failure.
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error("test certificate: " + what + ": " + reason);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context tells OpenSSL where to look: "hash" is computed from the subject's public key and
  // "keyid:always" copies the issuer's key identifier, so both must already be in place.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) Fail("extension " + value);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// What `write` puts into a memory BIO.
template <typename Write>
std::string PemText(const char* what, Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || write(bio) != 1) Fail(what);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string PemOf(X509* cert) {
  return PemText("certificate PEM", [&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string KeyPemOf(EVP_PKEY* key) {
  return PemText("key PEM", [&](BIO* bio) {
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string FingerprintOf(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) Fail("digest");
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // Room for a colon, two digits and the terminating zero. Bytes 0x0A and 0xFF become "0A:FF",
    // and a whole SHA-256 digest takes 95 characters.
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
    text += pair;
  }
  return text;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("test certificate: cannot write " + path);
}

}  // namespace

TestCertificate TestPki::SelfSigned(const std::string& name, const CertificateOptions& options) {
  return Make(nullptr, name, options);
}

TestCertificate TestPki::Issue(const TestCertificate& issuer, const std::string& name,
                               const CertificateOptions& options) {
  return Make(&issuer, name, options);
}

TestCertificate TestPki::Make(const TestCertificate* issuer, const std::string& name,
                              const CertificateOptions& options) {
  auto keys = std::make_shared<TestCertificate::Keys>();
  keys->key = EVP_EC_gen("P-256");
  keys->cert = X509_new();
  if (keys->key == nullptr || keys->cert == nullptr) Fail("new key");
  X509* cert = keys->cert;
  // Without an issuer the certificate signs itself, so cert and signer_cert are then the same
  // object.
  X509* signer_cert = issuer ? issuer->keys_->cert : cert;
  EVP_PKEY* signer_key = issuer ? issuer->keys_->key : keys->key;

  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  // One counter serves the whole TestPki, so no two of its certificates share a serial number,
  // whoever issued them.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial_++);
  const long day = 24 * 60 * 60;
  X509_gmtime_adj(X509_getm_notBefore(cert), options.expired ? -10 * day : -day);
  X509_gmtime_adj(X509_getm_notAfter(cert), options.expired ? -day : 30 * day);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Has to follow the subject entry: a self-signed certificate copies its own subject here, which
  // would still be empty earlier.
  X509_set_issuer_name(cert, X509_get_subject_name(signer_cert));
  X509_set_pubkey(cert, keys->key);

  AddExtension(cert, signer_cert, NID_basic_constraints, options.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(cert, signer_cert, NID_key_usage,
               options.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (!options.ca) AddExtension(cert, signer_cert, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, signer_cert, NID_subject_key_identifier, "hash");
  if (issuer) AddExtension(cert, signer_cert, NID_authority_key_identifier, "keyid:always");
  if (!options.names.empty()) {
    std::string names;
    for (const std::string& entry : options.names) names += (names.empty() ? "" : ",") + entry;
    AddExtension(cert, signer_cert, NID_subject_alt_name, names);
  }
  // The signature covers all fields and extensions, so nothing may be changed after this.
  if (X509_sign(cert, signer_key, EVP_sha256()) == 0) Fail("sign");

  TestCertificate result;
  result.keys_ = keys;
  // Tells certificates issued from this one to leave it out of their chain. For "chained" the file
  // holds itself and the intermediate, whose own chain stops before the root.
  result.root_ = issuer == nullptr;
  result.pem_ = PemOf(cert);
  result.fingerprint_ = FingerprintOf(cert);
  // A server presents its intermediates after its own certificate; the root stays with the client.
  result.chain_pem_ = result.pem_ + (issuer && !issuer->root_ ? issuer->chain_pem_ : "");
  result.cert_file_ = dir_ + "/" + name + ".pem";
  result.key_file_ = dir_ + "/" + name + ".key";
  WriteFile(result.cert_file_, result.chain_pem_);
  WriteFile(result.key_file_, KeyPemOf(keys->key));
  return result;
}

TestCertificates TestCertificates::Make(const std::string& dir) {
  TestPki pki(dir);
  CertificateOptions loopback;
  loopback.names.push_back("DNS:localhost");
  for (int i = 1; i <= kTestAddresses; ++i) loopback.names.push_back("IP:127.0.0." + std::to_string(i));
  // Keeps the names of the valid server certificate, so the dates are what a client has to reject.
  CertificateOptions expired = loopback;
  expired.expired = true;
  CertificateOptions ca;
  ca.ca = true;

  TestCertificates made;
  made.ca = pki.SelfSigned("test-ca", ca);
  made.other_ca = pki.SelfSigned("other-ca", ca);
  made.server = pki.Issue(made.ca, "server", loopback);
  made.other_name = pki.Issue(made.ca, "other-name", {.names = {"DNS:other.example"}});
  made.expired = pki.Issue(made.ca, "expired", expired);
  // Carries the right names and dates, which leaves the missing trusted issuer as the reason to
  // refuse it.
  made.self_signed = pki.SelfSigned("self-signed", loopback);
  made.intermediate = pki.Issue(made.ca, "intermediate", ca);
  made.chained = pki.Issue(made.intermediate, "chained", loopback);
  return made;
}

}  // namespace brivel::testsupport
