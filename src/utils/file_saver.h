#pragma once

#include "net/body_stream.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

// Bytes that must be written between two progress reports of saveFile.
inline constexpr qint64 kSaveProgressStep = 102400;
// How many names _digestFilePath tries before it gives up.
inline constexpr int kMaxNameCandidates = 100000;

// The first free path folder + "/" + name, then name with count 2, 3, ...
// The file is created on the spot (exclusively), so two uploads choosing at
// the same time never get the same path. `name` is used as given; pass it
// through FilePathStringExt::safeFileName first. Throws std::runtime_error
// when the folder is missing or a file cannot be created in it.
QString _digestFilePath(const QString &folder, const QString &name);

// A folder name with the count n: "Photos" → "Photos-2". Unlike withCount,
// nothing after a dot is taken for an extension and no "-digits" is dropped:
// "Backup-2024" gives "Backup-2024-2".
QString folderWithCount(const QString &name, int n);
// Creates the folder `name` in `parent`, or name-2, name-3, ... when that
// is taken (anything at the path counts, a link too), each in one step, so
// two instances never get the same one. Gives the name created. Disk work:
// call it off the event loop. Throws std::runtime_error.
QString claimFreeFolder(const QString &parent, const QString &name);
// Makes the folders `parts` (each a safe name) below `base`, which must be a
// real folder, and gives the deepest one's path. Never goes through a link:
// a part taken by a link or a file is tried as part-2, part-3, ..., and the
// first real folder or new one is used, so every file naming the same parts
// lands in the same folder. Disk work: call it off the event loop. Throws
// std::runtime_error.
QString makeFoldersBelow(const QString &base, const QStringList &parts);
// Whether `path`, cleaned, lies strictly inside `folder`.
bool isInsideFolder(const QString &path, const QString &folder);

// An upload is written under a hidden name beside its destination and gets
// its final name only once it is whole, so nothing under a final name is
// ever partial: "." + name + ".tossly-" + 12 hex digits + ".part".
QString partFileName(const QString &name);
bool isPartFileName(const QString &fileName);
// Creates an empty part file for `name` in `folder`, exclusively. Throws
// std::runtime_error when the folder is missing or refuses the file.
QString _createPartFile(const QString &folder, const QString &name);
// Flushes the finished part file to the disk and renames it to the first
// free name of _digestFilePath's sequence, chosen at this moment and taken
// in one step, so no file is ever overwritten. Gives the final path. The
// disk work runs off the event loop. On failure the part file is removed and
// std::runtime_error thrown.
QCoro::Task<QString> publishPartFile(QString partPath, QString folder, QString name);
// Removes the part files that uploads left in `folder` when their process
// died; a part file an upload is still writing (in this or another running
// instance) stays. Gives the paths removed. Disk work: call it off the event
// loop; it writes no log line, so any thread will do.
QStringList removeStalePartFiles(const QString &folder);
// Removes the part files of the uploads now in progress in this process;
// for a quit that abandons them. Gives how many went.
int removeActivePartFiles();

// The block saveFile writes at once: large, so a big file costs few system
// calls, and a multiple of any disk's block size, for direct writes.
inline constexpr qsizetype kSaveBlockBytes = 4 * 1024 * 1024;

// Writes the body to `path` (created or truncated) in blocks of blockBytes
// (a multiple of 4096). A full block is written on a pool thread while the
// next one fills from the body, so receiving and writing overlap; at most
// one block is being written and one filled, which bounds both the memory
// and how far taking the body runs ahead of the disk (2 * blockBytes). Full
// blocks bypass the page cache where the file system allows it (Linux
// O_DIRECT): a big upload costs the receiver no copy into the cache, and is
// on the disk already when it is flushed before publishing.
// Calls onProgress(total) whenever the total taken from the body has grown
// by kSaveProgressStep or more since the last report, and once more with the
// total at the end, once everything is written.
// On any failure the partial file is deleted and the same error rethrown;
// a full disk fails with DiskFullError.
// A part file (see isPartFileName) is held against removal by
// removeStalePartFiles while it is written, and counts as in progress for
// removeActivePartFiles until it is published or removed.
// Returns the number of bytes written. `body` must outlive the task.
QCoro::Task<qint64> saveFile(QString path, BodyStream &body, std::function<void(qint64 written)> onProgress,
                             qsizetype blockBytes = kSaveBlockBytes);
