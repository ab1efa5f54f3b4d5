#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>

// A certificate authority made by the test process, and a server identity
// for 127.0.0.1 it signed: a local HTTPS server that a client trusts only
// when told to trust this authority.
struct TestAuthority {
  QSslCertificate authority;
  // For the server: the signed certificate and its key, no client check.
  QSslConfiguration serverTls;

  // Made once per process.
  static const TestAuthority &instance();
};
