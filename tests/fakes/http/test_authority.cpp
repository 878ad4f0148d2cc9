/*
 * Generates P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files for
 * servers and clients to load by path. Make creates a self-signed authority, then a server
 * certificate signed with that authority's key, and returns only the file paths; the keys in
 * memory are freed. Shared and Stranger each run Make once and keep the result, and their files
 * lie side by side in one temporary folder.
 */
#include "tests/fakes/http/test_authority.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace fakes {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test authority: ") + what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// The context carries issuer and subject because "hash" is computed from the subject's public key
// and "keyid:always" is copied from the issuer's key identifier. The public key must therefore be
// set first.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // Appends a copy of the extension, so the one made here is still freed below.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Whether the certificate's P-256 ECDSA signature has an r and an s of 32
// bytes each.
bool FullLengthSignature(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  // The signature is a DER sequence of two integers. Decoding moves `der` forward, and r and s
  // belong to `decoded`, so neither is freed separately.
  const unsigned char* der = ASN1_STRING_get0_data(signature);
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> decoded(
      d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature)), &ECDSA_SIG_free);
  Check(decoded != nullptr, "reading the signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(decoded.get(), &r, &s);
  // BN_num_bytes ignores leading zero bytes: an r below 2^248 counts as 31 bytes or fewer and
  // fails.
  return BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
}

// A null issuer makes the certificate self-signed, and `issuer_key` must then be the private half
// of `key`. Otherwise it must belong to `issuer`, or clients cannot verify the signature.
Cert NewCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
             long serial, bool is_ca) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a clock running slightly behind still accepts it, until 30 days
  // (2,592,000 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // Comes after the subject is filled in, since for a self-signed certificate the signer is this
  // same object and its name would still be empty.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid:always" needs this identifier on the authority; without it,
    // adding that extension fails.
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Wine's certificate chains find an ECDSA signature whose r or s is
  // shorter than the curve's 32 bytes (about one signature in 128) not
  // valid, where Windows and OpenSSL accept it: the Windows programs under
  // test would refuse such a certificate now and then. Signing again draws
  // a new r and s.
  do {
    // Signing comes last because the signature covers all the fields and extensions above.
    Check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  } while (!FullLengthSignature(cert.get()));
  return cert;
}

// Either pointer may be null and is then left out. The key is written without a passphrase, so
// servers can load it unattended.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "writing a file");
  if (cert != nullptr) PEM_write_X509(f, cert);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

std::filesystem::path Folder() {
  // The folder goes with the process.
  static const testing_support::TempDir folder;
  return folder.Path();
}

}  // namespace

TestAuthority TestAuthority::Make(const std::string& name) {
  Key ca_key = NewKey();
  Cert ca = NewCert(ca_key.get(), "Tolvane test authority " + name, nullptr, ca_key.get(), 1, true);
  Key server_key = NewKey();
  Cert server = NewCert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);

  TestAuthority authority;
  std::filesystem::path folder = Folder();
  // The name prefixes each file, which keeps "shared-ca.pem" and "stranger-ca.pem" apart in the
  // common folder.
  authority.ca_file = (folder / (name + "-ca.pem")).string();
  authority.server_cert_file = (folder / (name + "-server.pem")).string();
  authority.server_key_file = (folder / (name + "-server.key")).string();
  WritePem(authority.ca_file, ca.get(), nullptr);
  WritePem(authority.server_cert_file, server.get(), nullptr);
  WritePem(authority.server_key_file, nullptr, server_key.get());
  return authority;
}

const TestAuthority& TestAuthority::Shared() {
  // Initialized once even when several threads call first together. If Make throws, the next call
  // tries again.
  static const TestAuthority authority = Make("shared");
  return authority;
}

const TestAuthority& TestAuthority::Stranger() {
  static const TestAuthority authority = Make("stranger");
  return authority;
}

}  // namespace fakes
