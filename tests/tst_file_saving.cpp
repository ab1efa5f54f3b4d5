/*
 * Tests the way an offered file takes from its name to its place on disk: the name is cleaned, a
 * free path is claimed, the body is streamed into it, and a part file gets its final name last.
 * Table-driven tests pair a _data slot that fills rows with a slot that fetches one row and checks
 * it. The streaming tests feed saveFile from a scripted ChunkSource whose hook inspects or changes
 * the disk between chunks, which makes the order of steps observable. The part files in progress
 * are registered process-wide, so a test that creates one must leave none registered for the next.
 */
#include "net/body_stream.h"
#include "support/coro_wait.h"
#include "support/log_capture.h"
#include "utils/disk_full_error.h"
#include "utils/file_path_ext.h"
#include "utils/file_saver.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

using namespace std::chrono_literals;

namespace {

const QString kBrokenMessage = QStringLiteral("connection closed by the sender");
// Pulls count from 0, so -1 matches none of them and the source runs to its end.
constexpr int kNoFailure = -1;

// A body that hands out one chunk per pull, each after a turn of the event
// loop as a socket would; pull number `failAt` (counting from 0) throws.
struct ChunkSource {
  // Chunk i is handed out by pull i; the pull after the last chunk reports the end.
  QList<QByteArray> chunks;
  int failAt = kNoFailure;
  // Pulls begun so far, including one that throws and the one that finds the end. Two chunks read
  // to the end leave 3 here.
  int pulls = 0;
  // Runs at the start of every pull with the pull's number.
  std::function<void(int)> beforePull;
};

// The shared_ptr is taken by value so that the coroutine frame owns a share of the source while it
// is suspended. A reference could dangle if the caller's copy went away before the timer fired.
QCoro::Task<std::optional<QByteArray>> pullFrom(std::shared_ptr<ChunkSource> source) {
  co_await QCoro::sleepFor(0ms);
  // Counted before the hook and before the throw, so a failing pull is included: with failAt 1 the
  // count ends at 2.
  const int index = source->pulls++;
  if (source->beforePull)
    source->beforePull(index);
  // The hook has already run at this point, which lets a test change the disk in the very pull
  // that fails.
  if (index == source->failAt)
    throw BodyStreamError(kBrokenMessage.toStdString());
  // An empty optional marks the end of the body. It takes a pull of its own, so n chunks need n +
  // 1 pulls.
  if (index >= source->chunks.size())
    co_return std::nullopt;
  co_return source->chunks.at(index);
}

// Both lambdas share the one source, so the caller can still read its counters after the stream is
// done. The second turns true only once the end has been pulled: with 2 chunks, pulls is 2 after
// the last chunk, which is not yet more than 2, and 3 after the end.
BodyStream streamFrom(const std::shared_ptr<ChunkSource> &source) {
  return BodyStream([source] { return pullFrom(source); }, [source] { return source->pulls > source->chunks.size(); });
}

// Bytes that differ from chunk to chunk, so a lost or repeated chunk shows.
QList<QByteArray> makeChunks(const QList<int> &sizes) {
  QList<QByteArray> chunks;
  // Carries on from one chunk to the next. Restarting at 0 would make chunks of equal size
  // identical, and swapping or repeating them would go unnoticed.
  int value = 0;
  for (const int size : sizes) {
    QByteArray chunk(size, Qt::Uninitialized);
    // The period of 251 does not divide the power-of-two sizes used below. 65536 is 261 * 251 +
    // 25, so the second chunk of that size starts with 25 where the first started with 0.
    for (char &byte : chunk)
      byte = char(value++ % 251);
    chunks.append(chunk);
  }
  return chunks;
}

// Builds the content a complete save must leave on disk.
QByteArray joined(const QList<QByteArray> &chunks) {
  QByteArray all;
  for (const QByteArray &chunk : chunks)
    all += chunk;
  return all;
}

// A file that cannot be opened yields a marker text instead of nothing, so a missing file does not
// pass for an empty one in a comparison.
QByteArray readFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The checks return from this helper only. A failure is recorded against the running test, but the
// caller goes on with its next statement.
void writeFile(const QString &path, const QByteArray &content) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(file.write(content), content.size());
}

// Permission checks follow the effective user, hence geteuid and not getuid. Tests that take away
// write permission ask this first, since root would get through and the expected error would not
// come.
bool runsAsRoot() {
#ifdef Q_OS_UNIX
  return geteuid() == 0;
#else
  return false;
#endif
}

} // namespace

// Qt Test runs each private slot as a test, apart from the _data slots and initTestCase. A helper
// added as a slot would be run as a test too, which is why the helpers are free functions above.
class TestFileSaving : public QObject {
  Q_OBJECT
private Q_SLOTS:
  // Runs once before the first test, so one capture serves the whole run. A test that checks
  // messages therefore calls take() before its own action as well as after it.
  void initTestCase() { m_log = std::make_unique<LogCapture>(); }

  void pathParts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("extension");
    // Backslashes split folders on each system, not just on Windows, because the sender may run
    // another system than the receiver.
    QTest::newRow("windows path") << "C:\\Users\\someone\\a.txt"
                                  << "a.txt"
                                  << "txt";
    QTest::newRow("upper-case extension") << "a.TXT"
                                          << "a.TXT"
                                          << "txt";
    QTest::newRow("no extension") << "README"
                                  << "README"
                                  << "";
    // Only the part after the last dot is the extension, and only the extension is lower-cased;
    // the file name keeps its "GZ".
    QTest::newRow("mixed separators") << "dir\\sub/archive.tar.GZ"
                                      << "archive.tar.GZ"
                                      << "gz";
  }
  void pathParts() {
    QFETCH(QString, text);
    QFETCH(QString, fileName);
    QFETCH(QString, extension);
    QCOMPARE(FilePathStringExt::fileName(text), fileName);
    QCOMPARE(FilePathStringExt::extension(text), extension);
  }

  void withCount_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("expected");
    QTest::newRow("extension lower-cased") << "photo.JPG" << 2 << "photo-2.jpg";
    // A trailing dash with digits is read as an earlier count and replaced, so counting on from
    // "report-3.pdf" gives "report-2.pdf" and not "report-3-2.pdf".
    QTest::newRow("count replaced") << "report-3.pdf" << 2 << "report-2.pdf";
    QTest::newRow("last dot only") << "archive.tar.gz" << 4 << "archive.tar-4.gz";
    QTest::newRow("no extension") << "README" << 2 << "README-2";
    // The dash alone is no count: without digits after it the name is kept whole and the new count
    // is appended.
    QTest::newRow("dash without digits kept") << "a-b" << 3 << "a-b-3";
    QTest::newRow("many digits replaced") << "notes-12.txt" << 2 << "notes-2.txt";
  }
  void withCount() {
    QFETCH(QString, name);
    QFETCH(int, n);
    QFETCH(QString, expected);
    QCOMPARE(FilePathStringExt::withCount(name, n), expected);
  }

  // Both rule sets are checked on every system; the plain overload must pick
  // the one of the system it runs on.
  void safeFileName_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("posix");
    QTest::addColumn<QString>("windows");
    QTest::newRow("sub folder") << "sub/a.txt"
                                << "a.txt"
                                << "a.txt";
    // Only the last component survives, so the folders to climb through are dropped along with the
    // rest of the path.
    QTest::newRow("climbs to parents") << "../../etc/passwd"
                                       << "passwd"
                                       << "passwd";
    QTest::newRow("windows path") << "C:\\x\\y.txt"
                                  << "y.txt"
                                  << "y.txt";
    // A name that would mean a folder, or that has nothing left after cleaning, is replaced by
    // "file", so the result can always be joined to a folder as a file name.
    QTest::newRow("parent only") << ".."
                                 << "file"
                                 << "file";
    QTest::newRow("current only") << "."
                                  << "file"
                                  << "file";
    QTest::newRow("empty") << ""
                           << "file"
                           << "file";
    QTest::newRow("trailing separator") << "dir\\"
                                        << "file"
                                        << "file";
    // Written in octal because such an escape ends after three digits. A hexadecimal \x01 would
    // take the following b as another digit.
    QTest::newRow("control character") << "a\001b.txt"
                                       << "ab.txt"
                                       << "ab.txt";
    QTest::newRow("tab, newline, delete") << "a\tb\nc\177.txt"
                                          << "abc.txt"
                                          << "abc.txt";
    QTest::newRow("only controls") << "\001\037"
                                   << "file"
                                   << "file";
    // Removing the control character turns this into "..", so the check for parent names has to
    // come after the removal. Checked first, the name would pass and then climb.
    QTest::newRow("parent after removal") << ".\001."
                                          << "file"
                                          << "file";
    QTest::newRow("spaces kept") << "holiday photo 01.jpg"
                                 << "holiday photo 01.jpg"
                                 << "holiday photo 01.jpg";
    QTest::newRow("unicode kept") << QStringLiteral("Fotos für Oma — 写真.png")
                                  << QStringLiteral("Fotos für Oma — 写真.png")
                                  << QStringLiteral("Fotos für Oma — 写真.png");
    // From here on the two rule sets differ: POSIX keeps these characters, while the Windows rules
    // replace each with one underscore, leaving the length unchanged.
    QTest::newRow("forbidden characters") << "a:b?.txt"
                                          << "a:b?.txt"
                                          << "a_b_.txt";
    QTest::newRow("every forbidden character") << "<>:\"|?*"
                                               << "<>:\"|?*"
                                               << "_______";
    QTest::newRow("trailing dots and spaces") << "notes. . ."
                                              << "notes. . ."
                                              << "notes";
    // Under the Windows rules the trailing dots are stripped, nothing is left and the fallback
    // applies. Under POSIX three dots are an ordinary name.
    QTest::newRow("dots only") << "..."
                               << "..."
                               << "file";
    QTest::newRow("device name") << "CON"
                                 << "CON"
                                 << "_CON";
    QTest::newRow("device name lower case") << "aux"
                                            << "aux"
                                            << "_aux";
    QTest::newRow("device name with extension") << "con.txt"
                                                << "con.txt"
                                                << "_con.txt";
    // The device check looks at what stands before the first dot, not the last: "Lpt9" is found
    // although the stem up to the last dot is "Lpt9.tar". Case does not matter, and the name keeps
    // the case it had.
    QTest::newRow("device name with two extensions") << "Lpt9.tar.gz"
                                                     << "Lpt9.tar.gz"
                                                     << "_Lpt9.tar.gz";
    // The trailing dot goes and the underscore comes, so both rules apply to the same name: "PRN."
    // ends as "_PRN".
    QTest::newRow("device name with trailing dot") << "PRN."
                                                   << "PRN."
                                                   << "_PRN";
    // The space before the dot is ignored when the name is compared with the devices, yet it stays
    // in the result.
    QTest::newRow("device name with space before dot") << "NUL .txt"
                                                       << "NUL .txt"
                                                       << "_NUL .txt";
    QTest::newRow("numbered device") << "COM1"
                                     << "COM1"
                                     << "_COM1";
    // Only a single digit from 1 to 9 makes a numbered device, so COM10 and, in the next row, LPT0
    // pass unchanged.
    QTest::newRow("device number out of range") << "COM10.txt"
                                                << "COM10.txt"
                                                << "COM10.txt";
    QTest::newRow("device number zero") << "LPT0"
                                        << "LPT0"
                                        << "LPT0";
    QTest::newRow("longer than a device name") << "CONSOLE.txt"
                                               << "CONSOLE.txt"
                                               << "CONSOLE.txt";
    QTest::newRow("device name in a folder") << "docs\\nul.log"
                                             << "nul.log"
                                             << "_nul.log";
    // Names past what a file system takes lose the end of their stem only.
    const QString longStem(10000, QLatin1Char('a'));
    // The limit is 200 bytes for the whole name. ".pdf" takes 4 of them, which leaves 196 for the
    // stem.
    QTest::newRow("too long, extension kept")
        << longStem + ".pdf" << QString(196, QLatin1Char('a')) + ".pdf" << QString(196, QLatin1Char('a')) + ".pdf";
    QTest::newRow("too long, no extension")
        << longStem << QString(200, QLatin1Char('a')) << QString(200, QLatin1Char('a'));
    // An extension too long to keep gives way as well: "a." takes 2 bytes and 198 of the
    // extension's letters fill the rest.
    QTest::newRow("too long extension is cut too")
        << "a." + longStem << "a." + QString(198, QLatin1Char('a')) << "a." + QString(198, QLatin1Char('a'));
    // 3 bytes a character in UTF-8: 65 fit in the 196 left beside ".txt".
    const QString cjk = QString(100, QChar(0x6587)) + ".txt";
    // The limit counts UTF-8 bytes, not characters: 65 * 3 + 4 is 199, and a 66th character would
    // make 202. The result is one byte short of the limit because a character is not cut in half.
    QTest::newRow("too long in UTF-8") << cjk << QString(65, QChar(0x6587)) + ".txt"
                                       << QString(65, QChar(0x6587)) + ".txt";
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // Each emoji is 4 bytes in UTF-8 but two QChars. The 60 make 240 bytes, and the 50 that fit
    // make exactly 200; a cut between the two QChars of a pair would leave an invalid string.
    QTest::newRow("surrogate pair not split") << emoji.repeated(60) << emoji.repeated(50) << emoji.repeated(50);
    // 200 bytes are still allowed; this row fails if the comparison is off by one.
    QTest::newRow("exactly at the limit")
        << QString(200, QLatin1Char('b')) << QString(200, QLatin1Char('b')) << QString(200, QLatin1Char('b'));
  }
  void safeFileName() {
    QFETCH(QString, offered);
    QFETCH(QString, posix);
    QFETCH(QString, windows);
    // The flag picks the rule set, false for POSIX and true for Windows, which lets one system
    // check both.
    QCOMPARE(FilePathStringExt::safeFileName(offered, false), posix);
    QCOMPARE(FilePathStringExt::safeFileName(offered, true), windows);
#ifdef Q_OS_WIN
    QCOMPARE(FilePathStringExt::safeFileName(offered), windows);
#else
    QCOMPARE(FilePathStringExt::safeFileName(offered), posix);
#endif
  }

  // An offered relative path as the parts it is saved under, "|"-joined.
  void safeRelativePath_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("posix");
    QTest::addColumn<QString>("windows");
    QTest::newRow("nested") << "Photos/2024/a.jpg"
                            << "Photos|2024|a.jpg"
                            << "Photos|2024|a.jpg";
    QTest::newRow("backslashes") << "Photos\\2024\\a.jpg"
                                 << "Photos|2024|a.jpg"
                                 << "Photos|2024|a.jpg";
    QTest::newRow("climbs out") << "../../etc/passwd"
                                << "etc|passwd"
                                << "etc|passwd";
    // Parent parts are dropped, not resolved: "Photos" stays although ".." follows it. Resolving
    // them would let enough of them climb above the target folder.
    QTest::newRow("climbs in the middle") << "Photos/../../../x/a.txt"
                                          << "Photos|x|a.txt"
                                          << "Photos|x|a.txt";
    QTest::newRow("dots and empty parts") << "./Photos//./a.txt"
                                          << "Photos|a.txt"
                                          << "Photos|a.txt";
    QTest::newRow("leading slash") << "/etc/cron.d/job"
                                   << "etc|cron.d|job"
                                   << "etc|cron.d|job";
    // The drive is removed under both rule sets, so a path from a Windows sender gives the same
    // folders everywhere.
    QTest::newRow("drive") << "C:\\Users\\me\\a.txt"
                           << "Users|me|a.txt"
                           << "Users|me|a.txt";
    // Without a separator after the colon the drive still goes, and "Users" remains as the first
    // part.
    QTest::newRow("drive-relative") << "C:Users/a.txt"
                                    << "Users|a.txt"
                                    << "Users|a.txt";
    QTest::newRow("network share") << "\\\\server\\share\\a.txt"
                                   << "server|share|a.txt"
                                   << "server|share|a.txt";
    // The result is never an empty list: when no part survives, the single part "file" stands in.
    QTest::newRow("nothing left") << "../.././"
                                  << "file"
                                  << "file";
    QTest::newRow("only a drive") << "C:/"
                                  << "file"
                                  << "file";
    QTest::newRow("control characters in a part") << QString("Pho\x01tos/a\nb.txt") << "Photos|ab.txt"
                                                  << "Photos|ab.txt";
    // A part that only becomes empty through cleaning turns into "file", unlike an empty part
    // between two slashes, which is dropped.
    QTest::newRow("part of control characters") << QString("\x01\x02/a.txt") << "file|a.txt"
                                                << "file|a.txt";
    // Each folder is cleaned by the same rules as a file name. The device name gets its underscore
    // even as a folder, and the dot and space at the end of the last part go.
    QTest::newRow("windows rules per part") << "con/a?b:c/x. "
                                            << "con|a?b:c|x. "
                                            << "_con|a_b_c|x";
    QTest::newRow("three dots") << "a/.../b"
                                << "a|...|b"
                                << "a|file|b";
    // The 200-byte limit holds for each part on its own, not for the joined path.
    QTest::newRow("long part shortened") << QString(300, QLatin1Char('d')) + "/a.txt"
                                         << QString(200, QLatin1Char('d')) + "|a.txt"
                                         << QString(200, QLatin1Char('d')) + "|a.txt";
    QTest::newRow("non-ASCII") << QString::fromUtf8("Fotos/Ärger/文件.txt") << QString::fromUtf8("Fotos|Ärger|文件.txt")
                               << QString::fromUtf8("Fotos|Ärger|文件.txt");
  }
  void safeRelativePath() {
    QFETCH(QString, offered);
    QFETCH(QString, posix);
    QFETCH(QString, windows);
    QCOMPARE(FilePathStringExt::safeRelativePath(offered, false).join(QLatin1Char('|')), posix);
    QCOMPARE(FilePathStringExt::safeRelativePath(offered, true).join(QLatin1Char('|')), windows);
    // Every part is a name of its own: none can climb or hold a separator.
    for (const bool windowsRules : {false, true}) {
      for (const QString &part : FilePathStringExt::safeRelativePath(offered, windowsRules)) {
        QVERIFY(!part.isEmpty() && part != QLatin1String(".") && part != QLatin1String(".."));
        QVERIFY(!part.contains(QLatin1Char('/')) && !part.contains(QLatin1Char('\\')));
      }
    }
  }

  void relativePathOnlyWithASeparator_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<bool>("relative");
    QTest::newRow("plain") << "a.txt" << false;
    // A drive without a separator names no folder structure, so it counts as a plain name.
    QTest::newRow("drive alone") << "C:" << false;
    QTest::newRow("slash") << "a/b" << true;
    QTest::newRow("backslash") << "a\\b" << true;
  }
  void relativePathOnlyWithASeparator() {
    QFETCH(QString, offered);
    QFETCH(bool, relative);
    QCOMPARE(FilePathStringExt::isRelativePath(offered), relative);
  }

  // Entries ending in "/" are folders, "@" links to "elsewhere", the rest files.
  void claimFreeFolder_data() {
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("free") << QStringList{} << "Photos"
                          << "Photos";
    QTest::newRow("a folder takes it") << QStringList{"Photos/"} << "Photos"
                                       << "Photos-2";
    QTest::newRow("a file takes it") << QStringList{"Photos"} << "Photos"
                                     << "Photos-2";
    // The link leads to an existing folder. Accepting it as the free name would put the received
    // files outside the chosen place.
    QTest::newRow("a link takes it") << QStringList{"Photos@"} << "Photos"
                                     << "Photos-2";
    // The search takes the lowest free count, 3 here, and does not continue after the highest one
    // in use.
    QTest::newRow("first gap") << QStringList{"Photos/", "Photos-2/", "Photos-4/"} << "Photos"
                               << "Photos-3";
    // Folder names have no extension, so the count goes to the very end. Treated like a file, this
    // would become "v1-2.2".
    QTest::newRow("dots are no extension") << QStringList{"v1.2/"} << "v1.2"
                                           << "v1.2-2";
    // Folders also differ from files in keeping trailing digits: the count is added to
    // "Backup-2024" and does not replace its number.
    QTest::newRow("digits are kept") << QStringList{"Backup-2024/"} << "Backup-2024"
                                     << "Backup-2024-2";
  }
  void claimFreeFolder() {
    QFETCH(QStringList, existing);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("elsewhere")));
    for (const QString &entry : existing) {
      if (entry.endsWith(QLatin1Char('/')))
        QVERIFY(QDir(dir.path()).mkdir(entry.chopped(1)));
      else if (entry.endsWith(QLatin1Char('@')))
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere")), dir.filePath(entry.chopped(1))));
      else
        writeFile(dir.filePath(entry), "taken");
    }
    // The leading :: is needed because this slot has the same name as the function under test and
    // would hide it. The function returns the bare folder name, not its path.
    QCOMPARE(::claimFreeFolder(dir.path(), name), expected);
    const QFileInfo made(dir.filePath(expected));
    // isDir() follows links, so it would also accept a link to a folder; isSymLink() rules that
    // out.
    QVERIFY(made.isDir() && !made.isSymLink());
    // Shows that nothing was created through the link, whatever name was returned.
    QVERIFY(QDir(dir.filePath(QStringLiteral("elsewhere"))).isEmpty());
    // The name is taken now: the next claim gets another.
    QVERIFY(::claimFreeFolder(dir.path(), name) != expected);
  }

  // The folders of one tree are made once and shared; a link or a file in
  // the way is never gone through, and the same parts always land together.
  void makeFoldersBelow() {
#ifdef Q_OS_UNIX
    QTemporaryDir dir;
    const QString base = dir.filePath(QStringLiteral("Photos"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(base) && QDir().mkpath(outside));
    QVERIFY(QFile::link(outside, base + QStringLiteral("/linked")));
    writeFile(base + QStringLiteral("/file"), "a file");

    // Without parts the base itself is the answer, and no folder is added.
    QCOMPARE(::makeFoldersBelow(base, {}), base);
    QCOMPARE(::makeFoldersBelow(base, {QStringLiteral("2024"), QStringLiteral("May")}),
             base + QStringLiteral("/2024/May"));
    // "2024" was made by the call before. It must be reused, not taken for a clash that leads to
    // "2024-2".
    QCOMPARE(::makeFoldersBelow(base, {QStringLiteral("2024"), QStringLiteral("June")}),
             base + QStringLiteral("/2024/June"));
    // The name is held by a link, so a counted folder takes its place and the deeper part is made
    // inside that.
    QCOMPARE(::makeFoldersBelow(base, {QStringLiteral("linked"), QStringLiteral("x")}),
             base + QStringLiteral("/linked-2/x"));
    // The same parts must lead to the "linked-2" made just now. Claiming afresh each time would
    // give "linked-3" and scatter the files of one folder.
    QCOMPARE(::makeFoldersBelow(base, {QStringLiteral("linked")}), base + QStringLiteral("/linked-2"));
    QCOMPARE(::makeFoldersBelow(base, {QStringLiteral("file")}), base + QStringLiteral("/file-2"));
    QVERIFY(QDir(outside).isEmpty());
    QCOMPARE(readFile(base + QStringLiteral("/file")), QByteArray("a file"));
    // A base that is a link is refused as a whole.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, ::makeFoldersBelow(base + QStringLiteral("/linked"), {}));
#else
    QSKIP("needs symbolic links");
#endif
  }

  void insideFolder_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("inside");
    QTest::newRow("child") << "/d/a" << true;
    QTest::newRow("grandchild") << "/d/a/b" << true;
    QTest::newRow("itself") << "/d" << false;
    QTest::newRow("itself with slash") << "/d/" << false;
    // A plain comparison of the leading text would accept this, because "/dd/a" starts with "/d".
    // The match has to end at a separator.
    QTest::newRow("sibling sharing a prefix") << "/dd/a" << false;
    // Resolves to "/e". The dots must be resolved before comparing, since the text as written
    // starts with "/d/".
    QTest::newRow("climbs back out") << "/d/a/../../e" << false;
    QTest::newRow("climbs within") << "/d/a/../b" << true;
  }
  void insideFolder() {
    QFETCH(QString, path);
    QFETCH(bool, inside);
    // The folder is given without and with a trailing slash, and both forms must agree.
    QCOMPARE(isInsideFolder(path, QStringLiteral("/d")), inside);
    QCOMPARE(isInsideFolder(path, QStringLiteral("/d/")), inside);
  }

  // Entries ending in "/" are folders, the rest files.
  void digestFilePath_data() {
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("free") << QStringList{} << "photo.png"
                          << "photo.png";
    QTest::newRow("three taken") << QStringList{"photo.png", "photo-2.png", "photo-3.png"} << "photo.png"
                                 << "photo-4.png";
    QTest::newRow("first gap") << QStringList{"photo.png", "photo-3.png"} << "photo.png"
                               << "photo-2.png";
    QTest::newRow("count replaced") << QStringList{"notes-12.txt"} << "notes-12.txt"
                                    << "notes-2.txt";
    QTest::newRow("no extension") << QStringList{"README"} << "README"
                                  << "README-2";
    QTest::newRow("first keeps extension case") << QStringList{} << "Photo.JPG"
                                                << "Photo.JPG";
    // The name is kept as offered while it is free; only adding a count lower-cases the extension.
    QTest::newRow("clash lower-cases extension") << QStringList{"Photo.JPG"} << "Photo.JPG"
                                                 << "Photo-2.jpg";
    QTest::newRow("folder takes the name") << QStringList{"docs/"} << "docs"
                                           << "docs-2";
  }
  void digestFilePath() {
    QFETCH(QStringList, existing);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    for (const QString &entry : existing) {
      if (entry.endsWith(QLatin1Char('/')))
        QVERIFY(QDir(dir.path()).mkdir(entry.chopped(1)));
      else
        writeFile(dir.filePath(entry), entry.toUtf8());
    }

    // Choosing the path also creates it as an empty file, which is what reserves the name for the
    // caller.
    const QString path = _digestFilePath(dir.path(), name);

    QCOMPARE(path, dir.path() + QLatin1Char('/') + expected);
    QVERIFY2(QFileInfo(path).isFile(), "the chosen path is reserved by an empty file");
    QCOMPARE(QFileInfo(path).size(), 0);
    // Files that were there before must keep their content, so a taken name was neither truncated
    // nor reused.
    for (const QString &entry : existing) {
      if (!entry.endsWith(QLatin1Char('/')))
        QCOMPARE(readFile(dir.filePath(entry)), entry.toUtf8());
    }
  }

  // Two uploads with the same name must not share a path even when both
  // choose before either writes a byte.
  void digestFilePathReservesEachPath() {
    QTemporaryDir dir;
    // Nothing is written between the three calls. Only the empty file each call leaves behind
    // makes the next one move on.
    const QString first = _digestFilePath(dir.path(), QStringLiteral("same.txt"));
    const QString second = _digestFilePath(dir.path(), QStringLiteral("same.txt"));
    const QString third = _digestFilePath(dir.path(), QStringLiteral("same.txt"));
    QCOMPARE(first, dir.filePath(QStringLiteral("same.txt")));
    QCOMPARE(second, dir.filePath(QStringLiteral("same-2.txt")));
    QCOMPARE(third, dir.filePath(QStringLiteral("same-3.txt")));
    QVERIFY(QFileInfo::exists(second));
  }

  void digestFilePathSkipsDanglingLink() {
#ifdef Q_OS_UNIX
    QTemporaryDir dir;
    // QFileInfo::exists() follows links and answers false for one whose target is missing. A check
    // built on it alone would take "a.txt" as free, and opening that path would create the file
    // "nowhere" at the far end of the link.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), dir.filePath(QStringLiteral("a.txt"))));
    QCOMPARE(_digestFilePath(dir.path(), QStringLiteral("a.txt")), dir.filePath(QStringLiteral("a-2.txt")));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("nowhere"))));
#else
    QSKIP("needs symbolic links");
#endif
  }

  void digestFilePathRefusesUnusableFolder() {
    QTemporaryDir dir;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             _digestFilePath(dir.filePath(QStringLiteral("missing")), QStringLiteral("a.txt")));
    // A missing folder is an error and is not created on the way.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));
    writeFile(dir.filePath(QStringLiteral("plain")), "x");
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             _digestFilePath(dir.filePath(QStringLiteral("plain")), QStringLiteral("a.txt")));
    if (runsAsRoot())
      return; // permissions do not stop root; the rest cannot be shown
    const QString locked = dir.filePath(QStringLiteral("locked"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("locked")));
    QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, _digestFilePath(locked, QStringLiteral("a.txt")));
    // Write permission is given back so that the temporary folder can be removed at the end.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }

  void saveFile_data() {
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<QList<qint64>>("reports");
    QTest::addColumn<qsizetype>("blockBytes");
    // A report is due once 102400 bytes have come since the last one, and one more always follows
    // at the end. Here 131072 is the first total past the step, 196608 is only 65536 further, and
    // 250000 is 118928 further; the end then repeats 250000.
    QTest::newRow("250000 in chunks of 65536")
        << QList<int>{65536, 65536, 65536, 53392} << QList<qint64>{131072, 250000, 250000} << kSaveBlockBytes;
    QTest::newRow("empty body") << QList<int>{} << QList<qint64>{0} << kSaveBlockBytes;
    QTest::newRow("one step at once") << QList<int>{102400} << QList<qint64>{102400, 102400} << kSaveBlockBytes;
    QTest::newRow("one byte short of a step") << QList<int>{102399} << QList<qint64>{102399} << kSaveBlockBytes;
    QTest::newRow("step reached across chunks")
        << QList<int>{102399, 1} << QList<qint64>{102400, 102400} << kSaveBlockBytes;
    // After the report at 102400 the total reaches 204799, one byte short of the next step, and
    // the single byte completes it. Counting starts anew at each report.
    QTest::newRow("step counted from the last report")
        << QList<int>{102400, 102399, 1} << QList<qint64>{102400, 204800, 204800} << kSaveBlockBytes;
    // The report comes at 110000, not at 102400, because totals are reported between chunks. The
    // next step counts from there, so 160000 is reported only by the end.
    QTest::newRow("late first report") << QList<int>{50000, 60000, 50000} << QList<qint64>{110000, 160000}
                                       << kSaveBlockBytes;
    // Blocks written while the next fill: chunks that split blocks anywhere,
    // several blocks in one chunk, a body that ends on a block's end.
    QTest::newRow("small blocks, odd chunks")
        << QList<int>{5000, 3000, 40000, 1, 4095, 8192, 12289} << QList<qint64>{} << qsizetype(4096);
    // The sizes add up to 28672, which is exactly 7 blocks of 4096, so no partly filled block is
    // left for the end.
    QTest::newRow("small blocks, whole blocks") << QList<int>{8192, 4096, 16384} << QList<qint64>{} << qsizetype(4096);
  }
  void saveFile() {
    QFETCH(QList<int>, sizes);
    QFETCH(QList<qint64>, reports);
    QFETCH(qsizetype, blockBytes);
    QTemporaryDir dir;
    const QString path = _digestFilePath(dir.path(), QStringLiteral("out.bin"));
    // Stale content longer than any body: the save must truncate it.
    writeFile(path, QByteArray(300000, 'x'));
    auto source = std::make_shared<ChunkSource>();
    source->chunks = makeChunks(sizes);
    // Taking the body runs ahead of the disk by two blocks at most: the one
    // being written and the one being filled.
    QList<qint64> sizeAtPull;
    // A new QFileInfo for each pull reads the size afresh; a kept one could answer from its cache.
    // Capturing by reference works because runTask returns only when the save is done.
    source->beforePull = [&](int) { sizeAtPull.append(QFileInfo(path).size()); };
    BodyStream body = streamFrom(source);
    QList<qint64> seen;

    const qint64 written = runTask(::saveFile(
        path, body, [&](qint64 total) { seen.append(total); }, blockBytes));

    const QByteArray expected = joined(source->chunks);
    QCOMPARE(written, expected.size());
    if (!reports.isEmpty())
      QCOMPARE(seen, reports);
    // The last report must equal the full size even for an empty body. The -1 makes a save without
    // any report fail here.
    QCOMPARE(seen.isEmpty() ? -1 : seen.last(), qint64(expected.size()));
    QCOMPARE(readFile(path), expected);
    // One more than the chunks, because the pull that finds the end runs the hook as well.
    QCOMPARE(sizeAtPull.size(), source->chunks.size() + 1);
    qint64 taken = 0;
    for (int pull = 0; pull < sizeAtPull.size(); ++pull) {
      // At pull n the chunks 0 to n - 1 have been taken. At pull 0 the total is still 0, so the
      // upper bound below also shows that the stale content was truncated before the first pull.
      if (pull > 0)
        taken += source->chunks.at(pull - 1).size();
      const qint64 onDisk = sizeAtPull.at(pull);
      // With 4096-byte blocks and the chunks 5000, 3000 and 40000 taken, between 39808 and 48000
      // bytes must be on disk. A save that held the whole body in memory would fall below the
      // lower bound.
      QVERIFY2(onDisk <= taken && onDisk >= taken - 2 * blockBytes,
               qPrintable(QStringLiteral("pull %1: %2 bytes on disk, %3 taken").arg(pull).arg(onDisk).arg(taken)));
    }
  }

  void saveFileBrokenStream_data() {
    QTest::addColumn<int>("failAt");
    QTest::addColumn<QList<qint64>>("reports");
    QTest::newRow("before any chunk") << 0 << QList<qint64>{};
    QTest::newRow("after the first chunk") << 1 << QList<qint64>{};
    // Three chunks arrive before pull 3 fails, and only the total of 131072 passes a step. The
    // closing report belongs to a complete save, so none follows the failure.
    QTest::newRow("after a report") << 3 << QList<qint64>{131072};
  }
  void saveFileBrokenStream() {
    QFETCH(int, failAt);
    QFETCH(QList<qint64>, reports);
    QTemporaryDir dir;
    const QString path = _digestFilePath(dir.path(), QStringLiteral("partial.bin"));
    auto source = std::make_shared<ChunkSource>();
    source->chunks = makeChunks({65536, 65536, 65536, 65536});
    source->failAt = failAt;
    BodyStream body = streamFrom(source);
    QList<qint64> seen;

    try {
      runTask(::saveFile(path, body, [&](qint64 total) { seen.append(total); }));
      QFAIL("the broken stream was not reported");
    } catch (const BodyStreamError &error) {
      // The error of the stream must come through with its own text, not wrapped or replaced by
      // the cleanup.
      QCOMPARE(QString::fromUtf8(error.what()), kBrokenMessage);
    }
    QVERIFY2(!QFileInfo::exists(path), "the partial file is deleted");
    QCOMPARE(seen, reports);
    // After the failing pull the source is not asked again.
    QCOMPARE(source->pulls, failAt + 1);
  }

  // A target that opens but refuses writes (a full disk) and one that cannot
  // be opened: the error names the path, nothing more is read, no progress.
  void saveFileWriteFailure_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("pulls");
    QTest::addColumn<QByteArray>("logged");
    QTest::addColumn<bool>("diskFull"); // told apart, so the sender can be told why
    // /dev/full is a Linux device that opens normally and refuses each write as if the disk were
    // full. Where it does not exist the row is left out.
    if (QFileInfo::exists(QStringLiteral("/dev/full")))
      QTest::newRow("disk full") << "/dev/full" << 1 << QByteArray("not deleting /dev/full") << true;
    // With 0 pulls expected, the target has to be opened before anything is taken from the sender.
    QTest::newRow("folder missing") << "missing/out.bin" << 0 << QByteArray() << false;
    QTest::newRow("folder as target") << "." << 0 << QByteArray("not a regular file") << false;
  }
  void saveFileWriteFailure() {
    QFETCH(QString, target);
    QFETCH(int, pulls);
    QFETCH(QByteArray, logged);
    QFETCH(bool, diskFull);
    QTemporaryDir dir;
    // An absolute target is used as it stands, a relative one is placed in the temporary folder.
    // cleanPath turns "." into that folder itself, so the path compared with the error text has no
    // dots in it.
    const QString path = QDir::isAbsolutePath(target) ? target : QDir::cleanPath(dir.filePath(target));
    auto source = std::make_shared<ChunkSource>();
    source->chunks = makeChunks({65536, 65536});
    BodyStream body = streamFrom(source);
    QList<qint64> seen;
    m_log->take();

    try {
      // Small blocks: the failed write is met while the first chunk is taken.
      runTask(::saveFile(
          path, body, [&](qint64 total) { seen.append(total); }, 4096));
      QFAIL("the failed write was not reported");
    } catch (const BodyStreamError &) {
      QFAIL("a write failure must not look like a broken stream");
    } catch (const std::runtime_error &error) {
      QVERIFY2(QString::fromUtf8(error.what()).contains(path), error.what());
      // DiskFullError arrives through the runtime_error handler, so its dynamic type tells a full
      // disk from other write failures.
      QCOMPARE(dynamic_cast<const DiskFullError *>(&error) != nullptr, diskFull);
    }
    QCOMPARE(seen, QList<qint64>{});
    // One pull for the full disk: the first chunk of 65536 holds many 4096-byte blocks, so the
    // failed write is met before a second chunk is asked for.
    QCOMPARE(source->pulls, pulls);
    const QByteArray log = m_log->take();
    QVERIFY2(log.contains(logged), log.constData());
    // Only a regular file the save wrote is removed, never what else is there.
    if (target.startsWith(QLatin1Char('/')) || target == QLatin1String("."))
      QVERIFY(QFileInfo::exists(path));
  }

  void saveFileLogsFailedDeletion() {
    if (runsAsRoot())
      QSKIP("permissions do not stop root from deleting");
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("inbox"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("inbox")));
    const QString path = _digestFilePath(folder, QStringLiteral("a.bin"));
    auto source = std::make_shared<ChunkSource>();
    source->chunks = makeChunks({1000});
    source->failAt = 1;
    // Deleting a file needs write permission on its folder, not on the file. The permission goes
    // in pull 1, the same pull that then throws, when the target is already open and only the
    // cleanup is left to fail.
    source->beforePull = [&](int index) {
      if (index == 1)
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    };
    BodyStream body = streamFrom(source);
    m_log->take();

    // The caller still gets the stream's error; the failed deletion is only logged. The empty
    // braces show that a save works without a progress callback.
    QVERIFY_THROWS_EXCEPTION(BodyStreamError, runTask(::saveFile(path, body, {})));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray log = m_log->take();
    QVERIFY2(log.contains("cannot delete " + path.toUtf8()), log.constData());
  }

  // The final name is chosen when the upload is whole, not when it began:
  // a file that took the name meanwhile pushes it on, and nothing is replaced.
  void partFileGetsItsNameWhenWhole_data() {
    QTest::addColumn<QStringList>("takenDuringUpload");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("free") << QStringList{} << "photo.JPG"
                          << "photo.JPG";
    QTest::newRow("taken meanwhile") << QStringList{"photo.JPG"} << "photo.JPG"
                                     << "photo-2.jpg";
    QTest::newRow("two taken") << QStringList{"a.txt", "a-2.txt"} << "a.txt"
                               << "a-3.txt";
    // Published under its own name, this file would match the pattern that the stale-file cleanup
    // deletes. The underscore removes the leading dot the pattern needs.
    QTest::newRow("looks like a part file") << QStringList{} << ".x.tossly-0123456789ab.part"
                                            << "_.x.tossly-0123456789ab.part";
  }
  void partFileGetsItsNameWhenWhole() {
    QFETCH(QStringList, takenDuringUpload);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString part = _createPartFile(dir.path(), name);
    QVERIFY2(isPartFileName(QFileInfo(part).fileName()), qPrintable(part));
    // The part file lies in the target folder itself, named with a leading dot, the offered name
    // and a tag.
    QVERIFY(QFileInfo(part).fileName().startsWith(QLatin1Char('.') + name + QStringLiteral(".tossly-")));
    auto source = std::make_shared<ChunkSource>();
    source->chunks = makeChunks({65536, 1000});
    source->beforePull = [&](int index) {
      // While the bytes arrive, nothing shows under a final name.
      if (index <= 1)
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
      if (index == 1) {
        for (const QString &taken : takenDuringUpload)
          writeFile(dir.filePath(taken), taken.toUtf8());
      }
    };
    BodyStream body = streamFrom(source);
    runTask(::saveFile(part, body, {}));

    // Publishing is a separate step after the save, and the name is settled only here. It
    // therefore has to cope with the files that pull 1 created.
    const QString path = runTask(publishPartFile(part, dir.path(), name));

    QCOMPARE(path, dir.filePath(expected));
    QCOMPARE(readFile(path), joined(source->chunks));
    QVERIFY(!QFileInfo::exists(part));
    for (const QString &taken : takenDuringUpload)
      QCOMPARE(readFile(dir.filePath(taken)), taken.toUtf8());
    QCOMPARE(removeActivePartFiles(), 0); // published: no longer in progress
  }

  void brokenUploadLeavesNoPartFile() {
    QTemporaryDir dir;
    const QString part = _createPartFile(dir.path(), QStringLiteral("a.bin"));
    auto source = std::make_shared<ChunkSource>();
    source->chunks = makeChunks({1000, 1000});
    source->failAt = 1;
    BodyStream body = streamFrom(source);
    QVERIFY_THROWS_EXCEPTION(BodyStreamError, runTask(::saveFile(part, body, {})));
    // QDir::Hidden is needed for this to show anything, as the part file starts with a dot.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    // A failed save must also take its part file off the register, or a later cleanup would still
    // count it.
    QCOMPARE(removeActivePartFiles(), 0);
  }

  // A quit abandons the uploads under way: their part files go at once.
  void quitRemovesPartFilesInProgress() {
    QTemporaryDir dir;
    const QString part = _createPartFile(dir.path(), QStringLiteral("big.bin"));
    auto source = std::make_shared<ChunkSource>();
    source->chunks = makeChunks({1000, 1000, 1000});
    int removed = -1;
    source->beforePull = [&](int index) {
      if (index == 1)
        removed = removeActivePartFiles();
    };
    BodyStream body = streamFrom(source);
    // The removal happens at pull 1 with two chunks still to come. The save must go on to its end
    // without an error, and must not create the file again.
    runTask(::saveFile(part, body, {}));
    QCOMPARE(removed, 1);
    QVERIFY(!QFileInfo::exists(part));
  }

  // Only our own part files go, and only those no running upload writes.
  void staleParts() {
    QTemporaryDir dir;
    // Each of these misses one condition of the pattern: the tag, twelve digits, the leading dot,
    // lower-case hexadecimal digits, or ".part" at the very end.
    const QStringList kept{"a.part",
                           ".a.part",
                           ".a.tossly-12345.part",
                           "a.tossly-0123456789ab.part",
                           ".a.tossly-0123456789AB.part",
                           ".a.tossly-0123456789ab.part.txt",
                           "photo.jpg"};
    for (const QString &name : kept)
      writeFile(dir.filePath(name), "user's");
    const QStringList stale{".photo.jpg.tossly-0123456789ab.part", ".\u7167\u7247.png.tossly-ffffffffffff.part"};
    for (const QString &name : stale)
      writeFile(dir.filePath(name), "half");
#ifdef Q_OS_UNIX
    // The link's name fits the pattern, but only regular files are removed, so the link must
    // outlive the cleanup.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("photo.jpg")),
                        dir.filePath(QStringLiteral(".link.tossly-000000000000.part"))));
#endif
    // One upload still writes its part file.
    const QString busy = _createPartFile(dir.path(), QStringLiteral("busy.bin"));
    auto source = std::make_shared<ChunkSource>();
    source->chunks = makeChunks({10, 10});
    QStringList removed;
    source->beforePull = [&](int index) {
      if (index == 1)
        removed = removeStalePartFiles(dir.path());
    };
    BodyStream body = streamFrom(source);
    runTask(::saveFile(busy, body, {}));

    QStringList expected;
    for (const QString &name : stale)
      expected.append(dir.filePath(name));
    // The order in which a folder is listed is not fixed, so both lists are sorted before they are
    // compared.
    removed.sort();
    expected.sort();
    QCOMPARE(removed, expected);
    for (const QString &name : kept)
      QCOMPARE(readFile(dir.filePath(name)), QByteArray("user's"));
    // The upload that ran during the cleanup must end with its full content, not merely with its
    // file in place.
    QCOMPARE(readFile(busy), joined(source->chunks));
#ifdef Q_OS_UNIX
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral(".link.tossly-000000000000.part"))).isSymLink());
#endif
    QCOMPARE(removeActivePartFiles(), 1); // never published: still in progress
  }

private:
  // Made in initTestCase and kept until the test object goes, so messages from all tests in
  // between pass through it.
  std::unique_ptr<LogCapture> m_log;
};

// Provides an application object without a GUI; the timers that pullFrom waits on need its event
// loop. The generated .moc file is included below because the Q_OBJECT class is declared in a
// source file, not in a header.
QTEST_GUILESS_MAIN(TestFileSaving)
#include "tst_file_saving.moc"
