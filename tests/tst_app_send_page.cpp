// What the send page sends and to which device, and how its Ctrl+V splits
// between sending and typing; the sessions are caught before the network.
// clang-format off
// First: the page's actions hold a toast host they only declare.
#include "view/dialog/toast_host.h"
// clang-format on

#include "page/paste_state.h"
#include "page/send_page_actions.h"
#include "platform/clipboard_source.h"
#include "provider/app_context.h"
#include "provider/paste_file_notifier.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

Device peer(const QString &token, const QString &name) {
  Device device;
  device.token = token;
  device.name = name;
  device.ip = {QStringLiteral("127.0.0.1")};
  device.port = 9;
  return device;
}

// Hands out copies: a task's co_return moves from what it is given.
class FakeClipboard final : public ClipboardSource {
public:
  QStringList files;
  QString copiedText;
  QByteArray image;
  QCoro::Task<QStringList> filePaths() override { co_return QStringList(files); }
  QCoro::Task<QString> text() override { co_return QString(copiedText); }
  QCoro::Task<QByteArray> picture() override { co_return QByteArray(image); }
  bool hasFilesOrPicture() override { return !files.isEmpty() || !image.isEmpty(); }
};

// A clipboard that answers only when the test lets it, as a window system
// that takes its time does. Each answer is built when it is given.
class SlowClipboard final : public QObject, public ClipboardSource {
  Q_OBJECT
public:
  int asked = 0;
  int answers = 0;
  void answer(const QString &text) { Q_EMIT answered(text); }
  QCoro::Task<QStringList> filePaths() override { co_return QStringList(); }
  QCoro::Task<QString> text() override {
    ++asked;
    const QString given = co_await qCoro(this, &SlowClipboard::answered);
    ++answers;
    co_return QString(given);
  }
  QCoro::Task<QByteArray> picture() override { co_return QByteArray(); }
  bool hasFilesOrPicture() override { return false; }
Q_SIGNALS:
  void answered(const QString &text);
};

struct Session {
  QList<CrossFile> items;
  Device target;
  std::function<void()> onSendFinished;
};

// The page's objects on a real composition root whose registry the test fills.
struct Fixture {
  explicit Fixture(const QString &root) : platform(root), context(platform) {
    PasteFileHooks hooks;
    hooks.devices = [this] { return context.ssdp().state(); };
    hooks.startSession = [this](QList<CrossFile> items, Device target) {
      pasted.append({std::move(items), std::move(target), {}});
    };
    pasteFiles = std::make_unique<PasteFileNotifier>(clipboard, std::move(hooks));
    paste = std::make_unique<PasteState>(*pasteFiles, clipboard, context.ssdp());
    page = std::make_unique<SendPageActions>(context.send(), context.ssdp(), *paste);
    page->setStarter([this](QList<CrossFile> items, Device target, std::function<void()> done) -> QCoro::Task<> {
      sent.append({std::move(items), std::move(target), std::move(done)});
      co_return;
    });
    context.ssdp().updateDevice(peer(QStringLiteral("lap"), QStringLiteral("Laptop")));
    context.ssdp().updateDevice(peer(QStringLiteral("pc"), QStringLiteral("Office PC")));
  }

  FakePlatform platform;
  AppContext context;
  FakeClipboard clipboard;
  std::unique_ptr<PasteFileNotifier> pasteFiles;
  std::unique_ptr<PasteState> paste;
  std::unique_ptr<SendPageActions> page;
  QList<Session> sent;
  QList<Session> pasted;
};

} // namespace

class TestAppSendPage : public QObject {
  Q_OBJECT
  QTemporaryDir m_root;

private Q_SLOTS:
  void thePageTakesItsDeviceAsThePasteTarget() {
    Fixture f(m_root.path());
    QVERIFY(!f.page->openFor(QStringLiteral("gone")));
    QVERIFY(!f.page->isOpen());
    QVERIFY(f.page->openFor(QStringLiteral("lap")));
    QCOMPARE(f.page->name(), QStringLiteral("Laptop"));
    QCOMPARE(f.pasteFiles->target()->token, QStringLiteral("lap"));
    f.page->close();
    QVERIFY(!f.pasteFiles->target());
    QCOMPARE(f.page->token(), QString());
  }

  void enterSendsTheTextAndSaysWhetherTheFieldEmpties_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<FileType>("type");
    QTest::addColumn<bool>("clearField");
    QTest::newRow("a word") << QStringLiteral("hello") << FileType::textPreview << true;
    QTest::newRow("a link") << QStringLiteral("look: https://example.com/a") << FileType::textLink << false;
    QTest::newRow("a bare domain") << QStringLiteral("example.com") << FileType::textPreview << true;
  }

  void enterSendsTheTextAndSaysWhetherTheFieldEmpties() {
    QFETCH(QString, text);
    QFETCH(FileType, type);
    QFETCH(bool, clearField);
    Fixture f(m_root.path());
    QVERIFY(f.page->openFor(QStringLiteral("pc")));
    QCOMPARE(f.page->sendText(QString()), 0);
    QVERIFY(f.sent.isEmpty());

    QSignalSpy finished(f.page.get(), &SendPageActions::sendFinished);
    const int request = f.page->sendText(text);
    QVERIFY(request > 0);
    QCOMPARE(f.sent.size(), 1);
    QCOMPARE(f.sent.first().target.token, QStringLiteral("pc"));
    QCOMPARE(f.sent.first().items.size(), 1);
    QCOMPARE(f.sent.first().items.first().fileType, type);
    QCOMPARE(f.sent.first().items.first().bytes, std::optional<QByteArray>(text.toUtf8()));
    // Nothing is said before the uploads have ended.
    QCOMPARE(finished.size(), 0);
    f.sent.first().onSendFinished();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(0).toInt(), request);
    QCOMPARE(finished.first().at(1).toBool(), clearField);
  }

  void aDeviceThatLeftStillGetsTheSend() {
    Fixture f(m_root.path());
    QVERIFY(f.page->openFor(QStringLiteral("lap")));
    f.context.ssdp().offlineWithRealIp(QStringLiteral("127.0.0.1"));
    f.page->sendText(QStringLiteral("still there?"));
    QCOMPARE(f.sent.size(), 1);
    QCOMPARE(f.sent.first().target.token, QStringLiteral("lap"));
  }

  void pickedFilesGoInTheDialogsOrder() {
    Fixture f(m_root.path());
    QVERIFY(f.page->openFor(QStringLiteral("lap")));
    QTemporaryDir dir;
    const QStringList names{QStringLiteral("zeta.mp4"), QStringLiteral("alpha.txt"), QStringLiteral("mid.pdf")};
    QList<QUrl> urls;
    for (const QString &name : names) {
      QFile file(dir.filePath(name));
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(name.toUtf8() + name.toUtf8());
      urls.append(QUrl::fromLocalFile(file.fileName()));
    }
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    urls.insert(1, QUrl::fromLocalFile(dir.filePath(QStringLiteral("folder"))));
    urls.append(QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.txt"))));
    QSignalSpy dialog(f.page.get(), &SendPageActions::fileDialogRequested);

    // Without a hook the system's dialog is asked for.
    f.page->pickFiles();
    QCOMPARE(dialog.size(), 1);
    f.page->sendPicked(urls);
    QTRY_COMPARE(f.sent.size(), 1);
    QStringList sentNames;
    for (const CrossFile &item : std::as_const(f.sent.first().items)) {
      sentNames.append(item.name);
      QCOMPARE(item.size, qint64(2 * item.name.toUtf8().size()));
    }
    QCOMPARE(sentNames, names);
    QCOMPARE(f.sent.first().items.at(0).fileType, FileType::video);

    // A hook stands in for the dialog.
    f.page->setPickHook([&dir] { return QStringList{dir.filePath(QStringLiteral("mid.pdf"))}; });
    f.page->pickFiles();
    QTRY_COMPARE(f.sent.size(), 2);
    QCOMPARE(dialog.size(), 1);
    QCOMPARE(f.sent.at(1).items.first().name, QStringLiteral("mid.pdf"));
  }

  void aDialogClosedEmptyOnlyLogs() {
    Fixture f(m_root.path());
    QVERIFY(f.page->openFor(QStringLiteral("lap")));
    LogCapture log;
    f.page->sendPicked({});
    QTest::qWait(20);
    QVERIFY(f.sent.isEmpty());
    QVERIFY(log.take().contains("not select file"));
  }

  void ctrlVInTheFieldTypesTextAndSendsFilesOrPictures() {
    Fixture f(m_root.path());
    QVERIFY(f.page->openFor(QStringLiteral("lap")));
    f.pasteFiles->clipboardChanged();

    // A copied text comes back to be typed (at once: this clipboard answers
    // at once); nothing is sent.
    QSignalSpy typed(f.paste.get(), &PasteState::textForPage);
    f.clipboard.copiedText = QStringLiteral("abc");
    f.paste->pasteOnPage();
    QCOMPARE(typed.size(), 1);
    QCOMPARE(typed.first().first().toString(), QStringLiteral("abc"));
    QTest::qWait(20);
    QVERIFY(f.pasted.isEmpty());

    // An empty clipboard types nothing.
    f.clipboard.copiedText.clear();
    f.paste->pasteOnPage();
    QTest::qWait(20);
    QCOMPARE(typed.size(), 1);

    // A picture goes to the page's device, also with a text beside it.
    f.clipboard.copiedText = QStringLiteral("abc");
    f.clipboard.image = QByteArray("png");
    f.paste->pasteOnPage();
    QTRY_COMPARE(f.pasted.size(), 1);
    QCOMPARE(typed.size(), 1);
    QCOMPARE(f.pasted.first().target.token, QStringLiteral("lap"));
    QCOMPARE(f.pasted.first().items.size(), 1);
    QCOMPARE(f.pasted.first().items.first().fileType, FileType::image);
  }

  // The clipboard answers after the paste has returned: the text still
  // arrives for the field, once per paste, and a paste whose page state is
  // gone by then writes nowhere.
  void aClipboardThatAnswersLaterStillTypes() {
    Fixture f(m_root.path());
    SlowClipboard slow;
    auto paste = std::make_unique<PasteState>(*f.pasteFiles, slow, f.context.ssdp());
    QSignalSpy typed(paste.get(), &PasteState::textForPage);
    paste->pasteOnPage();
    QCOMPARE(slow.asked, 1);
    QVERIFY(typed.isEmpty());
    QTest::qWait(20);
    // The answer is made now, long after pasteOnPage returned.
    slow.answer(QStringLiteral("later ") + QString(200, QLatin1Char('x')));
    QTRY_COMPARE(typed.size(), 1);
    QCOMPARE(typed.first().first().toString(), QStringLiteral("later ") + QString(200, QLatin1Char('x')));
    QVERIFY(f.pasted.isEmpty());

    paste->pasteOnPage();
    paste.reset();
    slow.answer(QStringLiteral("too late"));
    QCOMPARE(slow.asked, 2);
    QTRY_COMPARE(slow.answers, 2);
    QCoreApplication::processEvents();
    QCOMPARE(typed.size(), 1);
  }
};

QTEST_GUILESS_MAIN(TestAppSendPage)
#include "tst_app_send_page.moc"
