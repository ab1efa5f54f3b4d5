#pragma once

#include "model/file_type.h"

#include <QString>
#include <QStringList>

// Helpers on file names and paths.
namespace FilePathStringExt {

// The part after the last ".", lower-cased; "" without a ".".
QString extension(const QString &text);
// Backslashes become "/", then the part after the last "/".
QString fileName(const QString &text);
// The text itself for an empty extension, else text + "." + extension.
QString withExtension(const QString &text, const QString &extension);
// The name with "-n" before its extension (lower-cased); an existing "-digits"
// suffix is replaced: photo.JPG, 2 → photo-2.jpg; report-3.pdf, 2 → report-2.pdf.
QString withCount(const QString &name, int n);
// The offered name reduced to one that is safe to create inside the
// destination folder: its last path component, without control characters,
// on Windows also without characters and names the system refuses; an
// empty, "." or ".." result becomes "file". Never holds "/" or "\".
QString safeFileName(const QString &offered);
// The same with Windows' extra rules on or off, whatever system this runs on,
// so both rule sets can be checked anywhere.
QString safeFileName(const QString &offered, bool windowsRules);
// Whether an offered name is a relative path: it holds "/" or "\".
bool isRelativePath(const QString &offered);
// The parts of an offered relative path ("Photos/2024/a.jpg"; "\" separates
// too), each made safe by safeFileName's rule. "..", "." and empty parts and
// a leading drive ("C:") are dropped, so the parts joined below a folder
// never leave it. Never empty: a name with nothing left is "file".
QStringList safeRelativePath(const QString &offered);
QStringList safeRelativePath(const QString &offered, bool windowsRules);
// The kind of file its extension tells.
FileType guessFileType(const QString &text);

} // namespace FilePathStringExt
