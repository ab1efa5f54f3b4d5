#pragma once

#include <QtGlobal>

// The type bytes of the values the store itself writes and reads. Lists
// (5..10), reference lists (12) and the reserved bytes 16..18 are never
// written and are refused on reading.
enum class ValueType : quint8 {
  absent = 0,
  integer = 1, // as binary64
  real = 2,
  boolean = 3,
  text = 4,
  map = 11,
};
