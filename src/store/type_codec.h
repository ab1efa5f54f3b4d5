#pragma once

class ValueReader;
class ValueWriter;
struct StoreValue;

// Writes and reads the payload of one record or enumeration type; registered
// under a type number, its values are stored with type byte number + 32.
class TypeCodec {
public:
  virtual ~TypeCodec() = default;
  // Whether `value` holds the type this codec writes.
  virtual bool writes(const StoreValue &value) const = 0;
  virtual void writePayload(const StoreValue &value, ValueWriter &out) const = 0;
  // Throws StoreError when the payload cannot make a value.
  virtual StoreValue readPayload(ValueReader &in) const = 0;
};
