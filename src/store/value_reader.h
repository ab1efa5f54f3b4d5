#pragma once

#include "store/record_fields.h"

#include <QByteArrayView>
#include <QString>

class CodecRegistry;
struct StoreValue;

// Reads values in the stored form from a bounded range of bytes. Anything
// that does not fit the range, an unknown type byte or too deep a nesting
// throws StoreError; nothing is allocated beyond what the bytes can hold.
class ValueReader final {
public:
  static constexpr int kMaxDepth = 32;

  ValueReader(const CodecRegistry &codecs, QByteArrayView bytes) : m_codecs(codecs), m_bytes(bytes) {}

  StoreValue readValue();

  quint8 readByte();
  quint32 readUint32();
  double readDouble();
  QByteArrayView readBytes(qsizetype count);
  // Byte count, then that many UTF-8 bytes.
  QString readText();
  // A record payload: the field count, then per field its index and value.
  RecordFields readFields(const char *record);

  qsizetype position() const { return m_position; }
  qsizetype remaining() const { return m_bytes.size() - m_position; }

private:
  void need(qsizetype count) const;
  qint64 readInteger();
  StoreValue readNested(); // readValue one level deeper

  const CodecRegistry &m_codecs;
  QByteArrayView m_bytes;
  qsizetype m_position = 0;
  int m_depth = 0;
};
