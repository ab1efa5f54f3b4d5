#pragma once

#include <QByteArray>
#include <QString>

class CodecRegistry;
struct StoreValue;

// Appends values in the stored form (type byte, then payload; integers
// little-endian) to a buffer. Records use the registered codecs.
class ValueWriter final {
public:
  ValueWriter(const CodecRegistry &codecs, QByteArray &out) : m_codecs(codecs), m_out(out) {}

  // Throws StoreError for a value that no codec writes.
  void writeValue(const StoreValue &value);

  void writeByte(quint8 byte) { m_out.append(static_cast<char>(byte)); }
  void writeUint32(quint32 value);
  void writeDouble(double value);
  // Byte count, then the UTF-8 bytes.
  void writeText(const QString &text);

  // A record payload: the field count, then per field its index and value.
  void writeFieldCount(int count) { writeByte(static_cast<quint8>(count)); }
  void writeField(int index, const StoreValue &value);

private:
  const CodecRegistry &m_codecs;
  QByteArray &m_out;
};
