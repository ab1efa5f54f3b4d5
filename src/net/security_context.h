#pragma once

#include <QByteArray>

// The TLS identity of this device: a fresh RSA key and a self-signed
// certificate for it, both as PEM text.
struct SecurityContextResult {
  QByteArray privateKeyPem;  // PKCS #1 ("BEGIN RSA PRIVATE KEY")
  QByteArray certificatePem; // X.509 v3, valid for one day from now
};

// Creates a new key pair and certificate; throws std::runtime_error when
// OpenSSL fails.
SecurityContextResult generateSecurityContext();

// Throws std::runtime_error unless both PEMs parse and the certificate
// carries the public half of the key.
void checkSecurityContext(const SecurityContextResult &identity);
