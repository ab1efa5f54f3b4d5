#pragma once

#include <QString>

#include <variant>

// The key of one stored entry: an unsigned 32-bit integer or a text of at
// most 255 UTF-8 bytes. Integer keys order before text keys; texts order by
// UTF-16 code unit.
struct StoreKey {
  std::variant<quint32, QString> data;

  static StoreKey integer(quint32 key) { return StoreKey{key}; }
  static StoreKey text(QString key) { return StoreKey{std::move(key)}; }

  bool isInteger() const { return std::holds_alternative<quint32>(data); }
  quint32 toInteger() const { return std::get<quint32>(data); }
  const QString &toText() const { return std::get<QString>(data); }

  bool operator==(const StoreKey &) const = default;
  bool operator<(const StoreKey &other) const {
    if (isInteger() != other.isInteger())
      return isInteger();
    if (isInteger())
      return toInteger() < other.toInteger();
    return QString::compare(toText(), other.toText(), Qt::CaseSensitive) < 0;
  }
};
