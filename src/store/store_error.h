#pragma once

#include <QString>

#include <stdexcept>

// A record store could not be opened, read or written; the message names the
// file and what was wrong with it.
class StoreError final : public std::runtime_error {
public:
  // `locked`: another instance holds the store; anything else is a damaged
  // or unreadable store, or a failing file.
  enum class Kind { failed, locked };

  explicit StoreError(const QString &message, Kind kind = Kind::failed)
      : std::runtime_error(message.toStdString()), m_kind(kind) {}
  QString message() const { return QString::fromStdString(what()); }
  Kind kind() const { return m_kind; }

private:
  Kind m_kind;
};
