#pragma once

#include <QByteArray>
#include <QtGlobal>

// How many items a send request's JSON text offers: the members of its
// top-level "files" object, counted without building any value, so that an
// offer too large to handle is refused before it costs memory or time.
struct OfferedFileCount {
  // Counted up to the limit given; `count` is then limit + 1.
  qsizetype count = 0;
  bool overLimit = false;
  // The text is not JSON; the full read says why.
  bool unreadable = false;
};

// One pass over the text that stops as soon as the count exceeds `limit`.
OfferedFileCount countOfferedFiles(const QByteArray &json, qsizetype limit);
