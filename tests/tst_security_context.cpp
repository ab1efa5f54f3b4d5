#include "net/security_context.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QTest>

#include <ctime>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

template <auto Free> struct Deleter {
  template <typename T> void operator()(T *pointer) const { Free(pointer); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

BioPtr readBio(const QByteArray &pem) { return BioPtr(BIO_new_mem_buf(pem.constData(), int(pem.size()))); }

PkeyPtr parseKey(const QByteArray &pem) {
  BioPtr bio = readBio(pem);
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

CertPtr parseCert(const QByteArray &pem) {
  BioPtr bio = readBio(pem);
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

BignumPtr bignumParam(const EVP_PKEY *key, const char *name) {
  BIGNUM *value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  return BignumPtr(value);
}

} // namespace

class SecurityContextTest final : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase() {
    m_first = generateSecurityContext();
    m_key = parseKey(m_first.privateKeyPem);
    m_cert = parseCert(m_first.certificatePem);
    QVERIFY(m_key);
    QVERIFY(m_cert);
  }

  void keyIsPkcs1Rsa2048() {
    QVERIFY(m_first.privateKeyPem.startsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    QVERIFY(m_first.privateKeyPem.trimmed().endsWith("-----END RSA PRIVATE KEY-----"));
    QCOMPARE(EVP_PKEY_get_base_id(m_key.get()), EVP_PKEY_RSA);
    QCOMPARE(EVP_PKEY_get_bits(m_key.get()), 2048);
    BignumPtr exponent = bignumParam(m_key.get(), OSSL_PKEY_PARAM_RSA_E);
    QVERIFY(exponent);
    QCOMPARE(BN_get_word(exponent.get()), 65537UL);
  }

  void certificateFields() {
    X509 *cert = m_cert.get();
    QCOMPARE(X509_get_version(cert), 2L); // v3
    QCOMPARE(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1L);
    QCOMPARE(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    QCOMPARE(X509_get_ext_count(cert), 0);

    int days = -1;
    int seconds = -1;
    QVERIFY(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)) == 1);
    QCOMPARE(qint64(days) * 86400 + seconds, 86400);
    // It starts now, not at some fixed or skewed instant.
    const time_t now = std::time(nullptr);
    QVERIFY(X509_cmp_time(X509_get0_notBefore(cert), const_cast<time_t *>(&now)) <= 0);
    const time_t aMinuteAgo = now - 60;
    QVERIFY(X509_cmp_time(X509_get0_notBefore(cert), const_cast<time_t *>(&aMinuteAgo)) > 0);
  }

  void subjectAndIssuer_data() {
    QTest::addColumn<bool>("issuer");
    QTest::newRow("subject") << false;
    QTest::newRow("issuer") << true;
  }

  void subjectAndIssuer() {
    QFETCH(bool, issuer);
    const X509_NAME *name = issuer ? X509_get_issuer_name(m_cert.get()) : X509_get_subject_name(m_cert.get());
    const int expectedNids[] = {NID_commonName,   NID_organizationName,    NID_organizationalUnitName,
                                NID_localityName, NID_stateOrProvinceName, NID_countryName};
    QCOMPARE(X509_NAME_entry_count(name), 6);
    for (int i = 0; i < 6; ++i) {
      const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
      QCOMPARE(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), expectedNids[i]);
      const ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
      QCOMPARE(ASN1_STRING_type(value), V_ASN1_PRINTABLESTRING);
      const QByteArray text(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
      QCOMPARE(text, i == 0 ? QByteArray("User") : QByteArray());
      // Each attribute is its own relative distinguished name.
      QCOMPARE(X509_NAME_ENTRY_set(entry), i);
    }
    QCOMPARE(X509_NAME_cmp(X509_get_subject_name(m_cert.get()), X509_get_issuer_name(m_cert.get())), 0);
  }

  void certificateIsSignedByItsKey() {
    QCOMPARE(X509_verify(m_cert.get(), m_key.get()), 1);
    QCOMPARE(X509_check_private_key(m_cert.get(), m_key.get()), 1);
  }

  void eachCallMakesANewKey() {
    const SecurityContextResult second = generateSecurityContext();
    QVERIFY(second.privateKeyPem != m_first.privateKeyPem);
    PkeyPtr secondKey = parseKey(second.privateKeyPem);
    QVERIFY(secondKey);
    BignumPtr firstModulus = bignumParam(m_key.get(), OSSL_PKEY_PARAM_RSA_N);
    BignumPtr secondModulus = bignumParam(secondKey.get(), OSSL_PKEY_PARAM_RSA_N);
    QVERIFY(firstModulus && secondModulus);
    QVERIFY(BN_cmp(firstModulus.get(), secondModulus.get()) != 0);
    CertPtr secondCert = parseCert(second.certificatePem);
    QVERIFY(secondCert);
    QCOMPARE(X509_verify(secondCert.get(), m_key.get()), 0);
    ERR_clear_error();
  }

  void qtLoadsBoth() {
    const QSslKey key(m_first.privateKeyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    QVERIFY(!key.isNull());
    QCOMPARE(key.length(), 2048);
    const QSslCertificate cert(m_first.certificatePem, QSsl::Pem);
    QVERIFY(!cert.isNull());
    QCOMPARE(cert.version(), QByteArray("3"));
    QCOMPARE(cert.subjectInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("User")});
    QVERIFY(cert.isSelfSigned());
    QCOMPARE(cert.publicKey().algorithm(), QSsl::Rsa);
    QCOMPARE(cert.publicKey().length(), 2048);
  }

private:
  SecurityContextResult m_first;
  PkeyPtr m_key;
  CertPtr m_cert;
};

QTEST_GUILESS_MAIN(SecurityContextTest)
#include "tst_security_context.moc"
