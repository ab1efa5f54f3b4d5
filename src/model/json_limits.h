#pragma once

#include <QtGlobal>

// How much one JSON text from outside may cost us. The largest legitimate
// text is a send request of 10,000 items of about ten members each.
struct JsonLimits {
  static constexpr int kMaxDepth = 64;
  static constexpr qsizetype kMaxValues = 250'000;      // every value, containers included
  static constexpr qsizetype kMaxMembers = 100'000;     // per object or array
  static constexpr qsizetype kMaxStringBytes = 1 << 20; // per string or key

  int maxDepth = kMaxDepth;
  qsizetype maxValues = kMaxValues;
  qsizetype maxMembers = kMaxMembers;
  qsizetype maxStringBytes = kMaxStringBytes;
};
