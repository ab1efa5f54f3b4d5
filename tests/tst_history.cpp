/*
 * Exercises a receive history kept on disk and the helper functions around it. Sessions built in
 * memory go in through addFilesState, become records of their finished files, and are read back
 * through state() and allFiles(). A prompt object with a preset answer decides what a removal
 * does, and a selection tied to edit mode has to follow what is left. The tests on stored data
 * work in a temporary folder of their own, so nothing carries over between them. The other tests
 * check plain functions: file types by name, size and time texts, file actions, and which
 * addresses may be opened.
 */
#include "provider/edit_mode_notifier.h"
#include "provider/history_prompts.h"
#include "provider/receive_file_notifier.h"
#include "provider/receive_selects_notifier.h"
#include "store/record_store.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "utils/display_format.h"
#include "utils/file_actions.h"
#include "utils/file_path_ext.h"
#include "utils/openable_link.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Answers the removal question as the test says and remembers how it was asked.
class FakePrompts final : public HistoryPrompts {
public:
  // No value stands for a dismissed question, which removes nothing; true also deletes the
  // received file and false drops the record alone. It starts without a value, so a test that
  // wants something removed must set it first.
  std::optional<bool> answer;
  // Gets one entry per question, so comparing it with a one-element list checks the flag and also
  // that the question came exactly once.
  QList<bool> asked;
  // Awaits nothing, so the answer is fixed at the moment of the call and a later change to the
  // field has no effect on it.
  QCoro::Task<std::optional<bool>> confirmRemoval(bool offerFileDeletion) override {
    asked.append(offerFileDeletion);
    co_return answer;
  }
};

ReceivingFile item(const QString &id, FileStatus status, FileType type = FileType::image,
                   std::optional<QString> path = std::nullopt) {
  ReceivingFile file;
  file.file = FileDto{id, id + QStringLiteral(".png"), 100, type, std::nullopt};
  // Only text items get a preview; for id "c" it is "hello c".
  if (isTextItem(type))
    file.file.preview = QStringLiteral("hello ") + id;
  file.status = status;
  file.token = QStringLiteral("token-") + id;
  file.path = path;
  file.time = 5000;
  return file;
}

// The session counts as finished even when its files failed, so what becomes a record is decided
// by the status of the files. The end follows from the start: 1000 gives 1010.
ReceiveState session(const QString &id, const QList<ReceivingFile> &files, qint64 start = 1000) {
  ReceiveState state;
  state.id = id;
  state.status = SessionStatus::finished;
  state.sender.name = QStringLiteral("phone");
  state.sender.token = QStringLiteral("phone-token");
  state.sender.deviceType = DeviceType::android;
  for (const ReceivingFile &file : files)
    state.files.append({file.file.id, file});
  state.startTime = start;
  state.endTime = start + 10;
  return state;
}

// One history as the program builds it, on a store folder that outlives it.
struct History {
  // The order of these members matters: they are constructed from top to bottom, and history and
  // selects are built from the ones above them. Destruction runs the other way, so the store goes
  // last.
  RecordStore store;
  EditModeNotifier editMode;
  FakePrompts prompts;
  ReceiveFileNotifier history;
  ReceiveSelectsNotifier selects;

  // The comma expression registers the codecs on the store before the notifier's constructor is
  // entered, and then passes on that same store.
  explicit History(const QString &folder)
      : store(folder), history((store.registerDefaultCodecs(), store), editMode, &prompts),
        selects(history, editMode) {
    // Loading is not finished when the constructors return. Turning the event loop until it is
    // lets a test see the stored records from its first line.
    QTRY_VERIFY(history.isLoaded());
  }
};

// Keeps the order, so comparing the result checks the sequence of the files as well as which ones
// are there.
QStringList idsOf(const QList<ReceiveFileDto> &files) {
  QStringList ids;
  for (const ReceiveFileDto &file : files)
    ids.append(file.id);
  return ids;
}

} // namespace

// Qt Test runs the private slots one after another. A slot named X_data fills a table, and X then
// runs once for each of its rows, fetching the columns by the names given there; a renamed column
// must change in both places.
class TestHistory : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void recordOfASession() {
    // With one failed and one skipped file there is nothing to keep, so no record comes back at
    // all.
    QVERIFY(!receiveStateToDto(session(QStringLiteral("s"), {item("a", FileStatus::failed), item("b", FileStatus::skipped)}), 7));

    // The failed file stands in the middle, so that leaving it out must close the gap without
    // disturbing the order of the other two.
    ReceiveState state = session(QStringLiteral("s"), {item("a", FileStatus::finished), item("b", FileStatus::failed),
                                                       item("c", FileStatus::finished, FileType::textPreview)});
    // Without a start time the second argument has to take its place, hence 777 below, while the
    // end stays 1000 + 10 = 1010.
    state.startTime.reset();
    const auto record = receiveStateToDto(state, 777);
    QVERIFY(record);
    QCOMPARE(record->id, QStringLiteral("s"));
    QCOMPARE(record->sender, (InfoDto{QStringLiteral("phone"), QStringLiteral("phone-token"), DeviceType::android}));
    QCOMPARE(record->startTime, 777);
    QCOMPARE(record->endTime, 1010);
    QCOMPARE(record->files.size(), 2);
    QCOMPARE(record->files[0].first, QStringLiteral("a"));
    QCOMPARE(record->files[1].first, QStringLiteral("c"));
    const ReceiveFileDto &text = record->files[1].second;
    QCOMPARE(text.preview, std::optional<QString>(QStringLiteral("hello c")));
    QCOMPARE(text.token, std::optional<QString>(QStringLiteral("token-c")));
    // A new entry has its animation still to play; animationComplete takes the mark away again.
    QCOMPARE(text.playAnim, std::optional<bool>(true));
    QCOMPARE(text.time, 5000);
    QCOMPARE(text.status, FileStatus::finished);
  }

  void addingReplacesAndSurvivesARestart() {
    // Declared outside the inner block, so the folder is still there when the second History opens
    // it.
    QTemporaryDir dir;
    {
      // This History must be gone before the restart below, so that what is checked there comes
      // from the folder and not from memory.
      History h(dir.path());
      QVERIFY(h.history.state().isEmpty());
      h.history.addFilesState(session(QStringLiteral("one"), {item("a", FileStatus::finished)}, 3000));
      h.history.addFilesState(session(QStringLiteral("two"), {item("b", FileStatus::finished)}, 2000));
      // No file of this session is finished, so it must leave no record, neither in the count
      // below nor after the restart.
      h.history.addFilesState(session(QStringLiteral("none"), {item("x", FileStatus::failed)}, 1000));
      // "one" again, with more files: replaced and moved to the end.
      h.history.addFilesState(
          session(QStringLiteral("one"), {item("a", FileStatus::finished), item("c", FileStatus::finished)}, 3000));
      QCOMPARE(h.history.state().size(), 2);
      QCOMPARE(h.history.state()[0].id, QStringLiteral("two"));
      QCOMPARE(h.history.state()[1].id, QStringLiteral("one"));
      QCOMPARE(h.history.state()[1].files.size(), 2);

      // Clears the mark on the one entry passed in; its neighbour in the same record keeps true.
      h.history.animationComplete(h.history.state()[1].files[0].second);
      QCOMPARE(h.history.state()[1].files[0].second.playAnim, std::nullopt);
      QCOMPARE(h.history.state()[1].files[1].second.playAnim, std::optional<bool>(true));
      // Without this wait the block could end before the replaced record and the cleared mark are
      // on disk, and the checks after the restart would be a matter of luck.
      runTask(h.store.settled()); // the writes go off the event loop
    }
    // Loaded again, oldest start first.
    History restarted(dir.path());
    QCOMPARE(restarted.history.state().size(), 2);
    QCOMPARE(restarted.history.state()[0].id, QStringLiteral("two"));
    QCOMPARE(restarted.history.state()[1].id, QStringLiteral("one"));
    // The cleared mark must come back as no value, or the animation would play again after a
    // restart.
    QCOMPARE(restarted.history.state()[1].files[0].second.playAnim, std::nullopt);
    QCOMPARE(restarted.history.state()[1].files[1].second.playAnim, std::optional<bool>(true));
  }

  // The history holds "a" (image), "t" (text) and "b" (image), in that order. "offered" is whether
  // the question offers to delete files too, "left" the ids that remain, and "fileDeleted" whether
  // the file of "a" is gone from disk.
  void removing_data() {
    QTest::addColumn<QStringList>("remove");
    QTest::addColumn<std::optional<bool>>("answer");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<bool>("fileDeleted");
    // A default-made optional has no value, so this is the dismissed question: record and file
    // both stay.
    QTest::newRow("cancelled") << QStringList{"a"} << std::optional<bool>() << true << QStringList{"a", "t", "b"}
                               << false;
    QTest::newRow("record and file") << QStringList{"a"} << std::optional<bool>(true) << true
                                     << QStringList{"t", "b"} << true;
    QTest::newRow("record only") << QStringList{"a"} << std::optional<bool>(false) << true << QStringList{"t", "b"}
                                 << false;
    // A text entry has no file to offer for deletion, so even the answer true must not touch the
    // path it carries.
    QTest::newRow("text only") << QStringList{"t"} << std::optional<bool>(true) << false
                               << QStringList{"a", "b"} << false;
    // "b" is the sole entry of its record, so the record has to go with it. It has no path, yet
    // deletion is still offered.
    QTest::newRow("last entry of a record") << QStringList{"b"} << std::optional<bool>(false) << true
                                            << QStringList{"a", "t"} << false;
  }
  void removing() {
    QFETCH(QStringList, remove);
    QFETCH(std::optional<bool>, answer);
    QFETCH(bool, offered);
    QFETCH(QStringList, left);
    QFETCH(bool, fileDeleted);

    QTemporaryDir dir;
    // The second name begins with the first, so a deletion that matched by prefix would take the
    // wrong file along and be noticed.
    const QString received = dir.filePath(QStringLiteral("a.png"));
    const QString neighbour = dir.filePath(QStringLiteral("a.png.keep"));
    // Opening for writing creates the empty files, and each is closed when its QFile leaves the
    // loop body.
    for (const QString &path : {received, neighbour}) {
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    History h(dir.filePath(QStringLiteral("store")));
    // A text entry carries a path too (its removed temporary file); it is
    // never deleted, so point it at a file that must stay.
    h.history.addFilesState(session(QStringLiteral("one"), {item("a", FileStatus::finished, FileType::image, received),
                                                            item("t", FileStatus::finished, FileType::textPreview, neighbour)},
                                    1000));
    h.history.addFilesState(session(QStringLiteral("two"), {item("b", FileStatus::finished)}, 2000));
    // While edit mode is off the selection reads as empty, so it must be on for the selection
    // check further down to mean anything.
    h.editMode.set(true);
    h.selects.selectAll();
    // Must be set before removeFiles runs, since the prompt reads it when it is asked.
    h.prompts.answer = answer;

    QList<ReceiveFileDto> chosen;
    // The entries to remove are taken from the history itself, so they are the stored ones and
    // come in history order.
    for (const ReceiveFileDto &file : h.history.allFiles()) {
      if (remove.contains(file.id))
        chosen.append(file);
    }
    runTask(h.history.removeFiles(chosen));
    // One question is asked for the whole call, with the offer depending on what was chosen.
    QCOMPARE(h.prompts.asked, QList<bool>{offered});
    QCOMPARE(idsOf(h.history.allFiles()), left);
    QCOMPARE(QFile::exists(received), !fileDeleted);
    QVERIFY(QFile::exists(neighbour));
    // Removed entries leave the selection; a record without entries goes.
    QCOMPARE(idsOf(h.selects.getSelectFiles()), left);
    for (const ReceiveRecordDto &record : h.history.state())
      QVERIFY(!record.files.isEmpty());
    // Something is left in every row, so edit mode stays on; the next test covers the case where
    // nothing is.
    QVERIFY(h.editMode.state());
  }

  // The counterpart to the rows above: when the last record goes, edit mode has to switch itself
  // off, as there is nothing left to edit.
  void removingEverythingLeavesEditMode() {
    QTemporaryDir dir;
    History h(dir.path());
    h.history.addFilesState(session(QStringLiteral("one"), {item("a", FileStatus::finished)}));
    h.editMode.set(true);
    // Any value confirms the removal; left unset, it would count as dismissed and the record would
    // stay.
    h.prompts.answer = false;
    runTask(h.history.removeFiles(h.history.allFiles()));
    QVERIFY(h.history.state().isEmpty());
    QVERIFY(!h.editMode.state());
  }

  // Follows one selection through its states. The three files lie in two records, so selecting and
  // ordering must work across records: all[0] is "a", all[1] is "b" and all[2] is "c".
  void selection() {
    QTemporaryDir dir;
    History h(dir.path());
    h.history.addFilesState(session(QStringLiteral("one"), {item("a", FileStatus::finished), item("b", FileStatus::finished)}, 1));
    h.history.addFilesState(session(QStringLiteral("two"), {item("c", FileStatus::finished)}, 2));
    const QList<ReceiveFileDto> all = h.history.allFiles();

    h.selects.selectAll();
    QVERIFY(h.selects.getSelectFiles().isEmpty()); // edit mode is off
    QVERIFY(!h.selects.isSelectAll());

    // No second selectAll is needed: after the call above, switching edit mode on is enough for
    // everything to be selected.
    h.editMode.set(true);
    QVERIFY(h.selects.isSelectAll());
    h.selects.selectOrUnSelect(all[1]);
    QCOMPARE(idsOf(h.selects.getSelectFiles()), (QStringList{"a", "c"}));
    QVERIFY(!h.selects.isSelectAll());
    // The same call toggles back, and "b" returns to its place between "a" and "c" instead of
    // going to the end.
    h.selects.selectOrUnSelect(all[1]);
    QCOMPARE(idsOf(h.selects.getSelectFiles()), (QStringList{"a", "b", "c"}));
    h.selects.unselectFile({all[0], all[2]});
    QCOMPARE(idsOf(h.selects.getSelectFiles()), QStringList{"b"});
    h.selects.clearSelect();
    QVERIFY(h.selects.getSelectFiles().isEmpty());
    // Passed as "c", "a" but read back as "a", "c": the order of selecting is not kept.
    h.selects.selectFiles({all[2], all[0]});
    QCOMPARE(idsOf(h.selects.getSelectFiles()), (QStringList{"a", "c"})); // history order
    // Does two things at once: it empties the selection and leaves edit mode.
    h.selects.rest();
    QVERIFY(!h.editMode.state());
    QVERIFY(h.selects.state().isEmpty());
  }

  // The expected type travels as an int and is cast back in the test. The rows fix that letter
  // case and folders do not matter, and that an unknown or missing extension gives other.
  void guessFileType_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::newRow("jpg") << "a.JPG" << int(FileType::image);
    QTest::newRow("heic") << "dir/b.heic" << int(FileType::image);
    QTest::newRow("mkv") << "c.mkv" << int(FileType::video);
    QTest::newRow("pdf") << "c.pdf" << int(FileType::pdf);
    // Rich text counts as text here, not as a word document.
    QTest::newRow("rtf") << "c.rtf" << int(FileType::text);
    QTest::newRow("m4a") << "c.m4a" << int(FileType::music);
    QTest::newRow("7z") << "c.7z" << int(FileType::zip);
    QTest::newRow("docx") << "c.docx" << int(FileType::word);
    QTest::newRow("xls") << "c.xls" << int(FileType::excel);
    QTest::newRow("pptx") << "c.pptx" << int(FileType::ppt);
    QTest::newRow("pages") << "c.pages" << int(FileType::pages);
    QTest::newRow("numbers") << "c.numbers" << int(FileType::numbers);
    QTest::newRow("key") << "c.key" << int(FileType::keynote);
    QTest::newRow("dmg") << "c.dmg" << int(FileType::dmg);
    QTest::newRow("msi") << "c.msi" << int(FileType::exe);
    QTest::newRow("apk") << "c.apk" << int(FileType::apk);
    QTest::newRow("unknown") << "c.xyz" << int(FileType::other);
    QTest::newRow("no extension") << "README" << int(FileType::other);
  }
  void guessFileType() {
    QFETCH(QString, name);
    QFETCH(int, type);
    QCOMPARE(FilePathStringExt::guessFileType(name), FileType(type));
  }

  // The unit changes at powers of 1024; plain bytes have no decimals, larger units have one.
  void fileSizes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << "0 B";
    QTest::newRow("1023") << qint64(1023) << "1023 B";
    QTest::newRow("1024") << qint64(1024) << "1.0 KB";
    QTest::newRow("1536") << qint64(1536) << "1.5 KB";
    // The unit is chosen before rounding: 1048575 is still below 1024 * 1024, so it is divided by
    // 1024, giving 1023.999, which rounds to 1024.0 KB and not to 1.0 MB.
    QTest::newRow("1048575") << qint64(1048575) << "1024.0 KB";
    QTest::newRow("1048576") << qint64(1048576) << "1.0 MB";
    QTest::newRow("1073741823") << qint64(1073741823) << "1024.0 MB";
    QTest::newRow("1073741824") << qint64(1073741824) << "1.0 GB";
    // The cast comes first so that the product, 5368709120, is computed in 64 bits; it would not
    // fit an int.
    QTest::newRow("5 GiB") << qint64(5) * 1073741824 << "5.0 GB";
  }
  void fileSizes() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(fileSize(bytes), text);
  }

  // The current time is an argument, so the result does not depend on the day the test runs. A
  // time of the same day shows the clock, any other the date.
  void recordTimes() {
    const QDateTime now(QDate(2026, 12, 15), QTime(18, 0));
    QCOMPARE(recordTime(QDateTime(QDate(2026, 12, 15), QTime(9, 5)), now), QStringLiteral("09:05"));
    QCOMPARE(recordTime(QDateTime(QDate(2024, 3, 7), QTime(9, 5)), now), QStringLiteral("2024/03/07"));
    // Little more than 18 hours earlier, yet shown as a date: the calendar day decides, not the
    // hours passed.
    QCOMPARE(recordTime(QDateTime(QDate(2026, 12, 14), QTime(23, 59)), now), QStringLiteral("2026/12/14"));
  }

  // The blank in the path must arrive unchanged, neither quoted nor encoded. The fake platform
  // records the calls, so nothing is opened for real.
  void fileActionsGoThroughThePlatform() {
    FakePlatform platform;
    openFileWithOtherApp(platform, QStringLiteral("/d/a b.txt"));
    openFileLocation(platform, QStringLiteral("/d/a b.txt"));
    QCOMPARE(platform.opened, QStringList{"/d/a b.txt"});
    QCOMPARE(platform.shown, QStringList{"/d/a b.txt"});
  }

  // Addresses from outside open only as web pages or mail addresses;
  // "opened" is what the opener would get, "" when it gets nothing.
  void openableLinks_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("opened");
    QTest::newRow("http") << "http://example.org/a?b=1#c"
                          << "http://example.org/a?b=1#c";
    QTest::newRow("https") << "https://example.org/"
                           << "https://example.org/";
    QTest::newRow("mailto") << "mailto:someone@example.org?subject=hi"
                            << "mailto:someone@example.org?subject=hi";
    // Scheme and host are lowered, but the path keeps its case, since "X" and "x" may be different
    // pages.
    QTest::newRow("upper-case scheme") << "HTTP://EXAMPLE.ORG/X"
                                       << "http://example.org/X";
    QTest::newRow("mixed-case mailto") << "MailTo:a@example.org"
                                       << "mailto:a@example.org";
    QTest::newRow("port and user") << "https://u@example.org:8443/p"
                                   << "https://u@example.org:8443/p";
    // The pipe is not allowed as it stands in a URL; it is accepted and handed on percent-encoded.
    QTest::newRow("unencoded pipe") << "https://example.org/a|b"
                                    << "https://example.org/a%7Cb";
    // Blanks at the ends are cut off, while blanks and control characters inside, further down,
    // refuse the whole address.
    QTest::newRow("surrounding blanks") << "  https://example.org/ \t"
                                        << "https://example.org/";
    QTest::newRow("file") << "file:///etc/passwd"
                          << "";
    QTest::newRow("file, upper case") << "FILE:///home/user/.bashrc"
                                      << "";
    QTest::newRow("file with host") << "file://host/share/x"
                                    << "";
    QTest::newRow("javascript") << "javascript:alert(1)"
                                << "";
    QTest::newRow("data") << "data:text/html,<script>alert(1)</script>"
                          << "";
    QTest::newRow("smb") << "smb://host/share"
                         << "";
    QTest::newRow("ftp") << "ftp://example.org/f"
                         << "";
    QTest::newRow("sftp") << "sftp://example.org/f"
                          << "";
    QTest::newRow("a desktop's own scheme") << "vscode://file/etc/passwd"
                                            << "";
    QTest::newRow("an application's scheme") << "steam://run/1"
                                             << "";
    QTest::newRow("ms- scheme") << "ms-settings:privacy"
                                << "";
    QTest::newRow("no scheme") << "example.org/x"
                               << "";
    QTest::newRow("scheme-relative") << "//example.org/x"
                                     << "";
    QTest::newRow("bare path") << "/usr/bin/xterm"
                               << "";
    QTest::newRow("windows path") << "C:\\Windows\\system32\\calc.exe"
                                  << "";
    // A web address needs a host, so the right scheme alone is not enough.
    QTest::newRow("no host") << "https:///path"
                             << "";
    QTest::newRow("only a scheme") << "https:"
                                   << "";
    QTest::newRow("mailto without address") << "mailto:"
                                            << "";
    // The reverse of the web rule: a mail address with a host part is refused.
    QTest::newRow("mailto with a host") << "mailto://example.org/x"
                                        << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blanks") << "   "
                            << "";
    QTest::newRow("embedded newline") << "https://example.org/\nfile:///etc/passwd"
                                      << "";
    QTest::newRow("embedded carriage return") << "https://exa\rmple.org/"
                                              << "";
    QTest::newRow("embedded tab") << "https://example.org/a\tb"
                                  << "";
    // The NUL is added as a QChar, because a plain C string would end there and the row would test
    // a shorter address.
    QTest::newRow("embedded NUL") << QStringLiteral("https://example.org/a") + QChar(0) + QStringLiteral("b") << "";
    QTest::newRow("inner space") << "https://example.org/a b"
                                 << "";
    // This character makes the text after it display from right to left, so the address would look
    // different from what it is.
    QTest::newRow("right-to-left override") << QStringLiteral("https://example.org/") + QChar(0x202E) + "fdp.exe"
                                            << "";
    // The scheme is judged after trimming, so a leading blank does not hide it.
    QTest::newRow("leading blank before file") << " file:///etc/passwd"
                                               << "";
    QTest::newRow("http inside another scheme") << "view-source:https://example.org/"
                                                << "";
    // 20 characters plus 9000 make 9020, which is over the accepted length; the scheme and host
    // alone would pass.
    QTest::newRow("too long") << "https://example.org/" + QString(9000, QLatin1Char('a')) << "";
  }
  void openableLinks() {
    QFETCH(QString, address);
    QFETCH(QString, opened);
    const std::optional<QUrl> url = openableLink(address);
    // The yes-or-no function and the one that returns the URL must agree on every row, or callers
    // could offer a link that then does not open.
    QCOMPARE(isOpenableLink(address), url.has_value());
    // The fully encoded form is compared. A null QString equals an empty one, so a refused address
    // matches "".
    QCOMPARE(url ? url->toString(QUrl::FullyEncoded) : QString(), opened);
  }
};

// Runs with a core application and no GUI: the event loop is there for the store and the
// coroutines, but no display is needed.
QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
