/*
 * Packs one key and its optional value into a length-prefixed, checksummed frame, and unpacks it
 * again. Decoding checks length and checksum before it reads the contents, which separates two
 * outcomes: a damaged frame gives nothing, while an intact frame with unreadable contents throws.
 */
#include "store/frame_codec.h"

#include "store/store_error.h"
#include "store/value_reader.h"
#include "store/value_writer.h"

#include <QtEndian>

#include <zlib.h>

namespace {
constexpr qint64 kLengthSize = 4;
constexpr qint64 kChecksumSize = 4;

quint32 checksum(const char *bytes, qint64 size) {
  return static_cast<quint32>(crc32(0L, reinterpret_cast<const Bytef *>(bytes), static_cast<uInt>(size)));
}
} // namespace

void FrameCodec::encode(QByteArray &out, const StoreKey &key, const StoreValue *value, const CodecRegistry &codecs) {
  const qsizetype start = out.size();
  try {
    ValueWriter writer(codecs, out);
    writer.writeUint32(0); // the length, filled in below
    if (key.isInteger()) {
      writer.writeByte(kIntegerKey);
      writer.writeUint32(key.toInteger());
    } else {
      const QByteArray text = key.toText().toUtf8();
      // Counted in UTF-8 bytes, since the length is stored in one byte: 200 characters of two
      // bytes each make 400 and are refused.
      if (text.size() > kMaxTextKeyBytes)
        throw StoreError(QStringLiteral("the key \"%1\" is longer than 255 bytes").arg(key.toText()));
      writer.writeByte(kTextKey);
      writer.writeByte(static_cast<quint8>(text.size()));
      out.append(text);
    }
    if (value)
      writer.writeValue(*value);
  } catch (...) {
    // `out` may already hold earlier frames, so only the part begun here is removed.
    out.truncate(start);
    throw;
  }
  // The length counts itself and the checksum: a deletion frame with an integer key has 4 + 1 + 4
  // + 4 = 13 bytes.
  const qint64 length = out.size() - start + kChecksumSize;
  qToLittleEndian(static_cast<quint32>(length), out.data() + start);
  char crc[4];
  // Computed after the length is filled in, because the checksum covers it.
  qToLittleEndian(checksum(out.constData() + start, length - kChecksumSize), crc);
  out.append(crc, 4);
}

std::optional<StoreFrame> FrameCodec::decode(QByteArrayView data, qint64 offset, const CodecRegistry &codecs) {
  const qint64 left = data.size() - offset;
  if (left < kLengthSize)
    return std::nullopt;
  const char *frame = data.data() + offset;
  const qint64 length = qFromLittleEndian<quint32>(frame);
  // The minimum of 8 keeps the reader's span from going negative (8 - 4 - 4 = 0) and makes a
  // caller stepping by `length` always move forward.
  if (length < kMinFrameLength || length > left)
    return std::nullopt;
  const qint64 bodyEnd = length - kChecksumSize;
  if (checksum(frame, bodyEnd) != qFromLittleEndian<quint32>(frame + bodyEnd))
    return std::nullopt;

  try {
    ValueReader reader(codecs, QByteArrayView(frame + kLengthSize, bodyEnd - kLengthSize));
    StoreFrame result{StoreKey::integer(0), std::nullopt, length};
    const quint8 kind = reader.readByte();
    if (kind == kIntegerKey) {
      result.key = StoreKey::integer(reader.readUint32());
    } else if (kind == kTextKey) {
      const int size = reader.readByte();
      result.key = StoreKey::text(QString::fromUtf8(reader.readBytes(size)));
    } else {
      throw StoreError(QStringLiteral("unknown key kind %1").arg(kind));
    }
    if (reader.remaining() > 0)
      result.value = reader.readValue();
    return result;
  } catch (const StoreError &error) {
    throw StoreError(QStringLiteral("frame at offset %1: %2").arg(offset).arg(error.message()));
  }
}
