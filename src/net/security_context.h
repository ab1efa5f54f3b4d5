#pragma once

#include <QByteArray>

// The TLS identity of this device: a fresh RSA key and a self-signed
// certificate for it, both as PEM text.
struct SecurityContextResult {
  QByteArray privateKeyPem;  // PKCS #1 ("BEGIN RSA PRIVATE KEY")
  QByteArray certificatePem; // X.509 v3, valid from now for the validity asked for
};

inline constexpr long kDefaultCertificateValiditySeconds = 86400;

// Creates a new key pair and certificate; throws std::runtime_error when
// OpenSSL fails.
SecurityContextResult generateSecurityContext(long validitySeconds = kDefaultCertificateValiditySeconds);

// Throws std::runtime_error unless both PEMs parse and the certificate
// carries the public half of the key.
void checkSecurityContext(const SecurityContextResult &identity);
