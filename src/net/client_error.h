#pragma once

#include "net/client_response.h"

#include <QString>

#include <exception>
#include <optional>
#include <string>

// Why a request failed. badResponse carries what the peer answered.
class ClientError final : public std::exception {
public:
  enum class Kind { connectTimeout, sendTimeout, cancelled, badResponse, other };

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
