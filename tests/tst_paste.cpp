// The paste flow: which clipboard content becomes which items, which device
// gets them and when nothing happens; and the desktop clipboard it reads.
#include "platform/clipboard_source.h"
#include "provider/one_shot.h"
#include "provider/paste_file_notifier.h"
#include "support/coro_wait.h"
#include "view/watcher/clipboard_watcher.h"
#include "view/watcher/desktop_clipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

// In milliseconds, like the gaps and ages the tests add to the fixture's clock. It is fixed, so a
// name or stamp made from the clock can be compared exactly.
constexpr qint64 kStart = 1'700'000'000'000;

// Peers share one address, so a test has to tell them apart by token, as the checks on
// `target.token` do.
Device peer(const QString &token) {
  Device device;
  device.token = token;
  device.name = QStringLiteral("peer ") + token;
  device.ip = {QStringLiteral("10.0.0.2")};
  return device;
}

// A clipboard the test fills. Text and picture can be held back until the
// test lets them arrive, in the order it chooses. It hands out copies: a
// task's co_return moves from what it is given.
class FakeClipboard final : public ClipboardSource {
public:
  QStringList files;
  QString copiedText;
  QByteArray image;
  // Empty means the read finishes without waiting. A test emplaces a gate before the paste and
  // calls complete() on it later; a read that is already past its check no longer sees a new gate.
  std::optional<OneShot<bool>> textGate;
  std::optional<OneShot<bool>> pictureGate;
  // Each read notes itself here before it waits at a gate, so the list shows the order of asking,
  // not the order of arrival.
  QStringList asked;

  QCoro::Task<QStringList> filePaths() override {
    asked.append(QStringLiteral("files"));
    co_return QStringList(files);
  }
  QCoro::Task<QString> text() override {
    asked.append(QStringLiteral("text"));
    if (textGate)
      co_await textGate->wait();
    co_return QString(copiedText);
  }
  QCoro::Task<QByteArray> picture() override {
    asked.append(QStringLiteral("picture"));
    if (pictureGate)
      co_await pictureGate->wait();
    co_return QByteArray(image);
  }
  // Answers from the fields at once: it waits for no gate and leaves no mark in `asked`.
  bool hasFilesOrPicture() override { return !files.isEmpty() || !image.isEmpty(); }
};

struct Session {
  QList<CrossFile> items;
  Device target;
};

// The flow with a fake clipboard, a registry list and a clock the test sets.
struct Fixture {
  // Members are destroyed in reverse order, so the notifier in `paste` goes first, while the
  // clipboard it was given and the fields its hooks reach are still there.
  FakeClipboard clipboard;
  QList<Device> devices;
  qint64 clock = kStart;
  QList<Session> sessions;
  std::unique_ptr<PasteFileNotifier> paste;

  // `copied`: the clipboard changed at the start; else no change was seen yet.
  explicit Fixture(bool copied = true) {
    PasteFileHooks hooks;
    // The hooks capture `this`, so a Fixture must stay where it was built. They read `devices` and
    // `clock` at the moment of the call, which lets a test change both between two pastes.
    hooks.devices = [this] { return devices; };
    hooks.startSession = [this](QList<CrossFile> items, Device target) {
      sessions.append({std::move(items), std::move(target)});
    };
    hooks.now = [this] { return clock; };
    // Real time, unlike `clock`. It is short so that a test waiting 60 ms is well past a delayed
    // clearing.
    hooks.clearDelay = 20ms;
    paste = std::make_unique<PasteFileNotifier>(clipboard, std::move(hooks));
    // The stamp is kStart here, so a test that adds 60000 to `clock` has a clipboard that is
    // exactly 60000 ms old.
    if (copied)
      paste->setClipboardTime(clock);
  }

  // With `isHome` the device comes from the registry list, without it from setTarget(). When a
  // gate holds a read back, this still returns, and the session follows once the gate opens.
  void pasteNow(bool isHome = true) { runTask(paste->pasteToDevice(isHome)); }
  PasteFileStatus status() { return paste->status().state(); }
};

// A short write counts as a failure too. QFile closes on return, so the bytes are on disk before a
// test pastes the path.
bool writeFile(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// A `_data` slot supplies the rows and the test of the same name runs once for each. Notifier
// state starts afresh with every Fixture, but the system clipboard used by the last tests carries
// over from one to the next, so they set it before they read it.
class TestPaste : public QObject {
  Q_OBJECT

private Q_SLOTS:
  // The guard ends at exactly 300 ms: a second paste after 299 ms is swallowed, one after 300 ms
  // starts a second session.
  void aHeldKeyPastesOnce_data() {
    QTest::addColumn<qint64>("gapMs");
    QTest::addColumn<int>("sessions");
    QTest::newRow("same moment") << qint64(0) << 1;
    QTest::newRow("100 ms later") << qint64(100) << 1;
    QTest::newRow("299 ms later") << qint64(299) << 1;
    QTest::newRow("300 ms later") << qint64(300) << 2;
  }

  // Text, copy time and device are the same for both pastes, so only the gap decides. With a
  // single device, each paste that gets through shows up as a session without a pick.
  void aHeldKeyPastesOnce() {
    QFETCH(qint64, gapMs);
    QFETCH(int, sessions);
    Fixture f;
    f.devices = {peer(QStringLiteral("a"))};
    f.clipboard.copiedText = QStringLiteral("hello");
    f.pasteNow();
    f.clock += gapMs;
    f.pasteNow();
    QCOMPARE(f.sessions.size(), sessions);
  }

  // The age must stay below 60000 ms: 59999 is sent, 60000 is not.
  void onlyAFreshClipboardIsSent_data() {
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<bool>("sent");
    QTest::newRow("copied just now") << qint64(0) << true;
    QTest::newRow("59.999 s ago") << qint64(59999) << true;
    QTest::newRow("a minute ago") << qint64(60000) << false;
    QTest::newRow("an hour ago") << qint64(3600000) << false;
  }

  void onlyAFreshClipboardIsSent() {
    QFETCH(qint64, ageMs);
    QFETCH(bool, sent);
    Fixture f;
    f.devices = {peer(QStringLiteral("a"))};
    f.clipboard.copiedText = QStringLiteral("hello");
    f.clock += ageMs;
    f.pasteNow();
    QCOMPARE(f.sessions.size(), sent ? 1 : 0);
    // A stale clipboard is not even read.
    QCOMPARE(f.clipboard.asked.isEmpty(), !sent);
  }

  // A clipboard without a stamp counts as fresh, and the paste itself gives it the current clock
  // time. From then on it ages like any other copy, so a second paste 60000 ms later is refused.
  void theFirstPasteAfterStartStampsTheClipboard() {
    Fixture f(false);
    f.devices = {peer(QStringLiteral("a"))};
    f.clipboard.copiedText = QStringLiteral("hello");
    f.pasteNow();
    QCOMPARE(f.sessions.size(), 1);
    QCOMPARE(f.paste->clipboardTime(), std::optional<qint64>(kStart));
    // Without a new copy, the same content goes stale a minute later.
    f.clock += 60000;
    f.pasteNow();
    QCOMPARE(f.sessions.size(), 1);
    // A copy makes it fresh again.
    f.paste->clipboardChanged();
    // One second is beyond the 300 ms guard against a held key and far below the one minute limit,
    // so only the new stamp can let this paste through.
    f.clock += 1000;
    f.pasteNow();
    QCOMPARE(f.sessions.size(), 2);
  }

  void filesGoFirstAndMissingOnesAreLeftOut() {
    QTemporaryDir dir;
    const QString report = dir.filePath(QStringLiteral("report.pdf"));
    const QString photo = dir.filePath(QStringLiteral("photo.jpg"));
    QVERIFY(writeFile(report, QByteArray(1500, 'r')));
    QVERIFY(writeFile(photo, QByteArray(20, 'p')));
    Fixture f;
    f.devices = {peer(QStringLiteral("a"))};
    // One path does not exist and one is empty. The real files keep their order around them, so
    // photo.jpg moves from index 3 to index 1.
    f.clipboard.files = {report, dir.filePath(QStringLiteral("gone.txt")), QString(), photo};
    f.clipboard.copiedText = QStringLiteral("also some text");
    f.clipboard.image = QByteArray("png bytes");
    f.pasteNow();
    QCOMPARE(f.sessions.size(), 1);
    const QList<CrossFile> &items = f.sessions.first().items;
    QCOMPARE(items.size(), 2);
    QCOMPARE(items.at(0).name, QStringLiteral("report.pdf"));
    QCOMPARE(items.at(0).fileType, FileType::pdf);
    QCOMPARE(items.at(0).size, qint64(1500));
    QCOMPARE(items.at(0).path, std::optional<QString>(report));
    QCOMPARE(items.at(1).name, QStringLiteral("photo.jpg"));
    QCOMPARE(items.at(1).fileType, FileType::image);
    // Neither the text nor the picture was asked for.
    QCOMPARE(f.clipboard.asked, QStringList{QStringLiteral("files")});
  }

  // A pasted folder goes as its regular files, named from its parent; the
  // links in it are told, and more files than may go send nothing.
  void foldersGoAsTheirFiles() {
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("Notes/old"))));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("Notes/old/a.txt")), "a"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("single.pdf")), "pdf"));
    // The link sits inside the pasted folder and leads to a file that is also pasted by itself.
    // single.pdf must therefore appear once, from its own path, and the link only in the count of
    // skipped entries.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("single.pdf")), dir.filePath(QStringLiteral("Notes/link.pdf"))));
    Fixture f;
    f.devices = {peer(QStringLiteral("a"))};
    QSignalSpy skipped(f.paste.get(), &PasteFileNotifier::skippedInFolders);
    QSignalSpy tooMany(f.paste.get(), &PasteFileNotifier::tooManyFiles);
    f.clipboard.files = {dir.filePath(QStringLiteral("Notes")), dir.filePath(QStringLiteral("single.pdf"))};
    f.pasteNow();
    QCOMPARE(f.sessions.size(), 1);
    QStringList names;
    for (const CrossFile &item : std::as_const(f.sessions.first().items))
      names.append(item.name);
    QCOMPARE(names, (QStringList{"Notes/old/a.txt", "single.pdf"}));
    QCOMPARE(skipped.size(), 1);
    // The signal's first argument is the number of entries left out, here the one link.
    QCOMPARE(skipped.first().first().toInt(), 1);

    const QString many = dir.filePath(QStringLiteral("many"));
    QVERIFY(QDir().mkpath(many));
    // The loop includes its upper bound, so it makes kMaxSentFiles + 1 files, the smallest number
    // that is too many.
    for (int i = 0; i <= int(kMaxSentFiles); ++i)
      QVERIFY(writeFile(many + QStringLiteral("/%1").arg(i), QByteArray()));
    // A later clock and a new stamp rule out the held key guard and the age limit, so only the
    // number of files can stop this paste.
    f.clock += 1000;
    f.paste->setClipboardTime(f.clock);
    f.clipboard.files = {many};
    f.pasteNow();
    QCOMPARE(tooMany.size(), 1);
    // Still the one session of the first paste: going over the limit sends none of the files, not
    // the first kMaxSentFiles of them.
    QCOMPARE(f.sessions.size(), 1);
  }

  // Text is no fallback here. Once the clipboard names files they decide the paste, even if none
  // of them exists, and no item or pick is left behind.
  void filesThatAreAllGoneSendNothing() {
    Fixture f;
    f.devices = {peer(QStringLiteral("a"))};
    f.clipboard.files = {QStringLiteral("/nonexistent/one"), QStringLiteral("/nonexistent/two")};
    f.clipboard.copiedText = QStringLiteral("text");
    f.pasteNow();
    QVERIFY(f.sessions.isEmpty());
    QVERIFY(f.paste->state().isEmpty());
    QCOMPARE(f.status(), PasteFileStatus::none);
  }

  // A web address with its scheme makes the text a link, in capitals and among other words too; a
  // domain without a scheme stays plain text.
  void severalDevicesWaitForThePick_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<FileType>("type");
    QTest::newRow("a link") << QStringLiteral("see HTTPS://example.com/a?b=1 now") << FileType::textLink;
    QTest::newRow("a bare domain") << QStringLiteral("example.com") << FileType::textPreview;
    QTest::newRow("a word") << QStringLiteral("hello") << FileType::textPreview;
  }

  // With more than one device the paste stops at `show` and keeps its item until sendToFile()
  // names the device.
  void severalDevicesWaitForThePick() {
    QFETCH(QString, text);
    QFETCH(FileType, type);
    Fixture f;
    f.devices = {peer(QStringLiteral("a")), peer(QStringLiteral("b"))};
    f.clipboard.copiedText = text;
    f.pasteNow();
    QCOMPARE(f.status(), PasteFileStatus::show);
    QVERIFY(f.sessions.isEmpty());

    f.paste->sendToFile(f.devices.at(1));
    QCOMPARE(f.status(), PasteFileStatus::none);
    QCOMPARE(f.sessions.size(), 1);
    QCOMPARE(f.sessions.first().target.token, QStringLiteral("b"));
    QCOMPARE(f.sessions.first().items.size(), 1);
    const CrossFile &item = f.sessions.first().items.first();
    QCOMPARE(item.fileType, type);
    // The whole text goes as UTF-8. In the link row that includes "see " and " now", not just the
    // address.
    QCOMPARE(item.bytes, std::optional<QByteArray>(text.toUtf8()));
    QVERIFY(item.name.endsWith(QStringLiteral(".txt")));
    // Delivered: the list empties a moment later.
    QTRY_VERIFY(f.paste->state().isEmpty());
  }

  // clear() ends the pick at once, but the item stays for the clear delay. That is why the list
  // still has one entry right after the call and is empty a little later.
  void aClickBesideTheTilesDropsThePick() {
    Fixture f;
    f.devices = {peer(QStringLiteral("a")), peer(QStringLiteral("b"))};
    f.clipboard.copiedText = QStringLiteral("hello");
    f.pasteNow();
    QCOMPARE(f.status(), PasteFileStatus::show);
    f.paste->clear();
    QCOMPARE(f.status(), PasteFileStatus::none);
    QCOMPARE(f.paste->state().size(), 1);
    QTRY_VERIFY(f.paste->state().isEmpty());
    // A pick after that sends nothing.
    f.paste->sendToFile(f.devices.first());
    QVERIFY(f.sessions.isEmpty());
  }

  // A clearing belongs to the paste it was asked for. If it emptied whatever is listed when its
  // delay ends, the second paste would lose its item while the user is still choosing a device.
  void aLateClearKeepsANewerPaste() {
    Fixture f;
    f.devices = {peer(QStringLiteral("a")), peer(QStringLiteral("b"))};
    f.clipboard.copiedText = QStringLiteral("first");
    f.pasteNow();
    f.paste->clear();
    f.clipboard.copiedText = QStringLiteral("second");
    // These 300 ms pass only on the fixture's clock, enough to get by the held key guard, while
    // the clearing waits in real time.
    f.clock += 300;
    f.pasteNow();
    QCOMPARE(f.status(), PasteFileStatus::show);
    // Three times the clear delay, so the clearing of the first paste has had its turn before the
    // list is checked.
    QTest::qWait(60);
    QCOMPARE(f.paste->state().size(), 1);
    QCOMPARE(f.paste->state().first().bytes, std::optional<QByteArray>("second"));
  }

  // The cases that need no pick: without a device the item is dropped, with one there is nothing
  // to choose. Neither ends in `show`, and both leave the list empty.
  void deviceCountDecides_data() {
    QTest::addColumn<int>("devices");
    QTest::addColumn<int>("sessions");
    QTest::newRow("none: dropped") << 0 << 0;
    QTest::newRow("one: sent at once") << 1 << 1;
  }

  void deviceCountDecides() {
    QFETCH(int, devices);
    QFETCH(int, sessions);
    Fixture f;
    for (int i = 0; i < devices; ++i)
      f.devices.append(peer(QString::number(i)));
    f.clipboard.copiedText = QStringLiteral("hello");
    f.pasteNow();
    QCOMPARE(f.sessions.size(), sessions);
    QCOMPARE(f.status(), PasteFileStatus::none);
    QTRY_VERIFY(f.paste->state().isEmpty());
  }

  void aPictureIsNamedByTheClock() {
    Fixture f;
    f.devices = {peer(QStringLiteral("a"))};
    // The length is one byte for the escape, three for "PNG" and five for " fake", so 9, which is
    // the size checked below. The escape ends at P because that is no hex digit.
    f.clipboard.image = QByteArray("\x89PNG fake", 9);
    f.pasteNow();
    QCOMPARE(f.sessions.size(), 1);
    const CrossFile &item = f.sessions.first().items.first();
    QCOMPARE(item.name, QString::number(kStart) + QStringLiteral(".png"));
    QCOMPARE(item.fileType, FileType::image);
    QCOMPARE(item.size, qint64(9));
    QCOMPARE(item.bytes, std::optional<QByteArray>(f.clipboard.image));
  }

  void textAndPictureDoNotWaitForEachOther_data() {
    QTest::addColumn<bool>("pictureFirst");
    QTest::newRow("picture first") << true;
    QTest::newRow("text first") << false;
  }

  // Each arrival starts a session of its own, in the order of arrival and not of asking. The clock
  // stands still throughout, so the held key guard must count pastes, not sessions.
  void textAndPictureDoNotWaitForEachOther() {
    QFETCH(bool, pictureFirst);
    Fixture f;
    f.devices = {peer(QStringLiteral("a"))};
    f.clipboard.copiedText = QStringLiteral("caption");
    f.clipboard.image = QByteArray("png");
    f.clipboard.textGate.emplace();
    f.clipboard.pictureGate.emplace();
    // Both gates are shut, so this paste has asked for its content but received none when the call
    // returns.
    f.pasteNow();
    // Both are asked for before either has arrived.
    QCOMPARE(f.clipboard.asked,
             (QStringList{QStringLiteral("files"), QStringLiteral("text"), QStringLiteral("picture")}));
    QVERIFY(f.sessions.isEmpty());
    OneShot<bool> &first = pictureFirst ? *f.clipboard.pictureGate : *f.clipboard.textGate;
    OneShot<bool> &second = pictureFirst ? *f.clipboard.textGate : *f.clipboard.pictureGate;
    first.complete(true);
    QTRY_COMPARE(f.sessions.size(), 1);
    QCOMPARE(f.sessions.at(0).items.first().fileType, pictureFirst ? FileType::image : FileType::textPreview);
    second.complete(true);
    QTRY_COMPARE(f.sessions.size(), 2);
    QCOMPARE(f.sessions.at(1).items.first().fileType, pictureFirst ? FileType::textPreview : FileType::image);
  }

  // The page's paste differs from the home paste in two ways: it needs a target set beforehand,
  // and it skips the text without asking the clipboard for it.
  void theSendPagePastesToItsDevice() {
    Fixture f;
    f.devices = {peer(QStringLiteral("a")), peer(QStringLiteral("b"))};
    f.clipboard.copiedText = QStringLiteral("typed, not sent");
    f.clipboard.image = QByteArray("png");

    // No page open: the page's paste does nothing, not even read the clipboard.
    f.pasteNow(false);
    QVERIFY(f.clipboard.asked.isEmpty());

    // The page's device gets the picture at once, whatever else is in sight;
    // its text is not sent.
    f.paste->setTarget(f.devices.at(1));
    // Keeps the held key guard out of the result, whether or not the paste without a page counted
    // as one.
    f.clock += 300;
    f.pasteNow(false);
    QCOMPARE(f.clipboard.asked, (QStringList{QStringLiteral("files"), QStringLiteral("picture")}));
    QCOMPARE(f.sessions.size(), 1);
    QCOMPARE(f.sessions.first().target.token, QStringLiteral("b"));
    QCOMPARE(f.sessions.first().items.first().fileType, FileType::image);
    QCOMPARE(f.status(), PasteFileStatus::none);
  }

  void aGoneTargetKeepsTheItemsAndSaysSo() {
    Fixture f;
    f.devices = {peer(QStringLiteral("a"))};
    f.clipboard.image = QByteArray("png");
    // This token is not in the registry list, so the target counts as offline. Device "a" is in
    // the list but must not get the picture in its place.
    f.paste->setTarget(peer(QStringLiteral("left")));
    QSignalSpy offline(f.paste.get(), &PasteFileNotifier::targetOffline);
    f.pasteNow(false);
    QCOMPARE(offline.size(), 1);
    QVERIFY(f.sessions.isEmpty());
    // Longer than the clear delay: the item must outlast it, since it was not delivered.
    QTest::qWait(60);
    QCOMPARE(f.paste->state().size(), 1);
    QCOMPARE(f.status(), PasteFileStatus::none);
  }

  // In the file manager format the first line is the verb and each further line is a URL. Percent
  // escapes are decoded, so `a%20b.txt` gives "a b.txt", and the line break at the end adds no
  // empty path.
  void theDesktopClipboardFindsLocalFiles_data() {
    QTest::addColumn<QByteArray>("copiedFiles");
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QStringList>("paths");
    const QList<QUrl> noUrls;
    QTest::newRow("file manager copy") << QByteArray("copy\nfile:///tmp/a%20b.txt\nfile:///tmp/c.png\n") << noUrls
                                       << QStringList{QStringLiteral("/tmp/a b.txt"), QStringLiteral("/tmp/c.png")};
    // Both formats name the same file here, and it must come out once, not twice.
    QTest::newRow("file manager cut, uri list too")
        << QByteArray("cut\nfile:///tmp/x") << QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/tmp/x"))}
        << QStringList{QStringLiteral("/tmp/x")};
    QTest::newRow("uri list: local files only")
        << QByteArray()
        << QList<QUrl>{QUrl(QStringLiteral("https://example.com/f.zip")), QUrl::fromLocalFile(QStringLiteral("/tmp/y")),
                       QUrl(QStringLiteral("sftp://host/z"))}
        << QStringList{QStringLiteral("/tmp/y")};
    QTest::newRow("a copied link is no file")
        << QByteArray() << QList<QUrl>{QUrl(QStringLiteral("https://example.com/"))} << QStringList{};
  }

  void theDesktopClipboardFindsLocalFiles() {
    QFETCH(QByteArray, copiedFiles);
    QFETCH(QList<QUrl>, urls);
    QFETCH(QStringList, paths);
    QMimeData data;
    // An empty column leaves the format out altogether, so the row tests a clipboard that does not
    // offer it, not one that offers it without data.
    if (!copiedFiles.isEmpty())
      data.setData(QString::fromLatin1(DesktopClipboard::kCopiedFilesFormat), copiedFiles);
    if (!urls.isEmpty())
      data.setUrls(urls);
    QCOMPARE(DesktopClipboard::localFiles(data), paths);
  }

  void theDesktopClipboardReadsTheSystemClipboard() {
    QClipboard *system = QGuiApplication::clipboard();
    // Reads and writes go through the same QClipboard object, so each setText(), setImage() or
    // setMimeData() below replaces what the step before left there.
    DesktopClipboard clipboard(system);

    system->setText(QStringLiteral("just text"));
    QCOMPARE(runTask(clipboard.text()), QStringLiteral("just text"));
    QVERIFY(runTask(clipboard.picture()).isEmpty());
    QVERIFY(!clipboard.hasFilesOrPicture());

    // A picture without encoded bytes comes as PNG.
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::red);
    system->setImage(image);
    QVERIFY(clipboard.hasFilesOrPicture());
    const QByteArray png = runTask(clipboard.picture());
    QVERIFY(png.startsWith("\x89PNG"));
    QImage decoded;
    // Decoding shows that real PNG data came back and not just the right first bytes.
    QVERIFY(decoded.loadFromData(png, "PNG"));
    QCOMPARE(decoded.size(), image.size());

    // PNG bytes on the clipboard go as they are.
    auto *mime = new QMimeData;
    // The tail is not part of the picture, so decoding and encoding again would lose it. Finding
    // it in the result shows that the bytes were passed through.
    mime->setData(QStringLiteral("image/png"), png + QByteArray("tail"));
    // setMimeData() takes ownership of the object, so the test must not delete it or keep using
    // it.
    system->setMimeData(mime);
    QCOMPARE(runTask(clipboard.picture()), png + QByteArray("tail"));

    auto *files = new QMimeData;
    files->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/one")), QUrl::fromLocalFile(QStringLiteral("/tmp/two"))});
    system->setMimeData(files);
    QVERIFY(clipboard.hasFilesOrPicture());
    QCOMPARE(runTask(clipboard.filePaths()), (QStringList{QStringLiteral("/tmp/one"), QStringLiteral("/tmp/two")}));
  }

  // A change is stamped only between start() and stop(): the copies made before and after that
  // time must leave clipboardTime() as it was.
  void theWatchStampsEveryClipboardChange() {
    Fixture f(false);
    QClipboard *system = QGuiApplication::clipboard();
    ClipboardWatcher watcher(*f.paste, system);
    system->setText(QStringLiteral("before the watch"));
    QCOMPARE(f.paste->clipboardTime(), std::nullopt);
    watcher.start();
    // The clock moves before the copy, so a stamp of kStart + 5000 can come only from this change.
    f.clock = kStart + 5000;
    system->setText(QStringLiteral("copied"));
    QTRY_COMPARE(f.paste->clipboardTime(), std::optional<qint64>(kStart + 5000));
    watcher.stop();
    f.clock = kStart + 9000;
    system->setText(QStringLiteral("after the watch"));
    // Gives a change signal that comes late the time to arrive before the old stamp is checked.
    QTest::qWait(20);
    QCOMPARE(f.paste->clipboardTime(), std::optional<qint64>(kStart + 5000));
  }
};

// The clipboard tests need a QGuiApplication, which this macro creates; the guiless variant would
// give them only a QCoreApplication.
QTEST_MAIN(TestPaste)
#include "tst_paste.moc"
