#pragma once

#include "store/store_error.h"
#include "store/store_value.h"

#include <QList>
#include <QPair>

#include <optional>

// The (index, value) pairs of one stored record, collected before the record
// is built so they may come in any order; a repeated index keeps its last value.
class RecordFields final {
public:
  explicit RecordFields(const char *record = "record") : m_record(record) {}

  void setRecordName(const char *record) { m_record = record; }
  void add(int index, StoreValue value) { m_fields.append({index, std::move(value)}); }
  int size() const { return static_cast<int>(m_fields.size()); }

  // Throws StoreError when the field is missing or of another kind.
  template <class T> T required(int index) const {
    const StoreValue *value = find(index);
    if (!value)
      throw StoreError(QStringLiteral("%1 field %2 is missing").arg(QLatin1String(m_record)).arg(index));
    if (!value->is<T>())
      throw wrongKind(index);
    return value->as<T>();
  }
  // Missing or absent reads as none; throws StoreError for another kind.
  template <class T> std::optional<T> optional(int index) const {
    const StoreValue *value = find(index);
    if (!value || value->isAbsent())
      return std::nullopt;
    if (!value->is<T>())
      throw wrongKind(index);
    return value->as<T>();
  }

private:
  const StoreValue *find(int index) const {
    for (auto it = m_fields.crbegin(); it != m_fields.crend(); ++it) {
      if (it->first == index)
        return &it->second;
    }
    return nullptr;
  }
  StoreError wrongKind(int index) const {
    return StoreError(QStringLiteral("%1 field %2 has the wrong kind").arg(QLatin1String(m_record)).arg(index));
  }

  const char *m_record;
  QList<QPair<int, StoreValue>> m_fields;
};
