/*
 * Builds a small certificate hierarchy in memory with OpenSSL and returns it as PEM text. Four
 * fresh P-256 keys are made; a CA certificate then signs two leaf certificates, and a fourth leaf
 * signs itself. makeCert fills in one certificate and adds its extensions through addExt before
 * signing it, and certPem and keyPem serialize the results through memory BIOs. The CA must exist
 * before its leaves, since they take its certificate and key as issuer; the unique_ptr wrappers
 * free every object on each return path.
 */
#include "tests/tts/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace ttstest {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names issuer and subject so extensions that refer to either can be built.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // Index -1 appends the extension at the end; the local copy is freed whether or not adding it
  // worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Issuer null: self-signed.
Cert makeCert(EVP_PKEY* key, const char* cn, const char* san, bool isCA, X509* issuer, EVP_PKEY* issuerKey,
              long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509* c = cert.get();
  // Version numbers are zero-based, so 2 means X.509 v3.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Starting an hour in the past lets a clock that is slightly behind still accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer, the certificate is its own signer: issuer name equals subject name.
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  bool ok = isCA ? addExt(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
                       addExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign")
                 : addExt(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
                       addExt(c, signer, NID_ext_key_usage, "serverAuth");
  if (san) ok = ok && addExt(c, signer, NID_subject_alt_name, san);
  // A failed extension or signature yields null, which certPem later turns into an empty string.
  if (!ok || X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

std::string certPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!cert || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  char* data = nullptr;
  // The memory buffer is not NUL-terminated, so its length comes from n.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // Null cipher arguments write the private key unencrypted.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Key newKey() { return Key(EVP_EC_gen("P-256")); }

}  // namespace

TestPKI MakeTestPKI() {
  TestPKI out;
  Key caKey = newKey(), serverKey = newKey(), otherKey = newKey(), selfKey = newKey();
  // Any key failure returns every field empty.
  if (!caKey || !serverKey || !otherKey || !selfKey) return out;
  Cert ca = makeCert(caKey.get(), "test ca", nullptr, true, nullptr, nullptr, 1);
  if (!ca) return out;
  Cert server = makeCert(serverKey.get(), "127.0.0.1", "IP:127.0.0.1", false, ca.get(), caKey.get(), 2);
  Cert other = makeCert(otherKey.get(), "127.0.0.2", "IP:127.0.0.2", false, ca.get(), caKey.get(), 3);
  Cert self = makeCert(selfKey.get(), "127.0.0.1", "IP:127.0.0.1", false, nullptr, nullptr, 4);
  out.caCertPem = certPem(ca.get());
  out.serverCertPem = certPem(server.get());
  out.serverKeyPem = keyPem(serverKey.get());
  out.otherHostCertPem = certPem(other.get());
  out.otherHostKeyPem = keyPem(otherKey.get());
  out.selfSignedCertPem = certPem(self.get());
  out.selfSignedKeyPem = keyPem(selfKey.get());
  return out;
}

}  // namespace ttstest
