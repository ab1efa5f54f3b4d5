/*
 * Finds the codec for a stored type byte or for a value to be written; add() fills both the slot
 * table and the order list that the lookups use.
 */
#include "store/codec_registry.h"

#include <stdexcept>
#include <string>

void CodecRegistry::add(int typeNumber, std::unique_ptr<TypeCodec> codec) {
  if (typeNumber < 0 || typeNumber > kMaxTypeNumber)
    throw std::invalid_argument("record store: type number " + std::to_string(typeNumber) + " is outside 0..223");
  if (!codec)
    throw std::invalid_argument("record store: no codec given for type number " + std::to_string(typeNumber));
  if (m_codecs[typeNumber])
    throw std::invalid_argument("record store: type number " + std::to_string(typeNumber) + " is registered already");
  m_codecs[typeNumber] = std::move(codec);
  m_order.append(typeNumber);
}

const TypeCodec *CodecRegistry::forTypeByte(int typeByte) const {
  // Byte 32 is number 0 and byte 255 is number 223; byte 31 gives -1 and is refused.
  const int number = typeByte - kTypeByteOffset;
  if (number < 0 || number > kMaxTypeNumber)
    return nullptr;
  return m_codecs[number].get();
}

const TypeCodec *CodecRegistry::forValue(const StoreValue &value, int *typeByte) const {
  // Registration order decides when several codecs write the value; without a match typeByte stays
  // untouched.
  for (int number : m_order) {
    if (m_codecs[number]->writes(value)) {
      *typeByte = number + kTypeByteOffset;
      return m_codecs[number].get();
    }
  }
  return nullptr;
}
