#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>

// A certificate authority made for the test process, and a server identity
// for 127.0.0.1 it signed: a client that trusts the authority (and only such
// a client) accepts the server, as a real one would a publisher's server.
struct TestAuthority {
  QSslCertificate authority;
  // For a server: the signed certificate and its key.
  QSslConfiguration serverTls;

  // Made once per process.
  static const TestAuthority &instance();
};
