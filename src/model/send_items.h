#pragma once

#include "model/cross_file.h"

#include <QList>
#include <QStringList>

// More files than this are not sent at all: a receiver refuses a larger
// offer as a whole, so sending part of it would only mislead.
inline constexpr qsizetype kMaxSentFiles = 10000;

// What a list of paths gives to send.
struct SendItems {
  QList<CrossFile> items;
  // Symbolic links and special files (pipes, sockets, devices) found inside
  // folders and left out.
  int skipped = 0;
  // Given paths that are neither a file nor a folder (gone, special).
  QStringList leftOut;
  // More than the limit: `items` is empty and nothing is to be sent.
  bool overLimit = false;

  bool operator==(const SendItems &) const = default;
};

// A file is sent as itself. A folder is sent as every regular file below it,
// each named by its path relative to the folder's parent with "/"
// ("Photos/2024/a.jpg"), in path order; links inside it are never followed.
// Disk work that logs nothing: call it off the event loop.
SendItems collectSendItems(const QStringList &paths, qsizetype limit = kMaxSentFiles);
