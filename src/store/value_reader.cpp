/*
 * Turns stored bytes back into StoreValue objects, moving one position forward through a fixed
 * range. readValue() takes a type byte and either decodes a built-in kind or hands the reader to a
 * registered codec, which calls back into it, usually through readFields(). The primitive reads
 * check the remaining length before they advance, and m_depth, shared by all these recursive
 * calls, limits nesting.
 */
#include "store/value_reader.h"

#include "store/codec_registry.h"
#include "store/store_error.h"
#include "store/store_value.h"
#include "store/value_type.h"

#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

namespace {
// Smallest stored size of a map entry (two type bytes) and of a record field
// (index byte and type byte): a count the remaining bytes cannot hold is refused
// before anything is reserved for it.
constexpr qsizetype kMinMapEntrySize = 2;
constexpr qsizetype kMinFieldSize = 2;
// Maps grow as entries are read; only this much is set aside at once.
constexpr qsizetype kMaxReserve = 1024;
// 2^63 is exact as a double, whereas the largest qint64, 2^63 - 1, is not; comparing with this
// bound avoids that rounding.
constexpr double kTwoTo63 = 9223372036854775808.0;
} // namespace

// Compares with what is left instead of adding to the position, so a huge count cannot overflow
// the sum.
void ValueReader::need(qsizetype count) const {
  if (count > remaining())
    throw StoreError(QStringLiteral("a value runs past the end of its frame (%1 bytes needed, %2 left)")
                         .arg(count)
                         .arg(remaining()));
}

quint8 ValueReader::readByte() {
  need(1);
  return static_cast<quint8>(m_bytes[m_position++]);
}

quint32 ValueReader::readUint32() {
  need(4);
  const quint32 value = qFromLittleEndian<quint32>(m_bytes.data() + m_position);
  m_position += 4;
  return value;
}

double ValueReader::readDouble() {
  need(8);
  const quint64 bits = qFromLittleEndian<quint64>(m_bytes.data() + m_position);
  m_position += 8;
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Integers are stored as doubles, so a fraction is cut toward zero: 2.7 reads as 2 and -2.7 as -2.
// NaN and infinities are refused, since they have no integer to stand for.
qint64 ValueReader::readInteger() {
  const double value = readDouble();
  if (!std::isfinite(value))
    throw StoreError(QStringLiteral("an integer value is not a finite number"));
  // Converting an out-of-range double is undefined, so the ends are pinned.
  if (value >= kTwoTo63)
    return std::numeric_limits<qint64>::max();
  // The comparison is strict because -2^63 itself fits a qint64.
  if (value < -kTwoTo63)
    return std::numeric_limits<qint64>::min();
  return static_cast<qint64>(value);
}

QByteArrayView ValueReader::readBytes(qsizetype count) {
  need(count);
  const QByteArrayView bytes = m_bytes.sliced(m_position, count);
  m_position += count;
  return bytes;
}

// The size counts bytes, not characters. Malformed UTF-8 does not throw; fromUtf8 puts replacement
// characters in its place.
QString ValueReader::readText() {
  const quint32 size = readUint32();
  return QString::fromUtf8(readBytes(size));
}

RecordFields ValueReader::readFields(const char *record) {
  RecordFields fields(record);
  const int count = readByte();
  // A claim of 3 fields needs at least 6 bytes, so it is refused at once when 5 are left.
  if (count * kMinFieldSize > remaining())
    throw StoreError(QStringLiteral("%1 claims %2 fields but only %3 bytes are left")
                         .arg(QLatin1String(record))
                         .arg(count)
                         .arg(remaining()));
  for (int i = 0; i < count; ++i) {
    const int index = readByte();
    fields.add(index, readNested());
  }
  return fields;
}

// Map entries and record fields come through here. A map at depth 0 reads its entries at depth 1;
// a record among them raises the depth to 2 for its payload, and its fields are read at 3.
StoreValue ValueReader::readNested() {
  if (m_depth >= kMaxDepth)
    throw StoreError(QStringLiteral("values are nested more than %1 deep").arg(kMaxDepth));
  ++m_depth;
  StoreValue value = readValue();
  --m_depth;
  return value;
}

StoreValue ValueReader::readValue() {
  const int typeByte = readByte();
  switch (typeByte) {
  case int(ValueType::absent):
    return StoreValue();
  case int(ValueType::integer):
    return StoreValue::of(readInteger());
  case int(ValueType::real):
    return StoreValue::of(readDouble());
  case int(ValueType::boolean):
    // Any nonzero byte reads as true, though the writer stores just 0 or 1.
    return StoreValue::of(readByte() != 0);
  case int(ValueType::text):
    return StoreValue::of(readText());
  case int(ValueType::map): {
    const quint32 count = readUint32();
    if (qsizetype(count) * kMinMapEntrySize > remaining())
      throw StoreError(
          QStringLiteral("a map claims %1 entries but only %2 bytes are left").arg(count).arg(remaining()));
    StoreMap map;
    map.reserve(qMin<qsizetype>(count, kMaxReserve));
    for (quint32 i = 0; i < count; ++i) {
      StoreValue key = readNested();
      StoreValue item = readNested();
      // Entries are appended as they come, so order is kept and a repeated key stays as a second
      // entry.
      map.append({std::move(key), std::move(item)});
    }
    return StoreValue::of(std::move(map));
  }
  default:
    break;
  }
  const TypeCodec *codec = m_codecs.forTypeByte(typeByte);
  if (!codec)
    throw StoreError(QStringLiteral("type byte %1 has no codec").arg(typeByte));
  // The codec re-enters this reader for its payload, so it takes up a level of its own besides the
  // one readNested() counts for each field.
  if (m_depth >= kMaxDepth)
    throw StoreError(QStringLiteral("values are nested more than %1 deep").arg(kMaxDepth));
  ++m_depth;
  StoreValue value = codec->readPayload(*this);
  --m_depth;
  return value;
}
