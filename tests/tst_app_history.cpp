// The history screen's C++ side: the flat list the sheet draws, the
// selection and its actions, the dialog requests, the thumbnails.
#include "page/desktop_file_actions.h"
#include "page/history_list_model.h"
#include "page/home_actions.h"
#include "page/thumbnail_provider.h"
#include "page/zephyn_app.h"
#include "provider/app_context.h"
#include "provider/edit_mode_notifier.h"
#include "provider/receive_file_notifier.h"
#include "store/record_store.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "view/dialog/dialog_history_prompts.h"
#include "view/dialog/dialog_requests.h"
#include "view/dialog/toast_host.h"
#include "view/watcher/window_server_ui.h"
#include "view/watcher/window_watcher.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickImageResponse>
#include <QQuickItem>
#include <QQuickTextureFactory>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <deque>
#include <functional>
#include <memory>

namespace {

// Opening things is recorded; the clipboard is the real (offscreen) one.
class RecordingActions final : public DesktopFileActions {
public:
  // The overrides append here and do not call the base class, so a test can compare exact lists
  // and no real program is started.
  QStringList opened;
  QStringList shown;
  QList<QUrl> links;
  void openFile(const QString &path) override { opened.append(path); }
  void showInFolder(const QString &path) override { shown.append(path); }
  void openUrl(const QUrl &url) override { links.append(url); }
};

// The moment the tests live in: today is 2026-03-07 (local time).
QDateTime at(int day, int hour, int minute = 0) { return QDateTime(QDate(2026, 3, day), QTime(hour, minute)); }
// Noon on the 7th is what the model takes as the present. Sessions started on that day are titled
// by their time, and one from the 6th by its date.
const QDateTime kNow = at(7, 12);

// Builds one finished entry. Its name is the id plus .png for an image and .bin for other types,
// so a pdf called a1 shows as a1.bin. The size of 2048 bytes is what reads as "2.0 KB". The time
// is a small plain number because it only has to order entries within their session. An empty path
// leaves the field unset, as for an entry without a file on disk.
ReceivingFile entry(const QString &id, FileType type, qint64 time, const QString &path = {}) {
  ReceivingFile file;
  file.file = FileDto{id, id + (type == FileType::image ? QStringLiteral(".png") : QStringLiteral(".bin")), 2048, type,
                      std::nullopt};
  // Text kinds carry their content in the preview, so entry t1 shows up as "text t1" in the rows
  // and on the clipboard.
  if (isTextItem(type))
    file.file.preview = QStringLiteral("text ") + id;
  file.status = FileStatus::finished;
  if (!path.isEmpty())
    file.path = path;
  file.time = time;
  return file;
}

// Wraps entries into a finished session from a fixed sender. The files are stored in the order
// given, not by time, so a test can hand them over unsorted and check that the model sorts them.
ReceiveState session(const QString &id, const QList<ReceivingFile> &files, const QDateTime &start,
                     const QDateTime &end) {
  ReceiveState state;
  state.id = id;
  state.status = SessionStatus::finished;
  state.sender.name = QStringLiteral("phone");
  state.sender.token = QStringLiteral("phone-token");
  for (const ReceivingFile &file : files)
    state.files.append({file.file.id, file});
  state.startTime = start.toMSecsSinceEpoch();
  state.endTime = end.toMSecsSinceEpoch();
  return state;
}

// The history as the window builds it, on a store folder that outlives it;
// the dialog is answered as `reply` says ("confirm", "cancel", "outside").
struct Screen {
  // The members are declared in the order they depend on each other: the prompts use the dialogs,
  // the history uses the store, edit mode and prompts, and the model uses edit mode, actions,
  // toasts and dialogs. Destruction runs backwards, so users go before what they use.
  RecordStore store;
  EditModeNotifier editMode;
  DialogRequests dialogs{nullptr};
  DialogHistoryPrompts prompts{dialogs};
  ReceiveFileNotifier history;
  RecordingActions actions;
  ToastHost toasts{nullptr};
  HistoryListModel model;
  // Listens to the model for the whole test and turns a broken row signal or an inconsistent index
  // into a test failure, even where the test itself checks something else.
  QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::QtTest};
  // How the next dialog is answered: the button, the state of the checkbox, and whether it is
  // answered here. With answers set to false the request is still recorded, but someone else has
  // to reply.
  QString reply = QStringLiteral("confirm");
  bool tick = true;
  bool answers = true;
  QStringList asked;
  QStringList checkboxes;

  // The inner parentheses make the comma an operator: the codecs are registered first, then the
  // store itself is passed on. The history therefore never sees a store without codecs.
  explicit Screen(const QString &folder)
      : store(folder), history((store.registerDefaultCodecs(), store), editMode, &prompts),
        model(editMode, actions, &toasts, &dialogs) {
    model.setClock([] { return kNow; });
    // The reply is given from within the signal, so a dialog is answered while it is still being
    // requested. Titles and checkbox texts are noted before that, so they are on record by the
    // time the asking task goes on.
    QObject::connect(&dialogs, &DialogRequests::alertRequested, &dialogs,
                     [this](int id, const QString &title, const QString &, const QString &, const QString &checkbox) {
                       asked.append(title);
                       checkboxes.append(checkbox);
                       if (answers)
                         dialogs.answer(id, reply, tick);
                     });
    // Loading finishes on the event loop, so it is waited for before the model attaches. A second
    // Screen on the same folder can then compare its rows right after construction. If loading
    // times out, the macro returns from the constructor and the model stays unattached.
    QTRY_VERIFY(history.isLoaded());
    model.attach(history);
  }

  // Looks the row up afresh on each call, because rows shift when sessions are added or removed.
  // Gives -1 for an id that is not listed.
  int rowOf(const QString &fileId) const {
    for (int row = 0; row < model.rowCount(); ++row) {
      if (value(row, HistoryListModel::FileIdRole).toString() == fileId)
        return row;
    }
    return -1;
  }
  // Reads through data() and a model index, the same way a view does.
  QVariant value(int row, int role) const { return model.data(model.index(row), role); }
  // "kind:title" per row.
  QStringList rows() const {
    QStringList list;
    for (int row = 0; row < model.rowCount(); ++row)
      list.append(value(row, HistoryListModel::KindRole).toString() + QLatin1Char(':') +
                  value(row, HistoryListModel::TitleRole).toString());
    return list;
  }
};

// Writes a small file and returns its path, so the call can be used in place of the path. Existing
// content is replaced. The default content is four plain bytes, enough for tests that only need
// the file to exist. If the file cannot be opened the result is an empty string, which entry()
// treats as no path.
QString writeFile(const QString &path, const QByteArray &content = "data") {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    return {};
  file.write(content);
  return path;
}

// A GIF of two frames, red then blue. Written with a clear code every two
// pixels, so every code stays three bits wide and no compressor is needed.
QByteArray twoFrameGif(int side) {
  // The side has to be even, since pixels are written in pairs; with a side of 3 the nine pixels
  // would come out as ten.
  QByteArray gif("GIF89a");
  // GIF numbers are 16 bits with the low byte first: 64 becomes 40 00 in hex.
  auto word = [&gif](int value) {
    gif.append(char(value & 0xff));
    gif.append(char((value >> 8) & 0xff));
  };
  word(side);
  word(side);
  gif.append(char(0xf1)); // a global table of four colours
  gif.append(char(0));
  gif.append(char(0));
  gif.append(QByteArray::fromHex("ff0000"
                                 "0000ff"
                                 "000000"
                                 "ffffff"));
  gif.append(QByteArray::fromHex("21ff0b") + "NETSCAPE2.0" +
             QByteArray::fromHex("03010000"
                                 "00"));
  // The values index the colour table above, so frame 0 is red and frame 1 is blue. A thumbnail
  // taken from the wrong frame is then plain to see.
  for (int colour : {0, 1}) {
    gif.append(QByteArray::fromHex("21f904"
                                   "00"
                                   "0a00"
                                   "00"
                                   "00"));
    gif.append(char(0x2c));
    word(0);
    word(0);
    word(side);
    word(side);
    gif.append(char(0));
    // With a size of 2, codes 0 to 3 are colours, 4 clears the decoder's table and 5 ends the
    // data. Codes start out three bits wide.
    gif.append(char(2)); // minimum code size
    QByteArray data;
    quint32 bits = 0;
    int count = 0;
    // Packs three-bit codes from the low end and moves each full byte out. For the blue frame the
    // codes 4, 1, 1 give 4 + 8 + 64 = 76, which is written as one byte, and one bit stays behind
    // for the next code.
    auto code = [&](int value) {
      bits |= quint32(value) << count;
      count += 3;
      while (count >= 8) {
        data.append(char(bits & 0xff));
        bits >>= 8;
        count -= 8;
      }
    };
    // After a clear, two colours add a single table entry, number 6, which still fits three bits.
    // A third colour would add number 7 and make the decoder read four bits from then on.
    for (int pixel = 0; pixel < side * side; pixel += 2) {
      code(4);
      code(colour);
      code(colour);
    }
    code(5);
    // The codes seldom end on a byte boundary. For a side of 64 there are 2048 groups of 9 bits
    // plus the end code, 18435 bits, so the last 3 bits need a byte of their own: 2305 bytes in
    // total.
    if (count > 0)
      data.append(char(bits & 0xff));
    // Image data is cut into blocks whose length fits one byte, so 2305 bytes become nine blocks
    // of 255 and one of 10. The zero length written after the loop ends the frame; without it the
    // next frame would be read as more data. The local name hides the at() helper here.
    for (qsizetype at = 0; at < data.size(); at += 255) {
      const QByteArray block = data.mid(at, 255);
      gif.append(char(block.size()));
      gif.append(block);
    }
    gif.append(char(0));
  }
  gif.append(char(0x3b));
  return gif;
}

// The provider's answer, waited for on the event loop.
struct Thumbnail {
  // Set when the answer had already been seen as finished before the event loop was given a turn.
  bool finishedAtOnce = false;
  QImage image;
  QString error;
};

// Plays the part of the QML engine: it builds the id, owns the response and asks for the picture
// once the response is finished.
Thumbnail requestThumbnail(ThumbnailProvider &provider, const QString &path, int side, int radius = 0) {
  Thumbnail result;
  // The path is encoded before the radius is added, so a question mark in a file name becomes %3F
  // and cannot be mistaken for the start of the options.
  QString id = QString::fromUtf8(QUrl::toPercentEncoding(path));
  if (radius > 0)
    id += QStringLiteral("?radius=%1").arg(radius);
  std::unique_ptr<QQuickImageResponse> response(provider.requestImageResponse(id, QSize(side, side)));
  QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
  result.finishedAtOnce = !finished.isEmpty();
  // On a timeout both the image and the error stay empty. That fails either kind of caller: one
  // expecting a picture finds no size, and one expecting an error finds no text.
  if (!finished.wait(10000))
    return result;
  result.error = response->errorString();
  // The caller owns the factory. It may be null, in which case the image stays null too.
  std::unique_ptr<QQuickTextureFactory> factory(response->textureFactory());
  if (factory)
    result.image = factory->image();
  return result;
}

// A provider whose jobs wait in a queue until the test runs them, and whose
// decoder counts what it decoded ("name" or "name:side" per picture).
struct CountingThumbnails {
  // The budget is in bytes. Both functions given to the provider capture this object, so it has to
  // stay where it was built while the provider is in use.
  explicit CountingThumbnails(qsizetype budget)
      : cache(std::make_shared<ThumbnailCache>(budget)),
        provider(
            cache,
            [this](const QString &path, int side, int, QString *) {
              const QString name = QFileInfo(path).baseName();
              decoded.append(side == 48 ? name : name + QLatin1Char(':') + QString::number(side));
              // Four bytes per pixel, so a picture of side 48 takes 48 * 48 * 4 = 9216 bytes, the
              // unit thumbnailCache() counts its budgets in.
              QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
              image.fill(Qt::red);
              return image;
            },
            [this](std::function<void()> job) { jobs.push_back(std::move(job)); }) {}

  // Stands in for the worker threads, on the test's own thread. Each job is taken off the queue
  // before it runs, so it may queue another one, and that one is run as well before this returns.
  void runJobs() {
    while (!jobs.empty()) {
      const std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }

  // Shared with the provider, so the test can look up pictures and read the byte count without
  // asking for an image.
  std::shared_ptr<ThumbnailCache> cache;
  QStringList decoded;
  std::deque<std::function<void()>> jobs;
  // Declared last: the queue and the decode list exist before the provider can use them, and they
  // outlive it.
  ThumbnailProvider provider;
};

} // namespace

// Most slots build their own Screen on their own temporary folder, change the history through the
// notifier or the model, and then compare rows, signals and recorded calls. Work that passes
// through a dialog or the store may finish on a later turn of the event loop, which is where the
// QTRY macros come in.
class TestAppHistory : public QObject {
  Q_OBJECT

private Q_SLOTS:
  // Records by their end, newest first, titled by their start; entries by
  // their own time, oldest first.
  void rowsInDisplayOrder() {
    // Declared before the screen, so the folder is removed only after the store working in it is
    // gone. The other slots keep this order too.
    QTemporaryDir dir;
    Screen screen(dir.path());
    const QString picture = writeFile(dir.filePath(QStringLiteral("b1.png")));
    // Started earlier than "today-a", ended later: on top.
    screen.history.addFilesState(session(QStringLiteral("today-b"),
                                         {entry(QStringLiteral("b2"), FileType::textLink, 300),
                                          entry(QStringLiteral("b1"), FileType::image, 100, picture)},
                                         at(7, 9, 5), at(7, 11)));
    screen.history.addFilesState(
        session(QStringLiteral("today-a"), {entry(QStringLiteral("a1"), FileType::pdf, 1)}, at(7, 10), at(7, 10, 30)));
    screen.history.addFilesState(
        session(QStringLiteral("earlier"), {entry(QStringLiteral("e1"), FileType::text, 1)}, at(6, 15), at(6, 15, 10)));
    // The b session ended at 11:00 and the a session at 10:30, so b leads although it started
    // earlier, at 09:05. Within it b1 has time 100 and b2 has 300, so b1 comes first although it
    // was handed over second.
    QCOMPARE(screen.rows(), (QStringList{"header:09:05", "file:b1.png", "text:text b2", "header:10:00", "file:a1.bin",
                                         "header:2026/03/06", "file:e1.bin"}));
    // Headers count as rows: three headers and four entries.
    QCOMPARE(screen.model.count(), 7);
    QVERIFY(!screen.model.empty());
    const int b1 = screen.rowOf(QStringLiteral("b1"));
    QCOMPARE(screen.value(b1, HistoryListModel::FileTypeRole).toString(), QStringLiteral("image"));
    QCOMPARE(screen.value(b1, HistoryListModel::PathRole).toString(), picture);
    QCOMPARE(screen.value(b1, HistoryListModel::SizeTextRole).toString(), QStringLiteral("2.0 KB"));
    QVERIFY(screen.value(b1, HistoryListModel::FirstInGroupRole).toBool());
    QVERIFY(!screen.value(b1, HistoryListModel::LastInGroupRole).toBool());
    QVERIFY(screen.value(b1 + 1, HistoryListModel::LastInGroupRole).toBool());
    // A newly added entry is marked to play its highlight. The mark stays until
    // animationComplete() is called for its id, at the end of this test.
    QVERIFY(screen.value(b1, HistoryListModel::PlayAnimRole).toBool());
    QCOMPARE(screen.value(b1, HistoryListModel::LinkedTextRole).toString(), QString());
    QCOMPARE(screen.value(b1 + 1, HistoryListModel::LinkedTextRole).toString(), QStringLiteral("text b2"));
    // A "text" file is a file entry; only the text kinds are texts.
    QCOMPARE(screen.value(screen.rowOf(QStringLiteral("e1")), HistoryListModel::KindRole).toString(),
             QStringLiteral("file"));

    // A new session is inserted on top; the rows that stay are not reset.
    QSignalSpy resets(&screen.model, &QAbstractItemModel::modelReset);
    // The header and its entry have to arrive as one insertion. A reset would make the view build
    // its delegates anew.
    QSignalSpy inserts(&screen.model, &QAbstractItemModel::rowsInserted);
    screen.history.addFilesState(session(QStringLiteral("newest"), {entry(QStringLiteral("n1"), FileType::zip, 1)},
                                         at(7, 11, 30), at(7, 11, 45)));
    QCOMPARE(screen.rows().mid(0, 3), (QStringList{"header:11:30", "file:n1.bin", "header:09:05"}));
    QCOMPARE(inserts.size(), 1);
    QCOMPARE(resets.size(), 0);

    // The highlight played: that row changes, nothing else.
    QSignalSpy changes(&screen.model, &QAbstractItemModel::dataChanged);
    screen.model.animationComplete(QStringLiteral("n1"));
    QCOMPARE(changes.size(), 1);
    // Row 0 is the header of the newest session, so its entry n1 sits in row 1.
    QCOMPARE(changes.first().at(0).value<QModelIndex>().row(), 1);
    QVERIFY(!screen.value(1, HistoryListModel::PlayAnimRole).toBool());
  }

  void linkedText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");
    // arg() replaces both %1 marks with the same text, so the target and the visible label are
    // equal.
    const QString a = QStringLiteral("<a href=\"%1\" style=\"color:#73D100;text-decoration:none\">%1</a>");
    QTest::newRow("plain") << "no link here"
                           << "no link here";
    QTest::newRow("escaped") << "<b>Tom & \"Jerry\"</b>"
                             << "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;";
    // A lone line feed and a carriage return with line feed each become one break, not two.
    QTest::newRow("lines") << "one\ntwo\r\nthree"
                           << "one<br>two<br>three";
    // The scheme is recognised in any case, and the link keeps the spelling it came with.
    QTest::newRow("two links, any case") << "see https://a.example/x?q=1 and HTTP://B.EXAMPLE/ then"
                                         << "see " + a.arg("https://a.example/x?q=1") + " and " +
                                                a.arg("HTTP://B.EXAMPLE/") + " then";
    // The link ends before the <, which is escaped as ordinary text after the closing tag. The &
    // belongs to the link and is escaped inside both the target and the label.
    QTest::newRow("escaped link") << "https://h/a&b<" << a.arg("https://h/a&amp;b") + "&lt;";
    // Only web pages are links; what the pattern finds of other schemes is text.
    QTest::newRow("file stays text") << "file:///etc/passwd"
                                     << "file:///etc/passwd";
    QTest::newRow("ftp stays text") << "ftp://h/a&b<"
                                    << "ftp://h/a&amp;b&lt;";
    QTest::newRow("file beside a link") << "FILE://h/x then http://ok.example/"
                                        << "FILE://h/x then " + a.arg("http://ok.example/");
  }
  void linkedText() {
    QFETCH(QString, text);
    QFETCH(QString, html);
    QCOMPARE(HistoryListModel::linkify(text), html);
  }

  // What the selection allows, and how the title bar reads it.
  void selectionRules_data() {
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<bool>("canCopy");
    QTest::addColumn<bool>("canDelete");
    QTest::addColumn<bool>("allSelected");
    QTest::newRow("nothing") << QStringList{} << false << false << false;
    // Copying needs at least one entry that is not a text, while deleting needs just a selection.
    // The picture p1 has no path here and still allows copying, so the rule goes by the type and
    // not by the file.
    QTest::newRow("texts only") << QStringList{"t1", "t2"} << false << true << false;
    QTest::newRow("a text and a picture") << QStringList{"t1", "p1"} << true << true << false;
    QTest::newRow("everything") << QStringList{"t1", "t2", "p1"} << true << true << true;
  }
  void selectionRules() {
    QFETCH(QStringList, selected);
    QFETCH(bool, canCopy);
    QFETCH(bool, canDelete);
    QFETCH(bool, allSelected);
    QTemporaryDir dir;
    Screen screen(dir.path());
    screen.history.addFilesState(
        session(QStringLiteral("s"),
                {entry(QStringLiteral("t1"), FileType::textPreview, 1),
                 entry(QStringLiteral("t2"), FileType::textLink, 2), entry(QStringLiteral("p1"), FileType::image, 3)},
                at(7, 9), at(7, 9, 1)));
    // Ends a drag over nothing while nothing is selected yet; it must not switch edit mode on.
    screen.model.selectDragged({});
    QVERIFY2(!screen.model.editMode(), "a drag that selected nothing leaves normal mode");
    for (const QString &id : selected)
      screen.model.toggle(id);
    // The same empty drag after the toggles: edit mode now has to match whether something is
    // selected, and the selection itself has to stay as it was.
    screen.model.selectDragged({});
    QCOMPARE(screen.model.editMode(), !selected.isEmpty());
    QCOMPARE(screen.model.selectedCount(), selected.size());
    QCOMPARE(screen.model.canCopy(), canCopy);
    QCOMPARE(screen.model.canDelete(), canDelete);
    QCOMPARE(screen.model.allSelected(), allSelected);

    // The left title button flips between all and nothing.
    screen.model.editMode() ? void() : screen.editMode.set(true);
    // Edit mode is on for each row by now, since the row without a selection had it set by hand.
    // From an incomplete selection the button selects all 3 entries; from a complete one it goes
    // to 0.
    screen.model.toggleSelectAll();
    QCOMPARE(screen.model.allSelected(), !allSelected);
    QCOMPARE(screen.model.selectedCount(), allSelected ? 0 : 3);

    // Leaving edit mode also clears the selection, so the next one starts empty.
    screen.model.finish();
    QVERIFY(!screen.model.editMode());
    QCOMPARE(screen.model.selectedCount(), 0);
  }

  // A drag adds its entries and turns edit mode on; only the rows whose
  // mark flips are told, and only about the mark.
  void dragSelectionTouchesOnlyItsRows() {
    QTemporaryDir dir;
    Screen screen(dir.path());
    QList<ReceivingFile> files;
    for (int i = 0; i < 50; ++i)
      files.append(entry(QStringLiteral("f%1").arg(i), FileType::image, i));
    screen.history.addFilesState(session(QStringLiteral("s"), files, at(7, 9), at(7, 9, 1)));
    QSignalSpy changes(&screen.model, &QAbstractItemModel::dataChanged);
    // An id that is not in the list is passed over without counting, so three ids give a selection
    // of two.
    screen.model.selectDragged({QStringLiteral("f3"), QStringLiteral("f4"), QStringLiteral("unknown")});
    QVERIFY(screen.model.editMode());
    QCOMPARE(screen.model.selectedCount(), 2);
    // The rows are gathered from ranges, so one signal for two neighbouring rows is as good as two
    // signals. With the header in row 0, f3 and f4 are rows 4 and 5, and the set must hold exactly
    // these.
    QSet<int> rows;
    for (const QList<QVariant> &change : std::as_const(changes)) {
      // Naming the one role matters: an empty role list would mean that everything in the row may
      // have changed, and the view would read it all again.
      QCOMPARE(change.at(2).value<QList<int>>(), QList<int>{HistoryListModel::SelectedRole});
      for (int row = change.at(0).value<QModelIndex>().row(); row <= change.at(1).value<QModelIndex>().row(); ++row)
        rows.insert(row);
    }
    QCOMPARE(rows, (QSet<int>{screen.rowOf(QStringLiteral("f3")), screen.rowOf(QStringLiteral("f4"))}));
    QVERIFY(screen.value(screen.rowOf(QStringLiteral("f3")), HistoryListModel::SelectedRole).toBool());
    QVERIFY(!screen.value(screen.rowOf(QStringLiteral("f5")), HistoryListModel::SelectedRole).toBool());
  }

  // Copying a selection with a text asks first; only real files with a path
  // go to the clipboard, as files a file manager pastes.
  void copySelection_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("copied");
    QTest::newRow("continue") << "confirm" << true;
    QTest::newRow("cancel") << "cancel" << false;
    QTest::newRow("click outside") << "outside" << false;
  }
  void copySelection() {
    QFETCH(QString, reply);
    QFETCH(bool, copied);
    QTemporaryDir dir;
    Screen screen(dir.path());
    screen.reply = reply;
    // The space and the # are there on purpose: they have to be encoded in the URL, as a bare #
    // would start a fragment and cut the file name short.
    const QString picture = writeFile(dir.filePath(QStringLiteral("pic ture#1.png")));
    screen.history.addFilesState(session(QStringLiteral("s"),
                                         {entry(QStringLiteral("t1"), FileType::textPreview, 1),
                                          entry(QStringLiteral("p1"), FileType::image, 2, picture),
                                          entry(QStringLiteral("nopath"), FileType::pdf, 3)},
                                         at(7, 9), at(7, 9, 1)));
    // A known text, so a cancelled copy can be told from one that changed the clipboard.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QSignalSpy toasts(&screen.toasts, &ToastHost::requested);
    screen.model.selectDragged({QStringLiteral("t1"), QStringLiteral("p1"), QStringLiteral("nopath")});
    screen.model.copySelection();
    // The text in the selection is what brings up the question. It comes once, and the screen
    // answers it with the reply of this row.
    QTRY_COMPARE(screen.asked, QStringList{qtTrId("text_will_not_be_copied")});
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    QVERIFY(data);
    if (!copied) {
      QCOMPARE(data->text(), QStringLiteral("before"));
      QVERIFY(toasts.isEmpty());
      return;
    }
    QTRY_VERIFY(QGuiApplication::clipboard()->mimeData()->hasUrls());
    // Fetched again, because the pointer taken earlier may no longer be valid once the clipboard
    // has new contents.
    data = QGuiApplication::clipboard()->mimeData();
    QCOMPARE(data->urls(), QList<QUrl>{QUrl::fromLocalFile(picture)});
    // Some file managers read this format instead of the plain URL list: the word "copy" on the
    // first line, then the encoded URLs. The text and the entry without a path appear in neither
    // form.
    QCOMPARE(data->data(QStringLiteral("x-special/gnome-copied-files")),
             "copy\n" + QUrl::fromLocalFile(picture).toEncoded());
    QCOMPARE(toasts.size(), 1);
    // Argument 0 of the signal is the message and argument 1 its kind.
    QCOMPARE(toasts.first().at(1).toString(), QStringLiteral("success"));
  }

  // Deleting through the dialog: the record leaves the stored history; the
  // file goes only when the checkbox is ticked. Emptying the history ends
  // edit mode.
  void deleteThroughTheDialog_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<bool>("recordGone");
    QTest::addColumn<bool>("fileGone");
    QTest::newRow("record and file") << "confirm" << true << true << true;
    QTest::newRow("record only") << "confirm" << false << true << false;
    // Cancel and a click outside come with the checkbox ticked, which proves that the tick alone
    // deletes nothing.
    QTest::newRow("cancel") << "cancel" << true << false << false;
    QTest::newRow("outside") << "outside" << true << false << false;
  }
  void deleteThroughTheDialog() {
    QFETCH(QString, reply);
    QFETCH(bool, tick);
    QFETCH(bool, recordGone);
    QFETCH(bool, fileGone);
    QTemporaryDir dir;
    const QString picture = writeFile(dir.filePath(QStringLiteral("only.png")));
    {
      // This screen lives in its own block so that it is gone before another one opens the same
      // folder. The wait at the end of the block lets pending writes finish first.
      Screen screen(dir.path());
      screen.reply = reply;
      screen.tick = tick;
      screen.history.addFilesState(session(
          QStringLiteral("s"), {entry(QStringLiteral("p1"), FileType::image, 1, picture)}, at(7, 9), at(7, 9, 1)));
      // Starts edit mode with this one entry selected, which is what deleteSelection() then works
      // on.
      screen.model.multiselect(QStringLiteral("p1"));
      QVERIFY(screen.model.editMode());
      screen.model.deleteSelection();
      QTRY_COMPARE(screen.asked, QStringList{qtTrId("delete_record")});
      QCOMPARE(screen.checkboxes, QStringList{qtTrId("delete_record_and_file")});
      QCOMPARE(screen.model.empty(), recordGone);
      QCOMPARE(screen.model.editMode(), !recordGone);
      // The count is either the header and its entry, 2, or 0: a header goes along with its last
      // entry.
      QCOMPARE(screen.model.count(), recordGone ? 0 : 2);
      // The store writes off the event loop; a restart reads what it wrote.
      runTask(screen.store.settled());
    }
    QCOMPARE(QFile::exists(picture), !fileGone);
    // A fresh screen reads the folder from disk, so this checks what was stored and not what the
    // first model still held in memory.
    Screen reloaded(dir.path());
    QCOMPARE(reloaded.model.count(), recordGone ? 0 : 2);
  }

  // Entries going are row removals (the rest keep their delegates) while
  // they come in a few runs; scattered all over, the list is rebuilt.
  void removalsAsRowsOrReset_data() {
    QTest::addColumn<int>("every");
    QTest::addColumn<int>("removals");
    QTest::addColumn<int>("resets");
    // Of 200 entries, those whose number divides by the first column are removed. With 1000 that
    // is entry 0 alone, one run. With 50 it is entries 0, 50, 100 and 150, four runs. With 2 it is
    // 100 single entries, which the model answers with one reset instead of 100 removals.
    QTest::newRow("one run") << 1000 << 1 << 0;
    QTest::newRow("a few runs") << 50 << 4 << 0;
    QTest::newRow("scattered") << 2 << 0 << 1;
  }
  void removalsAsRowsOrReset() {
    QFETCH(int, every);
    QFETCH(int, removals);
    QFETCH(int, resets);
    QTemporaryDir dir;
    Screen screen(dir.path());
    QList<ReceivingFile> files;
    QStringList expected{QStringLiteral("header:09:00")};
    QStringList gone;
    for (int i = 0; i < 200; ++i) {
      // Padded to three digits, so entry 7 is f007.
      const QString id = QStringLiteral("f%1").arg(i, 3, 10, QLatin1Char('0'));
      files.append(entry(id, FileType::textPreview, i));
      if (i % every == 0)
        gone.append(id);
      else
        expected.append(QStringLiteral("text:text ") + id);
    }
    screen.history.addFilesState(session(QStringLiteral("s"), files, at(7, 9), at(7, 9, 1)));
    QSignalSpy removed(&screen.model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&screen.model, &QAbstractItemModel::modelReset);
    screen.model.selectDragged(gone);
    screen.model.deleteSelection();
    // The final rows are awaited first; the signals are counted once the removal is through.
    QTRY_COMPARE(screen.rows(), expected);
    QCOMPARE(removed.size(), removals);
    QCOMPARE(reset.size(), resets);
    // Entry 0 is among the removed ones in each case, so f001 moves up to row 1 and has to take
    // over the mark of the first in its group.
    QVERIFY(screen.value(1, HistoryListModel::FirstInGroupRole).toBool());
  }

  // The bubble menu's "Delete" waits for the menu to fade; texts offer no
  // file deletion.
  void bubbleDeleteOfAText() {
    QTemporaryDir dir;
    Screen screen(dir.path());
    screen.history.addFilesState(session(
        QStringLiteral("s"),
        {entry(QStringLiteral("t1"), FileType::textPreview, 1), entry(QStringLiteral("t2"), FileType::textPreview, 2)},
        at(7, 9), at(7, 9, 1)));
    screen.model.remove(QStringLiteral("t1"));
    // Nothing may be asked within the call itself, as the menu is still on screen. The request
    // arrives later, from the event loop.
    QVERIFY(screen.asked.isEmpty());
    QTRY_COMPARE(screen.asked.size(), 1);
    // An empty checkbox text means the dialog shows none. The screen still answers with a tick,
    // which has no file to act on here.
    QCOMPARE(screen.checkboxes, QStringList{QString()});
    QCOMPARE(screen.rows(), (QStringList{"header:09:00", "text:text t2"}));
    // The mark has to move on to t2, although t2 itself was not touched.
    QVERIFY(screen.value(1, HistoryListModel::FirstInGroupRole).toBool());
  }

  // A click: in edit mode it toggles; otherwise a file opens (or is
  // reported gone) and a text is copied.
  void activate() {
    QTemporaryDir dir;
    Screen screen(dir.path());
    // Only this file is really written. The entry called gone has a path in the same folder with
    // nothing behind it.
    const QString present = writeFile(dir.filePath(QStringLiteral("here.pdf")));
    screen.history.addFilesState(
        session(QStringLiteral("s"),
                {entry(QStringLiteral("here"), FileType::pdf, 1, present),
                 entry(QStringLiteral("gone"), FileType::pdf, 2, dir.filePath(QStringLiteral("gone.pdf"))),
                 entry(QStringLiteral("t"), FileType::textLink, 3)},
                at(7, 9), at(7, 9, 1)));
    QSignalSpy toasts(&screen.toasts, &ToastHost::requested);
    screen.model.activate(QStringLiteral("here"));
    QCOMPARE(screen.actions.opened, QStringList{present});
    // Both ways of reaching the vanished file give an error toast and leave the opener alone,
    // hence two toasts and still one opened file.
    screen.model.activate(QStringLiteral("gone"));
    screen.model.openInFolder(QStringLiteral("gone"));
    QCOMPARE(screen.actions.opened.size(), 1);
    QVERIFY(screen.actions.shown.isEmpty());
    QCOMPARE(toasts.size(), 2);
    QCOMPARE(toasts.at(0), (QList<QVariant>{qtTrId("file_has_been_deleted"), QStringLiteral("error")}));
    screen.model.openInFolder(QStringLiteral("here"));
    QCOMPARE(screen.actions.shown, QStringList{present});

    // A text has nothing to open, so a click copies its content and says so in a toast.
    screen.model.activate(QStringLiteral("t"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("text t"));
    QCOMPARE(toasts.last(), (QList<QVariant>{qtTrId("copy_success"), QStringLiteral("success")}));
    screen.model.openLink(QStringLiteral("https://example.org/"));
    QCOMPARE(screen.actions.links, QList<QUrl>{QUrl(QStringLiteral("https://example.org/"))});

    // From here on edit mode is in force. The selection goes from t alone to t and here, 2, and
    // after the last click back to 1. The click on the file opens nothing and the link is ignored,
    // so the recorded lists keep their length.
    screen.model.multiselect(QStringLiteral("t"));
    screen.model.activate(QStringLiteral("here"));
    screen.model.openLink(QStringLiteral("https://example.org/other"));
    QCOMPARE(screen.actions.opened.size(), 1);
    QCOMPARE(screen.actions.links.size(), 1);
    QCOMPARE(screen.model.selectedCount(), 2);
    screen.model.activate(QStringLiteral("t"));
    QCOMPARE(screen.model.selectedCount(), 1);
  }

  // A peer sends a file, then a file:// link to it: the entry shows no link
  // to it, and nothing the screen can hand over reaches the opener.
  void aReceivedFileLinkNeverReachesTheOpener() {
    QTemporaryDir dir;
    Screen screen(dir.path());
    // The file really exists, so an opener that was handed its link would have something to open.
    const QString sent = writeFile(dir.filePath(QStringLiteral("run.desktop")));
    ReceivingFile text = entry(QStringLiteral("t"), FileType::textLink, 2);
    const QString fileLink = QUrl::fromLocalFile(sent).toString();
    // One preview with both kinds of link: the file link must stay plain text while the web link
    // next to it still works.
    text.file.preview = QStringLiteral("open ") + fileLink + QStringLiteral(" or https://example.org/");
    screen.history.addFilesState(session(
        QStringLiteral("s"), {entry(QStringLiteral("f"), FileType::other, 1, sent), text}, at(7, 9), at(7, 9, 1)));
    const int row = screen.rowOf(QStringLiteral("t"));
    QVERIFY(row >= 0);

    // Every link the entry draws, as the text's linkAt would hand it over.
    const QString html = screen.value(row, HistoryListModel::LinkedTextRole).toString();
    // A quote inside the text is escaped as &quot;, so reading up to the next quote yields the
    // whole target.
    static const QRegularExpression href(QStringLiteral("<a href=\"([^\"]*)\""));
    QStringList drawn;
    for (auto it = href.globalMatch(html); it.hasNext();)
      drawn.append(it.next().captured(1));
    QCOMPARE(drawn, QStringList{QStringLiteral("https://example.org/")});
    // The file link is not hidden: the reader still sees it as text, just not as something to
    // click.
    QVERIFY(html.contains(fileLink.toHtmlEscaped()));

    // Clicking each drawn link, and being handed the file link anyway (in
    // any spelling), opens only the web page.
    for (const QString &link : drawn)
      screen.model.openLink(link);
    // The link as it is, in capitals, after a space, and behind a web address with a line break.
    // The last one begins like a web page, so looking at the start of the text alone would let it
    // through.
    const QStringList handed{fileLink, fileLink.toUpper(), QStringLiteral(" ") + fileLink,
                             QStringLiteral("https://example.org/\n") + fileLink};
    for (const QString &link : handed)
      screen.model.openLink(link);
    // Just the one web link that was drawn got through; the four handed links added nothing.
    QCOMPARE(screen.actions.links, QList<QUrl>{QUrl(QStringLiteral("https://example.org/"))});
    QVERIFY(screen.actions.opened.isEmpty());
  }

  // An accepted transfer: the sheet is asked for and counts as open until it
  // reports closing; while it is open, asking again changes nothing.
  void openHistoryWaitsForTheSheet() {
    QTemporaryDir dir;
    Screen screen(dir.path());
    WindowServerUi ui;
    ui.attachHistory(&screen.model);
    QSignalSpy shows(&screen.model, &HistoryListModel::showRequested);
    int closed = 0;
    // The callback is kept until the sheet reports that it closed. Asking for the sheet does not
    // count as closing it.
    ui.openHistory([&closed] { ++closed; });
    QCOMPARE(shows.size(), 1);
    QCOMPARE(closed, 0);
    screen.model.setOpen(true);
    // Edit mode is put on so that closing the sheet has something to end; the check after
    // setOpen(false) relies on it.
    screen.model.multiselect(QStringLiteral("none"));
    screen.editMode.set(true);
    int closedAgain = 0;
    // With the sheet already open there is nothing to wait for: the second callback runs at once,
    // no new request goes out, and the first callback stays pending.
    ui.openHistory([&closedAgain] { ++closedAgain; });
    QCOMPARE(shows.size(), 1);
    QCOMPARE(closedAgain, 1);
    screen.model.setOpen(false);
    QCOMPARE(closed, 1);
    QVERIFY(!screen.model.editMode());
    QVERIFY(!screen.model.isOpen());
  }

  // The program's wiring: the history button and an accepted transfer both
  // ask for the sheet, the latter bringing back a hidden window; removing
  // entries asks through the dialogs.
  void programWiresTheHistory() {
    QTemporaryDir dir;
    FakePlatform platform(dir.path());
    ZephynApp zephyn(AppOptions{.platform = &platform, .tray = false});
    QSignalSpy shows(&zephyn.history(), &HistoryListModel::showRequested);
    zephyn.home().openHistory();
    QCOMPARE(shows.size(), 1);

    // The window has not been shown yet, so it can only become visible through the request below.
    QQuickWindow window;
    zephyn.windowWatcher().setWindow(&window);
    int closed = 0;
    zephyn.serverUi().openHistory([&closed] { ++closed; });
    QVERIFY(window.isVisible());
    QCOMPARE(shows.size(), 2);
    // No sheet exists here, so the test reports its opening and closing in its place. The callback
    // needs the closing.
    zephyn.history().setOpen(true);
    zephyn.history().setOpen(false);
    QCOMPARE(closed, 1);
    // The window is a local declared after the program and is destroyed before it, so the watcher
    // has to let go of it here.
    zephyn.windowWatcher().setWindow(nullptr);

    // Start-up has to complete first; only then can the wait for the loaded history succeed.
    runTask(zephyn.context().init());
    ReceiveFileNotifier &history = zephyn.context().history();
    QTRY_VERIFY(history.isLoaded());
    QSignalSpy asked(&zephyn.dialogs(), &DialogRequests::alertRequested);
    ReceiveFileDto file;
    file.id = QStringLiteral("x");
    file.fileType = FileType::image;
    // Calls the notifier directly, without a list model or a selection, to show that the question
    // comes from the program's own prompts. An image has a file, so the checkbox text is present.
    // The dialog is left unanswered.
    history.removeFiles({file});
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first().at(1).toString(), qtTrId("delete_record"));
    QCOMPARE(asked.first().at(4).toString(), qtTrId("delete_record_and_file"));
    QVERIFY(!asked.first().at(5).toBool());
  }

  // Dialog answers reach the asking task once; unknown or repeated answers do nothing.
  void dialogAnswers() {
    DialogRequests dialogs(nullptr);
    QSignalSpy requests(&dialogs, &DialogRequests::alertRequested);
    std::optional<AlertAnswer> got;
    // The coroutine reaches its captures through this lambda object, so the lambda has to stay
    // alive until the answer has arrived. Calling a temporary lambda would leave them dangling.
    auto ask = [&]() -> QCoro::Task<> {
      AlertOptions options;
      options.title = QStringLiteral("Sure?");
      got = co_await dialogs.showAlertDialog(std::move(options));
    };
    // The task runs straight to its co_await, so the request has been sent by the time the call
    // returns.
    auto task = ask();
    QCOMPARE(requests.size(), 1);
    const int id = requests.first().at(0).toInt();
    // The options set just a title; the button texts fall back to the translated defaults.
    QCOMPARE(requests.first().at(2).toString(), qtTrId("confirm"));
    QCOMPARE(requests.first().at(3).toString(), qtTrId("cancel"));
    // An id that was never given out must leave the waiting task alone.
    dialogs.answer(id + 1, QStringLiteral("confirm"), true);
    QVERIFY(!got);
    dialogs.answer(id, QStringLiteral("cancel"), false);
    QTRY_VERIFY(got.has_value());
    QCOMPARE(got->confirmed, std::optional<bool>(false));
    QVERIFY(!got->checked);
    // The dialog has been settled, so a late "confirm" must not turn the earlier cancel into a
    // yes.
    dialogs.answer(id, QStringLiteral("confirm"), true);
    QCOMPARE(got->confirmed, std::optional<bool>(false));
    QVERIFY(dialogs.pending().isEmpty());
  }

  // QML reads the program's own objects by their names, row roles included,
  // and answers dialogs through them.
  void qmlReadsTheProgramsObjects() {
    QTemporaryDir dir;
    Screen screen(dir.path());
    screen.history.addFilesState(
        session(QStringLiteral("s"), {entry(QStringLiteral("t1"), FileType::textLink, 1)}, at(7, 9), at(7, 9, 1)));
    // QML reaches these objects as History and Dialogs. They are set before the component is
    // created, since its bindings read them at once, and are taken back at the end because the
    // screen is a local.
    HistoryListModel::setInstance(&screen.model);
    DialogRequests::setInstance(&screen.dialogs);
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    // The delegate uses the role names kind, title and selected, so renaming one in the model
    // breaks this test and not just the real screen. The Connections part answers each alert with
    // "confirm" and an unticked box.
    component.setData("import QtQuick\nimport Tossly\n"
                      "Item {\n"
                      "  property alias rows: repeater.count\n"
                      "  property bool empty: History.empty\n"
                      "  property bool editing: History.editMode\n"
                      "  Repeater { id: repeater; model: History\n"
                      "    Item { property string rowKind: kind; property string rowTitle: title;"
                      "           property bool rowSelected: selected } }\n"
                      "  Connections { target: Dialogs\n"
                      "    function onAlertRequested(id) { Dialogs.answer(id, \"confirm\", false) } }\n"
                      "  function selectFirstText() { History.multiselect(\"t1\") }\n"
                      "}",
                      QUrl(QStringLiteral("qrc:/test/History.qml")));
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    QCOMPARE(root->property("rows").toInt(), 2);
    QVERIFY(!root->property("empty").toBool());
    // value() gives null when there are too few children, which the check below turns into a
    // failure instead of a crash.
    QQuickItem *first = qobject_cast<QQuickItem *>(root.get())->childItems().value(0);
    QVERIFY(first);
    QCOMPARE(first->property("rowKind").toString(), QStringLiteral("header"));
    QMetaObject::invokeMethod(root.get(), "selectFirstText");
    QVERIFY(root->property("editing").toBool());
    QQuickItem *text = qobject_cast<QQuickItem *>(root.get())->childItems().value(1);
    QVERIFY(text && text->property("rowSelected").toBool());
    // Answered by QML: confirmed, no checkbox needed for a text.
    screen.answers = false;
    // The screen merely records this request; the answer comes from the handler in the QML text
    // above.
    screen.model.deleteSelection();
    QTRY_VERIFY(root->property("empty").toBool());
    // The header leaves with its only text, so both rows are gone from the repeater as well.
    QCOMPARE(root->property("rows").toInt(), 0);
    HistoryListModel::setInstance(nullptr);
    DialogRequests::setInstance(nullptr);
  }

  // Steps: "get a" asks for picture a (side 48; "get a:96" another side) and
  // lets the workers run; "drop a" asks and lets go before a worker starts;
  // "change a" rewrites the file; "check" looks for changed files.
  void thumbnailCache_data() {
    // Counted in pictures of side 48. The decoded column lists the decoder's work in order; the
    // kept column lists what the cache holds at the end.
    QTest::addColumn<int>("budgetPictures");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("decoded");
    QTest::addColumn<QStringList>("kept");
    const auto steps = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char(',')); };
    const auto names = [](const char *text) {
      return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    };
    QTest::newRow("a hit is not decoded again") << 4 << steps("get a,get a,get a") << names("a") << names("a");
    // Side 96 has four times the pixels, so the two pictures take 1 + 4 = 5 of the 8 units and
    // both fit.
    QTest::newRow("another side is another picture")
        << 8 << steps("get a,get a:96,get a") << names("a a:96") << names("a a:96");
    QTest::newRow("over the budget the least recently used goes")
        << 2 << steps("get a,get b,get c") << names("a b c") << names("b c");
    // The second "get a" leaves b as the oldest, so c pushes b out. The next one leaves c as the
    // oldest, so b, decoded a second time, pushes c out. What remains is a and b.
    QTest::newRow("a hit makes a picture recent")
        << 2 << steps("get a,get b,get a,get c,get a,get b") << names("a b c b") << names("a b");
    // The check drops a alone; b is still served from the cache, so it appears once among the
    // decoded.
    QTest::newRow("a changed file is decoded again")
        << 4 << steps("get a,get b,change a,check,get a,get b") << names("a b a") << names("a b");
    QTest::newRow("a dropped request is not decoded") << 4 << steps("drop a,drop b,get b") << names("b") << names("b");
  }
  void thumbnailCache() {
    QFETCH(int, budgetPictures);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, decoded);
    QFETCH(QStringList, kept);
    QTemporaryDir dir;
    const qsizetype picture = 48 * 48 * 4;
    CountingThumbnails thumbs(budgetPictures * picture);
    for (const QString &step : steps) {
      // A step splits into verb, name and side: "get a:96" gives get, a and 96, and "get a" falls
      // back to 48.
      const QString verb = step.section(QLatin1Char(' '), 0, 0);
      const QString name = step.section(QLatin1Char(' '), 1).section(QLatin1Char(':'), 0, 0);
      const int side = step.contains(QLatin1Char(':')) ? step.section(QLatin1Char(':'), 1).toInt() : 48;
      const QString path = dir.filePath(name + QStringLiteral(".png"));
      // Appending makes the file longer as well as newer. Nothing is requested in this step.
      if (verb == "change") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        file.write("changed");
        continue;
      }
      if (verb == "check") {
        // Work this puts in the queue is run right away, as the next request compares the queue
        // with what it expects to find there.
        thumbs.provider.dropChanged();
        thumbs.runJobs();
        continue;
      }
      // Written on first use only. Writing it again would undo an earlier "change" step.
      if (!QFile::exists(path))
        writeFile(path);
      const qsizetype decodesBefore = thumbs.decoded.size();
      // Looked up before the request is made, because running the jobs may put the picture into
      // the cache.
      const bool cached = thumbs.cache->find({path, side, 0}).has_value();
      std::unique_ptr<QQuickImageResponse> response(
          thumbs.provider.requestImageResponse(QString::fromUtf8(QUrl::toPercentEncoding(path)), QSize(side, side)));
      QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
      // A kept picture needs no worker, and it is never decoded anew.
      QCOMPARE(thumbs.jobs.empty(), cached);
      // Cancelled while the job is still queued, which is the case of a row scrolled away before a
      // worker gets to it.
      if (verb == "drop")
        response->cancel();
      thumbs.runJobs();
      // The answer reaches the response through the event loop, so one turn is needed after the
      // jobs have run.
      QCoreApplication::processEvents();
      // A hit, a decoded picture and a dropped request each report finished exactly once. The spy
      // is attached after the request returns, so a hit must not report any earlier.
      QCOMPARE(finished.size(), 1);
      std::unique_ptr<QQuickTextureFactory> factory(response->textureFactory());
      if (verb == "get") {
        QVERIFY(factory);
        QCOMPARE(factory->image().size(), QSize(side, side));
        QCOMPARE(thumbs.decoded.size(), decodesBefore + (cached ? 0 : 1));
      } else {
        // A dropped request may give no factory or an empty image; both count as no picture.
        QVERIFY(!factory || factory->image().isNull());
      }
      // Holds after each request, not just at the end, so the cache may not stay over its budget
      // even between two steps.
      QVERIFY(thumbs.cache->bytes() <= thumbs.cache->budget());
    }
    QCOMPARE(thumbs.decoded, decoded);
    QStringList inCache;
    // The cache is asked for each name and side in a fixed order, so the kept column has to be
    // written in that order too: a, a:96, b and so on, not by age.
    for (const char *letter : {"a", "b", "c"}) {
      const QString name = QString::fromLatin1(letter);
      for (const int side : {48, 96}) {
        if (thumbs.cache->find({dir.filePath(name + QStringLiteral(".png")), side, 0}))
          inCache.append(side == 48 ? name : name + QStringLiteral(":96"));
      }
    }
    QCOMPARE(inCache, kept);
  }

  void thumbnails_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("radius");
    QTest::newRow("animated gif: first frame") << "gif" << true << 0;
    QTest::newRow("wide picture: centre") << "wide" << true << 0;
    QTest::newRow("wide picture: corners cut round") << "wide" << true << 8;
    QTest::newRow("zero bytes") << "empty" << false << 0;
    QTest::newRow("missing") << "missing" << false << 0;
    QTest::newRow("not an image") << "garbage" << false << 0;
  }
  void thumbnails() {
    QFETCH(QString, kind);
    QFETCH(bool, ok);
    QFETCH(int, radius);
    QTemporaryDir dir;
    // The name holds a space, a percent sequence, a # and a ?, each of which means something in a
    // URL. The %25 must come back unchanged: decoding the id twice would turn it into a bare % and
    // the file would not be found.
    QString path = dir.filePath(QStringLiteral("a %25 #file?.") + (kind == "gif" ? "gif" : "png"));
    if (kind == "gif") {
      writeFile(path, twoFrameGif(64));
    } else if (kind == "wide") {
      // Green, red, blue quarters (the middle half red): the crop is all red.
      QImage wide(800, 400, QImage::Format_RGB32);
      // The picture is twice as wide as high, so the centred square spans x from 200 to 599,
      // exactly the red part. Squeezing the whole width into 48 pixels instead would put green at
      // x 3 and blue at x 44, two of the places checked below.
      wide.fill(Qt::red);
      for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 200; ++x) {
          wide.setPixelColor(x, y, Qt::green);
          wide.setPixelColor(799 - x, y, Qt::blue);
        }
      }
      QVERIFY(wide.save(path));
    } else if (kind == "empty") {
      writeFile(path, {});
    } else if (kind == "garbage") {
      writeFile(path, "this is not a picture at all");
    }
    // Built without arguments, so the real decoder and its own way of running jobs are used here,
    // not the counting ones.
    ThumbnailProvider provider;
    const Thumbnail thumb = requestThumbnail(provider, path, 48, radius);
    QVERIFY2(!thumb.finishedAtOnce, "decoding happens off the caller's thread");
    if (!ok) {
      // A failed picture has to come with an error text as well as no image. The kind "missing"
      // gets here without a file having been written.
      QVERIFY(!thumb.error.isEmpty());
      QVERIFY(thumb.image.isNull());
      return;
    }
    QVERIFY2(thumb.error.isEmpty(), qPrintable(thumb.error));
    QCOMPARE(thumb.image.size(), QSize(48, 48));
    // The centre, the left edge and a spot near the top right corner. With a radius of 8 the last
    // one is still inside the curve, about 6.4 from its centre at 40,8, so the same points serve
    // both cases. The limits leave room for slight colour shifts from scaling.
    for (const QPoint point : {QPoint(24, 24), QPoint(3, 24), QPoint(44, 3)}) {
      const QColor colour = thumb.image.pixelColor(point);
      QVERIFY2(colour.red() > 200 && colour.green() < 60 && colour.blue() < 60,
               qPrintable(QStringLiteral("%1 at %2,%3").arg(colour.name()).arg(point.x()).arg(point.y())));
    }
    // Round corners are see-through, so the view draws the picture as it is.
    for (const QPoint corner : {QPoint(0, 0), QPoint(47, 0), QPoint(0, 47), QPoint(47, 47)})
      QCOMPARE(thumb.image.pixelColor(corner).alpha() == 0, radius > 0);
    // The cut must not spread inwards: the middle stays fully opaque with either radius.
    QCOMPARE(thumb.image.pixelColor(24, 24).alpha(), 255);
  }
};

// The clipboard, the window and the QML scene need a GUI application, so the variant without one
// would not do here.
QTEST_MAIN(TestAppHistory)
#include "tst_app_history.moc"
