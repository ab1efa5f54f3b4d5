/*
 * Creates a self-signed RSA identity with OpenSSL, and checks that a given key and certificate
 * belong together. Generation runs in a fixed order: key, subject name, a request signed with the
 * key, then a certificate built from that request, with key and certificate returned as PEM text.
 * Failed steps throw std::runtime_error through require, and the unique_ptr aliases free whatever
 * was made up to then. The check reads both PEM texts back and reports problems the same way.
 */
#include "net/security_context.h"

#include <array>
#include <ctime>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <string>

namespace {

constexpr int kKeyBits = 2048;
constexpr unsigned long kPublicExponent = 65537;
constexpr long kSerialNumber = 1;
constexpr long kX509Version3 = 2; // versions count from zero on the wire

struct NameAttribute {
  int nid;
  const char *value;
};

// CN first, then the five attributes a peer expects to find present but empty.
constexpr std::array kSubject{
    NameAttribute{NID_commonName, "User"},         NameAttribute{NID_organizationName, ""},
    NameAttribute{NID_organizationalUnitName, ""}, NameAttribute{NID_localityName, ""},
    NameAttribute{NID_stateOrProvinceName, ""},    NameAttribute{NID_countryName, ""},
};

// The free function is part of the type, so the smart pointers need not store a function pointer.
template <auto Free> struct Deleter {
  template <typename T> void operator()(T *pointer) const { Free(pointer); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using NameEntryPtr = std::unique_ptr<X509_NAME_ENTRY, Deleter<X509_NAME_ENTRY_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

[[noreturn]] void fail(const char *step) {
  std::string message = std::string("Cannot create the TLS identity: ") + step;
  // Takes the oldest entry of this thread's error queue, usually the one nearest the cause. Zero
  // means OpenSSL recorded nothing, and the message then names only the step.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    message += " (";
    message += text.data();
    message += ')';
  }
  // Drops the remaining entries, so they cannot be mistaken for the cause of a later failure on
  // this thread.
  ERR_clear_error();
  throw std::runtime_error(message);
}

void require(bool ok, const char *step) {
  if (!ok)
    fail(step);
}

PkeyPtr generateRsaKey() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  require(ctx != nullptr, "key context");
  require(EVP_PKEY_keygen_init(ctx.get()) == 1, "key generation setup");
  require(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBits) == 1, "key size");
  BignumPtr exponent(BN_new());
  require(exponent && BN_set_word(exponent.get(), kPublicExponent) == 1, "public exponent");
  // The set1 form copies the number, so exponent still owns its BIGNUM and frees it on return.
  require(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) == 1, "public exponent");
  EVP_PKEY *key = nullptr;
  // Given a null pointer, this allocates the key. Nothing between success and the PkeyPtr below
  // can throw, so the raw pointer does not leak.
  require(EVP_PKEY_generate(ctx.get(), &key) == 1, "key generation");
  return PkeyPtr(key);
}

NamePtr subjectName() {
  NamePtr name(X509_NAME_new());
  require(name != nullptr, "subject name");
  for (const NameAttribute &attribute : kSubject) {
    // A plain string type (not an MBSTRING_* one) skips the length table,
    // which would reject an empty country.
    const auto *bytes = reinterpret_cast<const unsigned char *>(attribute.value);
    // The length leaves out the terminating zero: "User" gives 4 and an empty value gives 0.
    NameEntryPtr entry(
        X509_NAME_ENTRY_create_by_NID(nullptr, attribute.nid, V_ASN1_PRINTABLESTRING, bytes,
                                      static_cast<int>(std::char_traits<char>::length(attribute.value))));
    require(entry != nullptr, "subject attribute");
    // Adds a copy, so entry still frees its own object. Position -1 appends and set 0 starts a new
    // component, which keeps the order of kSubject.
    require(X509_NAME_add_entry(name.get(), entry.get(), -1, 0) == 1, "subject attribute");
  }
  return name;
}

ReqPtr signingRequest(EVP_PKEY *key, X509_NAME *name) {
  ReqPtr request(X509_REQ_new());
  require(request != nullptr, "signing request");
  // Version 1 of a request is encoded as 0.
  require(X509_REQ_set_version(request.get(), 0) == 1, "request version");
  require(X509_REQ_set_subject_name(request.get(), name) == 1, "request subject");
  require(X509_REQ_set_pubkey(request.get(), key) == 1, "request key");
  // Signing comes last because the signature covers the fields set above. It returns the
  // signature's size, hence the test for more than zero rather than for 1.
  require(X509_REQ_sign(request.get(), key, EVP_sha256()) > 0, "request signature");
  return request;
}

CertPtr selfSignedCertificate(X509_REQ *request, EVP_PKEY *key, long validitySeconds) {
  // A get0 pointer stays owned by the request and must not be freed here.
  EVP_PKEY *requestKey = X509_REQ_get0_pubkey(request);
  // The signature verifies only if the request was signed with the private half of the key it
  // carries.
  require(requestKey != nullptr && X509_REQ_verify(request, requestKey) == 1, "request check");

  CertPtr cert(X509_new());
  require(cert != nullptr, "certificate");
  require(X509_set_version(cert.get(), kX509Version3) == 1, "certificate version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), kSerialNumber) == 1, "serial number");
  // Also borrowed from the request; both setters below copy it. The same name as issuer and
  // subject is what a self-signed certificate carries.
  X509_NAME *name = X509_REQ_get_subject_name(request);
  require(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  require(X509_set_subject_name(cert.get(), name) == 1, "subject");
  // One clock reading for both ends keeps the span exact.
  const time_t now = std::time(nullptr);
  require(ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) != nullptr, "validity start");
  // With validitySeconds at 86400 the certificate ends exactly one day after its start.
  require(ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + validitySeconds) != nullptr, "validity end");
  require(X509_set_pubkey(cert.get(), requestKey) == 1, "certificate key");
  // Must follow every setter, as a field changed afterwards would no longer match the signature.
  // The key has to be the private half of requestKey, or the certificate would not verify against
  // itself.
  require(X509_sign(cert.get(), key, EVP_sha256()) > 0, "certificate signature");
  return cert;
}

QByteArray bioBytes(BIO *bio) {
  char *data = nullptr;
  // The pointer leads into the BIO's own memory; the QByteArray below copies it, so the result
  // outlives the BIO.
  const long size = BIO_get_mem_data(bio, &data);
  return QByteArray(data, static_cast<qsizetype>(size));
}

// The null cipher and password arguments mean the PEM text holds the key unencrypted.
QByteArray pkcs1Pem(EVP_PKEY *key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  require(bio != nullptr, "key output");
  // The traditional form of an RSA key is its PKCS #1 RSAPrivateKey.
  require(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key encoding");
  return bioBytes(bio.get());
}

QByteArray certificatePem(X509 *cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  require(bio != nullptr, "certificate output");
  require(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate encoding");
  return bioBytes(bio.get());
}

} // namespace

SecurityContextResult generateSecurityContext(long validitySeconds) {
  PkeyPtr key = generateRsaKey();
  NamePtr name = subjectName();
  ReqPtr request = signingRequest(key.get(), name.get());
  CertPtr cert = selfSignedCertificate(request.get(), key.get(), validitySeconds);
  // Both PEM texts are independent copies, so the OpenSSL objects can be freed on return.
  return SecurityContextResult{pkcs1Pem(key.get()), certificatePem(cert.get())};
}

void checkSecurityContext(const SecurityContextResult &identity) {
  // A memory BIO made this way reads the caller's bytes in place, so identity must stay unchanged
  // until the parsing below is done.
  BioPtr keyBio(BIO_new_mem_buf(identity.privateKeyPem.constData(), int(identity.privateKeyPem.size())));
  BioPtr certBio(BIO_new_mem_buf(identity.certificatePem.constData(), int(identity.certificatePem.size())));
  require(keyBio && certBio, "reading the identity");
  // This reader takes the PKCS #1 form written by pkcs1Pem as well as PKCS #8.
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  require(key != nullptr, "the private key PEM is unreadable");
  CertPtr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  require(cert != nullptr, "the certificate PEM is unreadable");
  // Compares the public key in the certificate with that of the private key.
  require(X509_check_private_key(cert.get(), key.get()) == 1, "the certificate does not match the key");
}
