/*
 * Makes a P-256 certificate authority and a server certificate signed by it with OpenSSL, then
 * hands both to Qt as PEM text. makeCertificate fills in what the two have in common; make adds
 * the issuer and extensions to each and signs it last, because the signature covers everything set
 * before it. The result is built on the first call of instance() and shared from then on.
 */
#include "support/test_authority.h"

#include <QSslKey>
#include <QSslSocket>

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

QByteArray contentsOf(BIO *bio) {
  char *data = nullptr;
  // The pointer leads into memory that the BIO owns, so the bytes are copied out before the
  // caller's BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return QByteArray(data, size);
}

QByteArray pemOf(X509 *certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), certificate);
  return contentsOf(bio.get());
}

QByteArray pemOf(EVP_PKEY *key) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return contentsOf(bio.get());
}

// The issuer goes into the context because some values are worked out from it: "keyid:always"
// copies the issuer's subject key identifier, so the authority needs that extension before the
// server certificate is made.
void addExtension(X509 *certificate, X509 *issuer, int nid, const char *value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension)
    throw std::runtime_error("cannot make a certificate extension");
  // The certificate takes its own copy, so the extension made here is still ours to free.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

CertPtr makeCertificate(EVP_PKEY *key, const char *commonName, long serial) {
  CertPtr certificate(X509_new(), &X509_free);
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // Valid from an hour ago until 24 hours ahead, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
  return certificate;
}

TestAuthority make() {
  KeyPtr authorityKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  KeyPtr serverKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!authorityKey || !serverKey)
    throw std::runtime_error("cannot make test keys");

  CertPtr authority = makeCertificate(authorityKey.get(), "Tossly test authority", 1);
  // The authority is its own issuer, which together with signing by its own key makes it
  // self-signed.
  X509_set_issuer_name(authority.get(), X509_get_subject_name(authority.get()));
  addExtension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
  X509_sign(authority.get(), authorityKey.get(), EVP_sha256());

  CertPtr server = makeCertificate(serverKey.get(), "127.0.0.1", 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(authority.get()));
  addExtension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), authority.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), authority.get(), NID_subject_alt_name, "IP:127.0.0.1");
  addExtension(server.get(), authority.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the authority's key, not the server's: this is what links the server to the
  // authority.
  X509_sign(server.get(), authorityKey.get(), EVP_sha256());

  TestAuthority result;
  result.authority = QSslCertificate(pemOf(authority.get()));
  result.serverTls = QSslConfiguration::defaultConfiguration();
  result.serverTls.setLocalCertificate(QSslCertificate(pemOf(server.get())));
  // QSslKey has to be told the algorithm; it must match the EC key made above.
  result.serverTls.setPrivateKey(QSslKey(pemOf(serverKey.get()), QSsl::Ec));
  result.serverTls.setPeerVerifyMode(QSslSocket::VerifyNone);
  return result;
}

} // namespace

const TestAuthority &TestAuthority::instance() {
  static const TestAuthority made = make();
  return made;
}
