/*
 * Builds the error a failed request ends with, and its text. That text is composed once, on
 * construction, so what() only hands out a stored string.
 */
#include "net/client_error.h"

// m_what must stay declared after m_kind and m_message, because toString() reads both.
ClientError::ClientError(Kind kind, QString message, std::optional<ClientResponse> response)
    : m_kind(kind), m_message(std::move(message)), m_response(std::move(response)), m_what(toString().toStdString()) {}

ClientError ClientError::badResponse(ClientResponse response) {
  // Read before response is moved away; a 404 gives "ClientError(badResponse): status 404".
  const QString message = QStringLiteral("status %1").arg(response.status);
  return ClientError(Kind::badResponse, message, std::move(response));
}

QString ClientError::toString() const { return QStringLiteral("ClientError(%1): %2").arg(kindName(m_kind), m_message); }

QString ClientError::kindName(Kind kind) {
  switch (kind) {
  case Kind::connectTimeout:
    return QStringLiteral("connectTimeout");
  case Kind::sendTimeout:
    return QStringLiteral("sendTimeout");
  case Kind::cancelled:
    return QStringLiteral("cancelled");
  case Kind::badResponse:
    return QStringLiteral("badResponse");
  case Kind::invalidResponse:
    return QStringLiteral("invalidResponse");
  case Kind::certificateMismatch:
    return QStringLiteral("certificateMismatch");
  case Kind::other:
    return QStringLiteral("other");
  }
  // Reached only by a value outside the enum.
  return QStringLiteral("unknown");
}
