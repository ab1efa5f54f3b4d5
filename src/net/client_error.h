#pragma once

#include "net/client_response.h"

#include <QString>

#include <exception>
#include <optional>
#include <string>

// Why a request failed. badResponse carries what the peer answered.
// invalidResponse: the peer answered 2xx, but with more than the client reads
// or with a body that is not what its content type claims (attached when it
// was read whole); kept apart from other so a log tells a broken or hostile
// peer from a broken connection. certificateMismatch: the server presented
// another certificate than the one the request expected; nothing was sent.
class ClientError final : public std::exception {
public:
  enum class Kind { connectTimeout, sendTimeout, cancelled, badResponse, invalidResponse, certificateMismatch, other };

  ClientError(Kind kind, QString message, std::optional<ClientResponse> response = std::nullopt);
  // A non-2xx answer.
  static ClientError badResponse(ClientResponse response);

  Kind kind() const { return m_kind; }
  const std::optional<ClientResponse> &response() const { return m_response; }
  QString message() const { return m_message; }
  // "ClientError(connectTimeout): ..." for log lines.
  QString toString() const;
  const char *what() const noexcept override { return m_what.c_str(); }

  static QString kindName(Kind kind);

private:
  Kind m_kind;
  QString m_message;
  std::optional<ClientResponse> m_response;
  std::string m_what;
};
