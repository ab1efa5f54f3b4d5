// The send session against fake receivers on loopback addresses.
#include "config/api_route.h"
#include "config/app_global.h"
#include "model/cross_file.h"
#include "model/send_items.h"
#include "net/http_client.h"
#include "provider/device_info_notifier.h"
#include "provider/progress_notifier.h"
#include "provider/send_notifier.h"
#include "provider/ssdp_notifier.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/fake_receiver.h"
#include "support/http_test_helpers.h"
#include "support/log_capture.h"
#include "utils/disk_full_error.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

constexpr qint64 kLargeFileBytes = 20 * 1024 * 1024;
constexpr int kTryTimeoutMs = 10000;

// The sending instance: everything SendNotifier uses, on a fake platform.
struct Sender {
  QTemporaryDir dir;
  FakePlatform platform{dir.path()};
  AppGlobal global{platform};
  DeviceInfoNotifier deviceInfo{global};
  HttpClient probe{ClientConfig::probe()};
  HttpClient transfer{ClientConfig::transfer()};
  SSDPNotifier ssdp{deviceInfo, probe};
  ProgressNotifier progress;
  SendNotifier send{deviceInfo, ssdp, transfer, probe, progress};
  // Every state published, in order.
  QList<std::optional<SendState>> published;

  Sender() {
    // Outside every loopback block, so the registry never probes on its own.
    platform.addInterface(QStringLiteral("eth0"), {QStringLiteral("192.0.2.10")});
    runTask(global.init());
    deviceInfo.setBasePort(0); // any free port: the server never starts here
    runTask(deviceInfo.initDevice());
    QObject::connect(&send, &SendNotifier::changed, [this] { published.append(send.state()); });
  }

  QList<SessionStatus> statuses() const {
    QList<SessionStatus> result;
    for (const auto &state : published) {
      if (state && (result.isEmpty() || result.last() != state->status))
        result.append(state->status);
    }
    return result;
  }
};

Device peer(const QStringList &ips, int port, std::optional<QString> realIp = std::nullopt) {
  Device device;
  device.ip = ips;
  device.port = port;
  device.name = QStringLiteral("receiver");
  device.deviceType = DeviceType::android;
  device.token = QStringLiteral("receiver-token");
  device.realIp = std::move(realIp);
  return device;
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content) {
  const QString path = dir.filePath(name);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
    qFatal("cannot write %s", qPrintable(path));
  return path;
}

QByteArray randomBytes(qint64 size) {
  QByteArray bytes(size, Qt::Uninitialized);
  QRandomGenerator generator(42);
  generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / qint64(sizeof(quint32)));
  return bytes;
}

CrossFile fileItem(const QString &path) {
  const auto item = CrossFileConverters::convertFile(path);
  if (!item)
    qFatal("no file at %s", qPrintable(path));
  return *item;
}

const SendingFile &itemNamed(const SendState &state, const QString &name) {
  for (const auto &entry : state.files) {
    if (entry.second.file.fileName == name)
      return entry.second;
  }
  qFatal("no item %s", qPrintable(name));
}

} // namespace

class TestSendSession : public QObject {
  Q_OBJECT
  LogCapture m_log;
  QTemporaryDir m_files;
  std::unique_ptr<FakeReceiver> m_receiver; // 127.0.0.1, answers everything
  // One port on three addresses: .2 has nothing, .3 answers the info probe
  // with 400 (as the sender's own server would), .4 answers it.
  std::unique_ptr<FakeReceiver> m_self;
  std::unique_ptr<FakeReceiver> m_other;
  int m_port = 0;

private Q_SLOTS:
  void initTestCase() {
    m_receiver = std::make_unique<FakeReceiver>();
    for (int attempt = 0; attempt < 5 && !m_self; ++attempt) {
      try {
        m_other = std::make_unique<FakeReceiver>(QStringLiteral("127.0.0.4"));
        m_self = std::make_unique<FakeReceiver>(QStringLiteral("127.0.0.3"), m_other->port());
      } catch (const std::exception &) {
        m_other.reset();
      }
    }
    QVERIFY(m_self);
    m_port = m_other->port();
    m_self->script().infoStatus = 400;
  }

  void init() {
    // Fresh scripts: each test says what the receivers answer.
    for (FakeReceiver *receiver : {m_receiver.get(), m_self.get(), m_other.get()}) {
      const int infoStatus = receiver->script().infoStatus;
      receiver->reset();
      receiver->script().infoStatus = infoStatus;
    }
    m_log.take();
  }

  void offersEveryItemAndUploadsTheAccepted() {
    Sender sender;
    const QString link = QStringLiteral("see https://example.com/a?b=1 — ünïcode");
    const QByteArray pdf = randomBytes(3000);
    const QString pdfPath = writeFile(m_files, QStringLiteral("report.pdf"), pdf);
    const QByteArray picture("\x89PNG not really", 16);
    const QList<CrossFile> items{CrossFileConverters::convertText(link), fileItem(pdfPath),
                                 CrossFileConverters::convertImageFile(picture, 1700000000123)};
    int finishedCalls = 0;
    runTask(sender.send.startSession(
        items, peer({QStringLiteral("127.0.0.1")}, m_receiver->port(), QStringLiteral("127.0.0.1")),
        [&] { ++finishedCalls; }));

    // One request offering every item, in order, keyed by the item ids.
    auto &script = m_receiver->script();
    QCOMPARE(script.requests.size(), 1);
    QCOMPARE(script.infoCalls, 0); // a known address is not probed
    const SendRequestDto &request = script.requests.first();
    const Device local = sender.deviceInfo.state();
    QCOMPARE(request.info, (InfoDto{local.name, local.token, local.deviceType}));
    QCOMPARE(request.files.size(), 3);
    const ordered_json raw = ordered_json::parse(script.requestBodies.first().toStdString());
    QCOMPARE(keysOf(raw), (QStringList{"info", "files", "requestId"}));
    static const QRegularExpression uuid4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QVERIFY(uuid4.match(request.requestId).hasMatch());
    for (const auto &[key, file] : request.files) {
      QCOMPARE(key, file.id);
      QVERIFY(uuid4.match(file.id).hasMatch());
    }

    // A link goes as a plain text with the whole text in preview; files carry no preview.
    const FileDto &text = request.files[0].second;
    QCOMPARE(text.fileType, FileType::textPreview);
    QCOMPARE(text.preview, std::optional<QString>(link));
    QCOMPARE(text.size, qint64(link.toUtf8().size()));
    QVERIFY(text.fileName.endsWith(QStringLiteral(".txt")));
    const FileDto &file = request.files[1].second;
    QCOMPARE(file.fileName, QStringLiteral("report.pdf"));
    QCOMPARE(file.fileType, FileType::pdf);
    QCOMPARE(file.size, qint64(pdf.size()));
    QVERIFY(raw["files"][file.id.toStdString()]["preview"].is_null());
    const FileDto &image = request.files[2].second;
    QCOMPARE(image.fileName, QStringLiteral("1700000000123.png"));
    QCOMPARE(image.fileType, FileType::image);
    QCOMPARE(image.preview, std::nullopt);

    // Each accepted item uploaded once, in order, with its declared length.
    QCOMPARE(script.uploads.size(), 3);
    const QList<QByteArray> bodies{link.toUtf8(), pdf, picture};
    for (int i = 0; i < 3; ++i) {
      const FakeReceiver::Upload &upload = script.uploads[i];
      QCOMPARE(upload.fileId, request.files[i].first);
      QCOMPARE(upload.requestId, request.requestId);
      QCOMPARE(upload.queryKeys, (QStringList{"requestId", "fileId", "token"}));
      QCOMPARE(upload.contentLength, QByteArray::number(bodies[i].size()));
      QCOMPARE(upload.body, bodies[i]);
      QCOMPARE(upload.status, 200);
    }
    QCOMPARE(script.cancels, 0);

    // Published: waiting at once, then sending with every item finishing in turn.
    QVERIFY(sender.published.first());
    QCOMPARE(sender.published.first()->status, SessionStatus::waiting);
    QCOMPARE(sender.published.first()->realIp, QString());
    QCOMPARE(sender.statuses(),
             (QList<SessionStatus>{SessionStatus::waiting, SessionStatus::sending, SessionStatus::finished}));
    const SendState &state = *sender.send.state();
    QCOMPARE(state.realIp, QStringLiteral("127.0.0.1"));
    QVERIFY(state.startTime && state.endTime && *state.startTime <= *state.endTime);
    for (const auto &[id, item] : state.files) {
      QCOMPARE(item.status, FileStatus::finished);
      QVERIFY(item.token);
    }
    QCOMPARE(itemNamed(state, QStringLiteral("report.pdf")).path, std::optional<QString>(pdfPath));
    QCOMPARE(sender.progress.getTotalProgress(), 1.0);
    QCOMPARE(finishedCalls, 1);

    const QByteArray log = m_log.take();
    QVERIFY(log.contains("send sendRequest: real IP-->127.0.0.1"));
    QVERIFY(log.contains("是否正在发送:false"));
    QVERIFY(log.contains("send: response: "));
    QVERIFY(log.contains("Sending report.pdf"));
    QVERIFY(log.contains("Files sent finished hasError: false"));
    QVERIFY(log.contains("Files sent successfully. finished"));
    // Upload tokens are secrets: the log shows none whole.
    for (const auto &[id, item] : state.files)
      QVERIFY(!log.contains(item.token->toUtf8()));
  }

  // Folders go with their paths only to a receiver whose info answer says
  // it takes them; any other gets the files under their own names, once
  // asked, and the screens are told.
  void foldersGoOnlyToReceiversThatTakeThem_data() {
    QTest::addColumn<bool>("takesFolders");
    QTest::addColumn<bool>("knownAddress");
    QTest::newRow("takes them, probed") << true << false;
    QTest::newRow("takes them, address known") << true << true;
    QTest::newRow("does not, probed") << false << false;
    QTest::newRow("does not, address known") << false << true;
  }
  void foldersGoOnlyToReceiversThatTakeThem() {
    QFETCH(bool, takesFolders);
    QFETCH(bool, knownAddress);
    m_receiver->script().relativePaths = takesFolders;
    Sender sender;
    QSignalSpy flattened(&sender.send, &SendNotifier::foldersFlattened);
    const QString path = writeFile(m_files, QStringLiteral("a.jpg"), "jpeg");
    QList<CrossFile> items{fileItem(path), fileItem(path), CrossFileConverters::convertText(QStringLiteral("hi"))};
    items[0].name = QStringLiteral("Photos/2024/a.jpg");
    items[1].name = QStringLiteral("Photos/b.jpg");
    const QString text = items[2].name;
    runTask(sender.send.startSession(
        items, peer({QStringLiteral("127.0.0.1")}, m_receiver->port(),
                    knownAddress ? std::optional<QString>(QStringLiteral("127.0.0.1")) : std::nullopt)));

    auto &script = m_receiver->script();
    // One info answer either way: the probe's serves, or one is asked for.
    QCOMPARE(script.infoCalls, 1);
    QCOMPARE(script.requests.size(), 1);
    QStringList offered;
    for (const auto &[id, file] : script.requests.first().files)
      offered.append(file.fileName);
    const QStringList expected =
        takesFolders ? QStringList{"Photos/2024/a.jpg", "Photos/b.jpg", text} : QStringList{"a.jpg", "b.jpg", text};
    QCOMPARE(offered, expected);
    QCOMPARE(flattened.size(), takesFolders ? 0 : 1);
    QCOMPARE(sender.send.state()->status, SessionStatus::finished);
    QStringList shown;
    for (const auto &[id, file] : sender.send.state()->files)
      shown.append(file.file.fileName);
    QCOMPARE(shown, expected);
    QCOMPARE(script.uploads.size(), 3);
  }

  // Without folders among the items nothing more is asked.
  void plainFilesAskNothingMore() {
    Sender sender;
    QSignalSpy flattened(&sender.send, &SendNotifier::foldersFlattened);
    const QString path = writeFile(m_files, QStringLiteral("plain.txt"), "plain");
    runTask(sender.send.startSession(
        {fileItem(path)}, peer({QStringLiteral("127.0.0.1")}, m_receiver->port(), QStringLiteral("127.0.0.1"))));
    QCOMPARE(m_receiver->script().infoCalls, 0);
    QCOMPARE(flattened.size(), 0);
    QCOMPARE(m_receiver->script().requests.first().files.first().second.fileName, QStringLiteral("plain.txt"));
  }

  // A folder is walked for its regular files, named from the folder's
  // parent; links are neither followed nor sent, nor are special files.
  void collectsTheFilesOfFolders() {
#ifdef Q_OS_UNIX
    QTemporaryDir dir;
    const QString tree = dir.filePath(QString::fromUtf8("Fotos é"));
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/2024/May")));
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/empty")));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside));
    writeFile(dir, QStringLiteral("outside/secret.txt"), "secret");
    writeFile(dir, QString::fromUtf8("Fotos é/b.txt"), "bb");
    writeFile(dir, QString::fromUtf8("Fotos é/.hidden"), "h");
    writeFile(dir, QString::fromUtf8("Fotos é/2024/May/文件.jpg"), "jpeg");
    writeFile(dir, QString::fromUtf8("Fotos é/2024/zero.bin"), "");
    QVERIFY(QFile::link(outside, tree + QStringLiteral("/linked folder")));
    QVERIFY(QFile::link(outside + QStringLiteral("/secret.txt"), tree + QStringLiteral("/linked.txt")));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), tree + QStringLiteral("/dangling")));
    QVERIFY(::mkfifo(QFile::encodeName(tree + QStringLiteral("/pipe")).constData(), 0600) == 0);
    const QString single = writeFile(dir, QStringLiteral("single.txt"), "one");

    const SendItems found = collectSendItems({single, tree, dir.filePath(QStringLiteral("missing"))});

    QStringList names;
    for (const CrossFile &item : found.items) {
      names.append(item.name);
      QVERIFY(item.path);
      QCOMPARE(item.size, QFileInfo(*item.path).size());
      QVERIFY(!QFileInfo(*item.path).isSymLink());
    }
    QCOMPARE(names, QStringList({"single.txt", QString::fromUtf8("Fotos é/.hidden"),
                                 QString::fromUtf8("Fotos é/2024/May/文件.jpg"),
                                 QString::fromUtf8("Fotos é/2024/zero.bin"), QString::fromUtf8("Fotos é/b.txt")}));
    QCOMPARE(found.items[2].fileType, FileType::image);
    QCOMPARE(found.skipped, 4);
    QCOMPARE(found.leftOut, QStringList{dir.filePath(QStringLiteral("missing"))});
    QVERIFY(!found.overLimit);
#else
    QSKIP("needs symbolic links and pipes");
#endif
  }

  // Over the limit nothing is to be sent, whether the files come from
  // folders or one by one; at the limit everything is.
  void refusesTooManyFiles_data() {
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("overLimit");
    QTest::newRow("one over") << 4 << true;
    QTest::newRow("at the limit") << 5 << false;
  }
  void refusesTooManyFiles() {
    QFETCH(int, limit);
    QFETCH(bool, overLimit);
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("tree/sub"))));
    for (const QString &name : {QStringLiteral("tree/a"), QStringLiteral("tree/sub/b"), QStringLiteral("tree/sub/c")})
      writeFile(dir, name, "x");
    const QString one = writeFile(dir, QStringLiteral("one"), "1");
    const QString two = writeFile(dir, QStringLiteral("two"), "2");
    for (const QStringList &paths : {QStringList{dir.filePath(QStringLiteral("tree")), one, two},
                                     QStringList{one, two, dir.filePath(QStringLiteral("tree"))}}) {
      const SendItems found = collectSendItems(paths, limit);
      QCOMPARE(found.overLimit, overLimit);
      QCOMPARE(found.items.size(), overLimit ? 0 : 5);
    }
    QCOMPARE(kMaxSentFiles, qsizetype(10000));
  }

  void streamsALargeFile() {
    Sender sender;
    const QByteArray content = randomBytes(kLargeFileBytes);
    const QString path = writeFile(m_files, QStringLiteral("big.bin"), content);
    runTask(sender.send.startSession(
        {fileItem(path)}, peer({QStringLiteral("127.0.0.1")}, m_receiver->port(), QStringLiteral("127.0.0.1"))));
    QCOMPARE(sender.send.state()->status, SessionStatus::finished);
    QVERIFY(m_receiver->script().requests.first().files.first().second.preview == std::nullopt);
    const FakeReceiver::Upload *upload = m_receiver->uploadOf(QStringLiteral("big.bin"));
    QVERIFY(upload);
    QCOMPARE(upload->contentLength, QByteArray::number(kLargeFileBytes));
    QCOMPARE(upload->received, kLargeFileBytes);
    QCOMPARE(upload->sha256, QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    // Streamed: it arrives piece by piece, never as one whole.
    QVERIFY2(upload->chunks > 20, qPrintable(QString::number(upload->chunks)));
    QCOMPARE(sender.progress.getTotalProgress(), 1.0);
  }

  void chooseAddress_data() {
    QTest::addColumn<QStringList>("ips");
    QTest::addColumn<QString>("realIp");
    QTest::addColumn<int>("probesOfSelf");
    QTest::addColumn<int>("probesOfOther");
    QTest::addColumn<QString>("used");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<int>("status");
    const QStringList all{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    QTest::newRow("known address, no probe") << all << "127.0.0.4" << 0 << 0 << "127.0.0.4"
                                             << "send sendRequest: real IP-->127.0.0.4" << int(SessionStatus::finished);
    QTest::newRow("probed in order") << all << "" << 1 << 1 << "127.0.0.4"
                                     << "send sendRequest: info success IP：127.0.0.4" << int(SessionStatus::finished);
    QTest::newRow("none answers: the first")
        << QStringList{"127.0.0.2", "127.0.0.3"} << "" << 1 << 0 << "127.0.0.2"
        << "send sendRequest: 未找到可用的ip 尝试用第一个ip" << int(SessionStatus::finishedWithErrors);
    QTest::newRow("no address") << QStringList{} << "" << 0 << 0 << ""
                                << "send sendRequest: 未找到可用的ip" << int(SessionStatus::finishedWithErrors);
  }
  void chooseAddress() {
    QFETCH(QStringList, ips);
    QFETCH(QString, realIp);
    QFETCH(int, probesOfSelf);
    QFETCH(int, probesOfOther);
    QFETCH(QString, used);
    QFETCH(QString, logLine);
    QFETCH(int, status);
    Sender sender;
    // The registry knows the peer without a confirmed address; the session
    // takes the registry's entry over the target it is given.
    const Device listed = peer(ips, m_port, realIp.isEmpty() ? std::nullopt : std::optional<QString>(realIp));
    sender.ssdp.updateDevice(listed);
    QCOMPARE(sender.ssdp.state().size(), 1);
    QString sessionError;
    connect(&sender.send, &SendNotifier::sessionFailed, this, [&](const QString &error) { sessionError = error; });

    Device given = listed;
    given.realIp.reset();
    given.ip = {QStringLiteral("127.0.0.9")};
    runTask(sender.send.startSession({CrossFileConverters::convertText(QStringLiteral("hi"))}, given));

    QCOMPARE(m_self->script().infoCalls, probesOfSelf);
    QCOMPARE(m_other->script().infoCalls, probesOfOther);
    const QString localToken = sender.deviceInfo.state().token;
    for (const QString &token : m_self->script().infoDeviceTokens + m_other->script().infoDeviceTokens)
      QCOMPARE(token, localToken);
    QCOMPARE(m_other->script().requests.size(), used == QStringLiteral("127.0.0.4") ? 1 : 0);
    QCOMPARE(m_self->script().requests.size(), 0);
    QCOMPARE(int(sender.send.state()->status), status);
    // A failed send request leaves the state as first published, before any address.
    QCOMPARE(sender.send.state()->realIp, status == int(SessionStatus::finished) ? used : QString());
    QCOMPARE(sessionError.isEmpty(), status == int(SessionStatus::finished));
    const QByteArray log = m_log.take();
    QVERIFY2(log.contains(logLine.toUtf8()), log.constData());
    if (probesOfOther) {
      // The registry learns the address that answered.
      QCOMPARE(sender.ssdp.state().first().realIp, std::optional<QString>(used));
      QVERIFY(log.contains("send sendRequest: info --> "));
    }
    if (status == int(SessionStatus::finishedWithErrors))
      QVERIFY(log.contains("send startSession error: "));
  }

  void answers_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("hasState");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("throws");
    QTest::newRow("declined") << int(FakeReceiver::Answer::declined) << true << int(SessionStatus::declined) << false;
    QTest::newRow("empty: nothing accepted") << int(FakeReceiver::Answer::empty) << false << 0 << false;
    QTest::newRow("400") << int(FakeReceiver::Answer::badRequest) << true << int(SessionStatus::finishedWithErrors)
                         << false;
    // Not a client error: startSession fails with it, and the session is gone.
    QTest::newRow("not JSON") << int(FakeReceiver::Answer::notJson) << false << 0 << true;
  }
  void answers() {
    QFETCH(int, answer);
    QFETCH(bool, hasState);
    QFETCH(int, status);
    QFETCH(bool, throws);
    Sender sender;
    m_receiver->script().answer = FakeReceiver::Answer(answer);
    const QString path = writeFile(m_files, QStringLiteral("a.txt"), "a");
    int finishedCalls = 0;
    bool thrown = false;
    try {
      runTask(sender.send.startSession(
          {fileItem(path)}, peer({QStringLiteral("127.0.0.1")}, m_receiver->port(), QStringLiteral("127.0.0.1")),
          [&] { ++finishedCalls; }));
    } catch (const JsonFormatError &) {
      thrown = true;
    }
    QCOMPARE(thrown, throws);
    QCOMPARE(bool(sender.send.state()), hasState);
    if (hasState)
      QCOMPARE(int(sender.send.state()->status), status);
    QVERIFY(m_receiver->script().uploads.isEmpty());
    QCOMPARE(m_receiver->script().cancels, 0);
    QCOMPARE(finishedCalls, 0);
    if (answer == int(FakeReceiver::Answer::declined))
      QVERIFY(m_log.take().contains("send sendRequest:declined"));
  }

  // An answer the session cannot use ends it: nothing waits on "Sending..."
  // for the user to cancel. A shape that is no offer's answer ends with no
  // state (the tile at rest) and fails startSession for the caller to show;
  // a body that claims JSON but is not is the client's error, which ends
  // the session as finishedWithErrors.
  void unusableAnswersEndTheSession_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("throws");
    QTest::addColumn<int>("endStatus"); // -1: no state
    const int raw = int(FakeReceiver::Answer::raw);
    const QByteArray json = "application/json";
    QTest::newRow("array") << raw << 200 << json << QByteArray("[]") << true << -1;
    QTest::newRow("array of tokens") << raw << 200 << json << QByteArray(R"(["a","b"])") << true << -1;
    QTest::newRow("string") << raw << 200 << json << QByteArray(R"("x")") << true << -1;
    QTest::newRow("number") << raw << 200 << json << QByteArray("123") << true << -1;
    QTest::newRow("null") << raw << 200 << json << QByteArray("null") << true << -1;
    QTest::newRow("true") << raw << 200 << json << QByteArray("true") << true << -1;
    QTest::newRow("empty body, JSON type") << raw << 200 << json << QByteArray() << true << -1;
    QTest::newRow("empty body, no type") << raw << 200 << QByteArray() << QByteArray() << true << -1;
    QTest::newRow("HTML page") << raw << 200 << QByteArray("text/html; charset=utf-8")
                               << QByteArray("<!DOCTYPE html><html><body>{}</body></html>") << true << -1;
    QTest::newRow("JSON object, not said so")
        << raw << 200 << QByteArray("text/plain") << QByteArray("{}") << true << -1;
    QTest::newRow("201 with an array") << raw << 201 << json << QByteArray("[]") << true << -1;
    QTest::newRow("a token that is no text")
        << int(FakeReceiver::Answer::badToken) << 200 << json << QByteArray() << true << -1;
    QTest::newRow("invalid JSON") << raw << 200 << json << QByteArray("{\"a\":") << false
                                  << int(SessionStatus::finishedWithErrors);
    QTest::newRow("invalid UTF-8 in JSON")
        << raw << 200 << json << QByteArray("{\"a\":\"\xff\"}") << false << int(SessionStatus::finishedWithErrors);
  }
  void unusableAnswersEndTheSession() {
    QFETCH(int, answer);
    QFETCH(int, httpStatus);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(bool, throws);
    QFETCH(int, endStatus);
    Sender sender;
    FakeReceiver::Script &script = m_receiver->script();
    script.answer = FakeReceiver::Answer(answer);
    script.rawStatus = httpStatus;
    script.rawContentType = contentType;
    script.rawBody = body;
    int finishedCalls = 0;
    bool thrown = false;
    try {
      runTask(
          sender.send.startSession({CrossFileConverters::convertText(QStringLiteral("hi")),
                                    fileItem(writeFile(m_files, QStringLiteral("u.txt"), "u"))},
                                   peer({QStringLiteral("127.0.0.1")}, m_receiver->port(), QStringLiteral("127.0.0.1")),
                                   [&] { ++finishedCalls; }));
    } catch (const std::exception &) {
      thrown = true;
    }
    QCOMPARE(thrown, throws);
    QCOMPARE(script.requests.size(), 1);
    // The session went through waiting and is over; nothing was uploaded.
    QVERIFY(!sender.published.isEmpty());
    QVERIFY(sender.published.first());
    QCOMPARE(sender.published.first()->status, SessionStatus::waiting);
    QCOMPARE(bool(sender.send.state()), endStatus >= 0);
    if (endStatus >= 0)
      QCOMPARE(int(sender.send.state()->status), endStatus);
    QVERIFY(!sender.statuses().contains(SessionStatus::sending));
    QVERIFY(script.uploads.isEmpty());
    QCOMPARE(finishedCalls, 0);
    QVERIFY(m_log.take().contains("send startSession error: "));
  }

  // A bad answer ends only its own session: a session started later whose
  // receiver answered first owns the state by then, and keeps it.
  void anUnusableAnswerLeavesAnotherSessionsState() {
    Sender sender;
    // The first session is slow to find its receiver, then gets a bad answer.
    m_other->script().infoDelayMs = 1500;
    m_other->script().answer = FakeReceiver::Answer::notJson;
    QCoro::Task<> first = sender.send.startSession({CrossFileConverters::convertText(QStringLiteral("first"))},
                                                   peer({QStringLiteral("127.0.0.4")}, m_port));
    QCOMPARE(sender.send.state()->status, SessionStatus::waiting);
    runTask(
        sender.send.startSession({CrossFileConverters::convertText(QStringLiteral("second"))},
                                 peer({QStringLiteral("127.0.0.1")}, m_receiver->port(), QStringLiteral("127.0.0.1"))));
    QVERIFY2(m_other->script().requests.isEmpty(), "the first session answered before the second ended");
    QCOMPARE(sender.send.state()->status, SessionStatus::finished);
    QVERIFY_THROWS_EXCEPTION(JsonFormatError, runTask(std::move(first)));
    QCOMPARE(m_other->script().requests.size(), 1);
    QVERIFY(sender.send.state());
    QCOMPARE(sender.send.state()->status, SessionStatus::finished);
    QCOMPARE(sender.send.state()->files.first().second.file.preview, std::optional<QString>(QStringLiteral("second")));
    m_other->script().infoDelayMs = 0;
  }

  void skippedItemIsNeverUploaded() {
    Sender sender;
    m_receiver->script().skipNames = {QStringLiteral("skip.txt")};
    const QList<CrossFile> items{fileItem(writeFile(m_files, QStringLiteral("keep.txt"), "keep")),
                                 fileItem(writeFile(m_files, QStringLiteral("skip.txt"), "skip"))};
    runTask(sender.send.startSession(
        items, peer({QStringLiteral("127.0.0.1")}, m_receiver->port(), QStringLiteral("127.0.0.1"))));
    const SendState &state = *sender.send.state();
    QCOMPARE(state.status, SessionStatus::finished);
    QCOMPARE(itemNamed(state, QStringLiteral("keep.txt")).status, FileStatus::finished);
    const SendingFile &skipped = itemNamed(state, QStringLiteral("skip.txt"));
    QCOMPARE(skipped.status, FileStatus::skipped);
    QCOMPARE(skipped.token, std::nullopt);
    QCOMPARE(m_receiver->script().uploads.size(), 1);
    QVERIFY(!m_receiver->uploadOf(QStringLiteral("skip.txt")));
    QCOMPARE(*findIn(sender.progress.state(), skipped.file.id), 0.0);
    QCOMPARE(sender.progress.state().size(), 2);
    QVERIFY(sender.progress.getTotalProgress() < 1.0);
  }

  void failedUploadsDoNotStopTheOthers() {
    Sender sender;
    m_receiver->script().failNames = {QStringLiteral("refused.txt")};
    const QString vanishing = writeFile(m_files, QStringLiteral("vanishing.txt"), "soon gone");
    const QList<CrossFile> items{fileItem(writeFile(m_files, QStringLiteral("first.txt"), "1")), fileItem(vanishing),
                                 fileItem(writeFile(m_files, QStringLiteral("refused.txt"), "3")),
                                 fileItem(writeFile(m_files, QStringLiteral("last.txt"), "4"))};
    QVERIFY(QFile::remove(vanishing));
    QStringList failedIds;
    connect(&sender.send, &SendNotifier::fileFailed, this,
            [&](const QString &id, const QString &) { failedIds.append(id); });
    int finishedCalls = 0;
    runTask(sender.send.startSession(
        items, peer({QStringLiteral("127.0.0.1")}, m_receiver->port(), QStringLiteral("127.0.0.1")),
        [&] { ++finishedCalls; }));
    const SendState &state = *sender.send.state();
    QCOMPARE(state.status, SessionStatus::finishedWithErrors);
    QVERIFY(state.endTime);
    QCOMPARE(itemNamed(state, QStringLiteral("first.txt")).status, FileStatus::finished);
    QCOMPARE(itemNamed(state, QStringLiteral("vanishing.txt")).status, FileStatus::failed);
    QCOMPARE(itemNamed(state, QStringLiteral("refused.txt")).status, FileStatus::failed);
    QCOMPARE(itemNamed(state, QStringLiteral("last.txt")).status, FileStatus::finished);
    QCOMPARE(failedIds, (QStringList{itemNamed(state, QStringLiteral("vanishing.txt")).file.id,
                                     itemNamed(state, QStringLiteral("refused.txt")).file.id}));
    QCOMPARE(finishedCalls, 1);
    // The receiver is told to cancel once every item has been tried.
    QCOMPARE(m_receiver->script().events,
             (QStringList{"send-request", "send first.txt", "send refused.txt", "send last.txt", "cancel"}));
    const QByteArray log = m_log.take();
    QVERIFY(log.contains("send _send error"));
    QVERIFY(log.contains("Files sent finished hasError: true"));
    QVERIFY(log.contains("send _cancelAPi: SendState(status: finishedWithErrors"));
    QVERIFY(log.contains("Files sent successfully. finishedWithErrors"));
  }

  // A receiver whose disk is full says so; that reason, and only that one,
  // reaches the log and the caller. Other text a peer answers is not shown.
  void receiverReasonForAFailedUpload_data() {
    QTest::addColumn<QByteArray>("answered");
    QTest::addColumn<bool>("shown");
    QTest::newRow("disk full") << QByteArray(kNoSpaceLeftMessage) << true;
    QTest::newRow("anything else") << QByteArray("\x1b[2Jformat c: now") << false;
  }
  void receiverReasonForAFailedUpload() {
    QFETCH(QByteArray, answered);
    QFETCH(bool, shown);
    Sender sender;
    m_receiver->script().failNames = {QStringLiteral("full.bin")};
    m_receiver->script().failBody = answered;
    QString reported;
    connect(&sender.send, &SendNotifier::fileFailed, this,
            [&](const QString &, const QString &error) { reported = error; });
    runTask(
        sender.send.startSession({fileItem(writeFile(m_files, QStringLiteral("full.bin"), "abc"))},
                                 peer({QStringLiteral("127.0.0.1")}, m_receiver->port(), QStringLiteral("127.0.0.1"))));
    QCOMPARE(sender.send.state()->status, SessionStatus::finishedWithErrors);
    QVERIFY2(reported.contains(QStringLiteral("status 500")), qPrintable(reported));
    QCOMPARE(reported.contains(QString::fromUtf8(answered)), shown);
    // The session's own line; the client's log of the answer is another matter.
    QCOMPARE(m_log.take().contains("status 500: " + answered), shown);
  }

  // Once the registry knows the certificate a peer's server proved its token
  // with, nothing goes to a server presenting another.
  void pinnedCertificate_data() {
    QTest::addColumn<bool>("matching");
    QTest::newRow("same certificate") << true;
    QTest::newRow("other certificate") << false;
  }
  void pinnedCertificate() {
    QFETCH(bool, matching);
    Sender sender;
    const QString address = QStringLiteral("127.0.0.1");
    const ClientResponse info = runTask(sender.probe.get(::target(ApiRoute::info, address, m_receiver->port())));
    QCOMPARE(info.certificateSha256.size(), 32);
    const QByteArray pin = matching ? info.certificateSha256 : QByteArray(32, 'x');

    const Device proven = peer({address}, m_receiver->port(), address);
    sender.ssdp.updateProvenDevice(proven, pin);
    QTRY_COMPARE(sender.ssdp.certificateFingerprint(proven.token), pin);

    runTask(sender.send.startSession({CrossFileConverters::convertText(QStringLiteral("for you only"))}, proven));
    QCOMPARE(m_receiver->script().requests.size(), matching ? 1 : 0);
    QCOMPARE(sender.send.state()->status, matching ? SessionStatus::finished : SessionStatus::finishedWithErrors);
    if (!matching)
      QVERIFY(m_log.take().contains("certificateMismatch"));
  }

  void cancelBeforeAnAddressIsChosenDoesNothing() {
    Sender sender;
    m_other->script().infoDelayMs = 300;
    auto session = sender.send.startSession({CrossFileConverters::convertText(QStringLiteral("hi"))},
                                            peer({QStringLiteral("127.0.0.4")}, m_port));
    QTRY_COMPARE_WITH_TIMEOUT(m_other->script().infoCalls, 1, kTryTimeoutMs);
    QCOMPARE(sender.send.state()->realIp, QString());
    const int published = sender.published.size();
    sender.send.cancelSend();
    QCOMPARE(sender.published.size(), published);
    QCOMPARE(sender.send.state()->status, SessionStatus::waiting);
    runTask(std::move(session));
    QCOMPARE(sender.send.state()->status, SessionStatus::finished);
    QCOMPARE(m_other->script().cancels, 0);
  }

  void cancelDuringAnUpload() {
    Sender sender;
    m_receiver->script().stallUploads = true;
    const QList<CrossFile> items{
        fileItem(writeFile(m_files, QStringLiteral("stalled.bin"), randomBytes(8 * 1024 * 1024))),
        CrossFileConverters::convertText(QStringLiteral("after"))};
    int finishedCalls = 0;
    auto session = sender.send.startSession(
        items, peer({QStringLiteral("127.0.0.1")}, m_receiver->port(), QStringLiteral("127.0.0.1")),
        [&] { ++finishedCalls; });
    QTRY_VERIFY_WITH_TIMEOUT(!m_receiver->script().uploads.isEmpty() && m_receiver->script().uploads[0].chunks > 0,
                             kTryTimeoutMs);
    sender.send.cancelSend();
    QCOMPARE(sender.send.state()->status, SessionStatus::canceledBySender);
    QCOMPARE(sender.send.state()->endTime, std::nullopt);
    runTask(std::move(session));

    const SendState &state = *sender.send.state();
    QCOMPARE(state.status, SessionStatus::canceledBySender);
    QVERIFY(state.endTime);
    for (const auto &[id, item] : state.files)
      QCOMPARE(item.status, FileStatus::failed);
    QCOMPARE(finishedCalls, 0);
    QCOMPARE(m_receiver->script().cancels, 1);
    // The next item is still tried, and refused by the cancelled receiver.
    QCOMPARE(m_receiver->script().uploads.size(), 2);
    QCOMPARE(m_receiver->script().uploads[1].status, 400);
    const FakeReceiver::Upload &stalled = m_receiver->script().uploads[0];
    QVERIFY(!stalled.complete);
    QVERIFY(m_log.take().contains("Files sent successfully. canceledBySender"));
  }

  void aSecondSessionShowsOnceItsReceiverAnswers() {
    Sender sender;
    m_receiver->script().stallUploads = true;
    auto first = sender.send.startSession(
        {fileItem(writeFile(m_files, QStringLiteral("slow.bin"), randomBytes(8 * 1024 * 1024)))},
        peer({QStringLiteral("127.0.0.1")}, m_receiver->port(), QStringLiteral("127.0.0.1")));
    QTRY_VERIFY_WITH_TIMEOUT(!m_receiver->script().uploads.isEmpty(), kTryTimeoutMs);
    const SendState running = *sender.send.state();
    QCOMPARE(running.status, SessionStatus::sending);

    Device other = peer({QStringLiteral("127.0.0.4")}, m_port, QStringLiteral("127.0.0.4"));
    other.token = QStringLiteral("other-token");
    m_other->script().infoDelayMs = 0;
    auto second = sender.send.startSession({CrossFileConverters::convertText(QStringLiteral("second"))}, other);
    // Still the first session's state until the second receiver has answered.
    QCOMPARE(*sender.send.state(), running);
    QVERIFY(m_log.take().contains("是否正在发送:true"));
    const qsizetype before = sender.published.size();
    runTask(std::move(second));
    // Then it shows as waiting, at its chosen address, and goes on as usual.
    QVERIFY(sender.published.size() > before);
    const std::optional<SendState> &shown = sender.published[before];
    QVERIFY(shown);
    QCOMPARE(shown->status, SessionStatus::waiting);
    QCOMPARE(shown->target.token, QStringLiteral("other-token"));
    QCOMPARE(shown->realIp, QStringLiteral("127.0.0.4"));
    QCOMPARE(sender.send.state()->target.token, QStringLiteral("other-token"));
    QCOMPARE(sender.send.state()->status, SessionStatus::finished);

    // Let the first one go: it ends in the shared state as well.
    m_receiver->script().stallUploads = false;
    runTask(std::move(first));
  }

  void resetClearsOnlyFinished_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("cleared");
    QTest::newRow("finished") << int(FakeReceiver::Answer::acceptAll) << int(SessionStatus::finished) << true;
    QTest::newRow("declined") << int(FakeReceiver::Answer::declined) << int(SessionStatus::declined) << false;
    QTest::newRow("finishedWithErrors") << int(FakeReceiver::Answer::badRequest)
                                        << int(SessionStatus::finishedWithErrors) << false;
  }
  void resetClearsOnlyFinished() {
    QFETCH(int, answer);
    QFETCH(int, status);
    QFETCH(bool, cleared);
    Sender sender;
    m_receiver->script().answer = FakeReceiver::Answer(answer);
    runTask(
        sender.send.startSession({CrossFileConverters::convertText(QStringLiteral("x"))},
                                 peer({QStringLiteral("127.0.0.1")}, m_receiver->port(), QStringLiteral("127.0.0.1"))));
    QCOMPARE(int(sender.send.state()->status), status);
    sender.send.resetState();
    QVERIFY(sender.send.state()); // not before the next turn
    QVERIFY(m_log.take().contains(">>>>>> reset"));
    QTest::qWait(1);
    QCOMPARE(!sender.send.state(), cleared);
  }

  void emptyListDoesNothing() {
    Sender sender;
    runTask(sender.send.startSession({}, peer({QStringLiteral("127.0.0.1")}, m_receiver->port())));
    QVERIFY(sender.published.isEmpty());
    QCOMPARE(m_receiver->script().infoCalls, 0);
    QVERIFY(m_receiver->script().requests.isEmpty());
  }

  void withFileStatusKeepsTheRest() {
    SendState state;
    SendingFile file{FileDto{QStringLiteral("id"), QStringLiteral("a"), 1, FileType::other, std::nullopt},
                     FileStatus::queue, QStringLiteral("token"), QStringLiteral("/a"), QByteArray("b")};
    state.files = {{QStringLiteral("id"), file}, {QStringLiteral("other"), file}};
    const SendState next = state.withFileStatus(QStringLiteral("id"), FileStatus::sending);
    QCOMPARE(next.files[0].second.status, FileStatus::sending);
    QCOMPARE(next.files[0].second.token, file.token);
    QCOMPARE(next.files[0].second.path, file.path);
    QCOMPARE(next.files[0].second.bytes, file.bytes);
    QCOMPARE(next.files[1].second, file);
    QCOMPARE(state.files[0].second, file); // the original stays
  }

  void isUrl_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("link");
    QTest::newRow("https") << "look: https://example.com/path?q=1" << true;
    QTest::newRow("upper case") << "HTTP://EXAMPLE.COM/X" << true;
    QTest::newRow("ftp") << "ftp://files.example.org/a.zip" << true;
    QTest::newRow("file") << "file:///tmp/a" << true;
    QTest::newRow("bare domain") << "example.com/path" << false;
    QTest::newRow("scheme only") << "https://" << false;
    QTest::newRow("other scheme") << "mailto:someone@example.com" << false;
    QTest::newRow("plain") << "hello world" << false;
  }
  void isUrl() {
    QFETCH(QString, text);
    QFETCH(bool, link);
    QCOMPARE(::isUrl(text), link);
    const CrossFile item = CrossFileConverters::convertText(text);
    QCOMPARE(item.fileType, link ? FileType::textLink : FileType::textPreview);
    QCOMPARE(item.bytes, std::optional<QByteArray>(text.toUtf8()));
    QCOMPARE(item.size, qint64(text.toUtf8().size()));
    QCOMPARE(item.path, std::nullopt);
    static const QRegularExpression name(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.txt$"));
    QVERIFY2(name.match(item.name).hasMatch(), qPrintable(item.name));
  }

  void fileConverters() {
    const QString path = writeFile(m_files, QStringLiteral("Movie.MP4"), "12345");
    QCOMPARE(CrossFileConverters::convertFile(path),
             (std::optional<CrossFile>(CrossFile{"Movie.MP4", FileType::video, 5, path, std::nullopt})));
    QCOMPARE(CrossFileConverters::convertFile(m_files.filePath(QStringLiteral("missing.txt"))), std::nullopt);
    QCOMPARE(CrossFileConverters::convertFile(m_files.path()), std::nullopt);
    QCOMPARE(CrossFileConverters::convertXFile("shown.bin", "C:\\dir.v2\\photo.JPG", 7),
             (CrossFile{"shown.bin", FileType::image, 7, QStringLiteral("C:\\dir.v2\\photo.JPG"), std::nullopt}));
    QCOMPARE(CrossFileConverters::convertPlatformFile("song.mp3", 9, "/x/y"),
             (CrossFile{"song.mp3", FileType::music, 9, QStringLiteral("/x/y"), std::nullopt}));
    QCOMPARE(CrossFileConverters::convertImageFile("abc", 42),
             (CrossFile{"42.png", FileType::image, 3, std::nullopt, QByteArray("abc")}));
  }
};

QTEST_GUILESS_MAIN(TestSendSession)
#include "tst_send_session.moc"
