#pragma once

#include <QString>

class QFileDevice;

// What it takes to make a write survive a crash or a power cut: the file's
// bytes on the disk, then the rename that publishes it, then the folder entry.
namespace DurableFile {

// Forces the open file's bytes to the disk. False, with the reason in `error`,
// when the system refuses.
bool sync(QFileDevice &file, QString *error = nullptr);

// Forces the folder's entries (a rename or a new name in it) to the disk.
// Where folders cannot be synced (Windows), does nothing and succeeds.
bool syncFolder(const QString &folder, QString *error = nullptr);

// Renames `from` over `to`, replacing it in one step.
bool replace(const QString &from, const QString &to, QString *error = nullptr);

enum class RenameResult { renamed, taken, failed };
// Renames `from` to `to` only if nothing is at `to`, in one step, so two
// processes can never both take the same name.
RenameResult renameNoReplace(const QString &from, const QString &to, QString *error = nullptr);

} // namespace DurableFile
