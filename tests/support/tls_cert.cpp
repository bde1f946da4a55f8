/*
 * Builds a P-256 key and a certificate signed by that same key in memory, then writes each to its
 * own PEM file. The key file is opened only after the certificate was written, so a late failure
 * leaves a certificate without its key.
 */
#include "support/tls_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace fl::test {

bool MakeSelfSignedCert(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return false;
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The same name as subject and issuer, as a self-signed certificate needs.
  X509_set_issuer_name(x, name);
  // Clients that check the certificate's name (with the certificate as
  // their trust anchor) find the address in the alternative names.
  X509_set_version(x, 2);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension is set, because the signature covers them.
  // X509_sign returns the signature's size, so 0 means failure.
  bool ok = X509_sign(x, key, EVP_sha256()) > 0;
  if (FILE* f = ok ? fopen(certPath.c_str(), "w") : nullptr) {
    ok = PEM_write_X509(f, x) == 1;
    fclose(f);
  } else {
    ok = false;
  }
  if (FILE* f = ok ? fopen(keyPath.c_str(), "w") : nullptr) {
    ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    fclose(f);
  } else {
    ok = false;
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace fl::test
