#pragma once

#include "store/type_codec.h"

#include <QList>

#include <array>
#include <memory>

struct StoreValue;

// The type codecs by type number; a number is taken at most once.
class CodecRegistry final {
public:
  static constexpr int kMaxTypeNumber = 223;
  static constexpr int kTypeByteOffset = 32;

  // Throws std::invalid_argument for a number outside 0..223 or taken already.
  void add(int typeNumber, std::unique_ptr<TypeCodec> codec);
  // nullptr when no codec owns the type byte.
  const TypeCodec *forTypeByte(int typeByte) const;
  // The first registered codec that writes `value`, with its type byte; nullptr when none.
  const TypeCodec *forValue(const StoreValue &value, int *typeByte) const;

private:
  std::array<std::unique_ptr<TypeCodec>, kMaxTypeNumber + 1> m_codecs;
  QList<int> m_order;
};
