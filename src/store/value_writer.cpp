/*
 * Appends a StoreValue to the caller's buffer as a type byte and a payload, the form ValueReader
 * takes apart. Maps recurse into writeValue() directly, records through their codec, which calls
 * writeField(). An exception leaves the bytes appended so far in the buffer.
 */
#include "store/value_writer.h"

#include "store/codec_registry.h"
#include "store/store_error.h"
#include "store/store_value.h"
#include "store/value_type.h"

#include <QtEndian>

#include <cstring>

void ValueWriter::writeValue(const StoreValue &value) {
  const auto &data = value.data;
  if (value.isAbsent()) {
    writeByte(quint8(ValueType::absent));
  } else if (const auto *integer = std::get_if<qint64>(&data)) {
    writeByte(quint8(ValueType::integer));
    // For example, 9007199254740993 (2^53 + 1) is stored as 9007199254740992.
    writeDouble(static_cast<double>(*integer)); // exact up to 2^53 only
  } else if (const auto *real = std::get_if<double>(&data)) {
    writeByte(quint8(ValueType::real));
    writeDouble(*real);
  } else if (const auto *boolean = std::get_if<bool>(&data)) {
    writeByte(quint8(ValueType::boolean));
    writeByte(*boolean ? 1 : 0);
  } else if (const auto *text = std::get_if<QString>(&data)) {
    writeByte(quint8(ValueType::text));
    writeText(*text);
  } else if (const auto *map = std::get_if<StoreMap>(&data)) {
    writeByte(quint8(ValueType::map));
    writeUint32(static_cast<quint32>(map->size()));
    for (const auto &[key, item] : *map) {
      writeValue(key);
      writeValue(item);
    }
  } else {
    int typeByte = 0;
    // The registry picks the codec and fills in the type byte, which must precede the payload so
    // the reader can find the same codec.
    const TypeCodec *codec = m_codecs.forValue(value, &typeByte);
    if (!codec)
      throw StoreError(QStringLiteral("no type codec is registered for a value of kind %1").arg(data.index()));
    writeByte(static_cast<quint8>(typeByte));
    codec->writePayload(value, *this);
  }
}

void ValueWriter::writeUint32(quint32 value) {
  char bytes[4];
  qToLittleEndian(value, bytes);
  m_out.append(bytes, 4);
}

void ValueWriter::writeDouble(double value) {
  quint64 bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  char bytes[8];
  // The byte order is fixed whatever the machine: 1.0 is appended as 00 00 00 00 00 00 F0 3F.
  qToLittleEndian(bits, bytes);
  m_out.append(bytes, 8);
}

void ValueWriter::writeText(const QString &text) {
  const QByteArray utf8 = text.toUtf8();
  // The size is taken after encoding: "é" is one character but is written with a size of 2.
  writeUint32(static_cast<quint32>(utf8.size()));
  m_out.append(utf8);
}

// The index takes one byte, so it must lie within 0..255.
void ValueWriter::writeField(int index, const StoreValue &value) {
  writeByte(static_cast<quint8>(index));
  writeValue(value);
}
