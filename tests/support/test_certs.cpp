/*
 * Makes X.509 certificates with OpenSSL and hands them out as PEM text, so no OpenSSL object
 * leaves a call. One builder serves both kinds: a CA signs itself, while a server certificate is
 * signed with the issuer and key parsed back from the PEM pair of an earlier CA. The CA therefore
 * has to be made first, and its two texts belong together.
 */
#include "support/test_certs.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace {

std::string pem_of_key(EVP_PKEY *key) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory BIO owns these bytes, so they are copied before it is freed.
  std::string out(data, (size_t)n);
  BIO_free(bio);
  return out;
}

std::string pem_of_cert(X509 *cert) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, (size_t)n);
  BIO_free(bio);
  return out;
}

EVP_PKEY *key_of_pem(const std::string &pem) {
  // The BIO reads pem in place, and the parsed key is a separate object the caller frees; null
  // when no key parses.
  BIO *bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

X509 *cert_of_pem(const std::string &pem) {
  BIO *bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
  X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets "hash" read the new certificate's key and "keyid" the issuer's key
  // identifier, so the public key must be set before extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A certificate for cn with a fresh key, signed by issuer (itself when null).
TestCert make_cert(const std::string &cn, X509 *issuer, EVP_PKEY *issuer_key, bool ca, const std::string &san) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *cert = X509_new();
  // The field counts from zero: 2 means version 3, the one that has extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // Clearing the top bit keeps the serial within 16 DER bytes, with no zero byte put before it:
  // 0xF3 becomes 0x73.
  serial[0] &= 0x7f;
  BIGNUM *bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)cn.c_str(), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509 *signer = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, signer, NID_subject_alt_name, san.c_str());
    add_ext(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // The signature covers the fields and extensions set above, so it comes last.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  TestCert out{pem_of_cert(cert), pem_of_key(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

TestCert MakeTestCa(const std::string &cn) { return make_cert(cn, nullptr, nullptr, true, ""); }

TestCert MakeTestServerCert(const TestCert &ca, const std::string &host) {
  unsigned char buf[16];
  // buf is scratch space, large enough for an IPv6 address. TLS clients match the two kinds of
  // name separately, so localhost must become DNS:localhost and a literal address the IP: form.
  bool ip = inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
  X509 *issuer = cert_of_pem(ca.cert_pem);
  EVP_PKEY *issuer_key = key_of_pem(ca.key_pem);
  TestCert out = make_cert(host, issuer, issuer_key, false, (ip ? "IP:" : "DNS:") + host);
  X509_free(issuer);
  EVP_PKEY_free(issuer_key);
  return out;
}

bool WriteTextFile(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose runs even after a short write, and its result counts because buffered bytes may fail
  // only when flushed.
  return fclose(f) == 0 && ok;
}
