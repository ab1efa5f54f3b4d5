#pragma once

#include "store/store_key.h"
#include "store/store_value.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

class CodecRegistry;

// One decoded frame of a data file; no value means a deletion frame.
struct StoreFrame {
  StoreKey key;
  std::optional<StoreValue> value;
  qint64 length = 0;
};

// The frame of the data file, integers little-endian:
//   length L (4 bytes, the whole frame) | key kind (1 byte: 0 integer, 1 text)
//   | key (4-byte integer, or 1-byte length and UTF-8) | value (absent in a
//   deletion frame) | CRC-32 of the bytes before it (4 bytes).
class FrameCodec final {
public:
  static constexpr qint64 kMinFrameLength = 8;
  static constexpr int kMaxTextKeyBytes = 255;
  static constexpr quint8 kIntegerKey = 0;
  static constexpr quint8 kTextKey = 1;

  // Appends one frame to `out`; a null `value` makes a deletion frame. Throws
  // StoreError for a text key over 255 bytes or a value no codec writes; `out`
  // is then as it was.
  static void encode(QByteArray &out, const StoreKey &key, const StoreValue *value, const CodecRegistry &codecs);

  // Decodes the frame at `offset` of `data`. None when the frame is damaged
  // (cut short, impossible length, wrong checksum): the data ends before it.
  // Throws StoreError (naming the offset) for a checksummed frame that cannot
  // be read: an unknown key kind, a key or value past the frame, a type byte
  // without codec.
  static std::optional<StoreFrame> decode(QByteArrayView data, qint64 offset, const CodecRegistry &codecs);
};
