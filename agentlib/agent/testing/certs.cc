/*
 * Builds a two-level certificate chain in memory, a self-signed CA and a server certificate signed
 * with the CA's key, then writes both certificates and the server's key as PEM. newKey gives each
 * certificate its own key, newCert fills in the fields both share, and addExt attaches extensions
 * one at a time. MakeTestCerts sets the issuers and signs, each time after the last extension,
 * because the signature covers them all. The CA's private key stays in memory and is gone when the
 * call returns.
 */
#include "agentlib/agent/testing/certs.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kivo::agent::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void check(bool ok) {
  if (!ok) std::abort();
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr);
  return key;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these certificates: "hash" digests the subject's public key, and
  // "keyid:always" copies the issuer's key identifier, so the issuer must have its own identifier
  // before it is passed here.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

CertPtr newCert(EVP_PKEY* key, const char* commonName, long serial) {
  CertPtr cert(X509_new());
  check(cert != nullptr);
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour back, so a slightly slow clock still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr);
  check(PEM_write_X509(f, cert) == 1);
  std::fclose(f);
}

}  // namespace

TestCerts MakeTestCerts(const std::string& dir, const std::vector<std::string>& altNames) {
  TestCerts files{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};

  KeyPtr caKey = newKey();
  CertPtr ca = newCert(caKey.get(), "kivo test CA", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0);

  KeyPtr serverKey = newKey();
  CertPtr server = newCert(serverKey.get(), "kivo test server", 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& name : altNames) san += (san.empty() ? "" : ",") + name;
  addExt(server.get(), ca.get(), NID_subject_alt_name, san);
  addExt(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExt(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0);

  writeCert(files.caFile, ca.get());
  writeCert(files.certFile, server.get());
  FILE* f = std::fopen(files.keyFile.c_str(), "w");
  check(f != nullptr);
  // No cipher and no passphrase, so a server can load the key without prompting.
  check(PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1);
  std::fclose(f);
  return files;
}

}  // namespace kivo::agent::testing
