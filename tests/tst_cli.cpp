// Runs `tossly` as a user would. The test runs in a network namespace of its
// own (see tests/CMakeLists.txt), so the instances it starts reach nothing
// beyond this machine's loopback.
#include "config/api_route.h"
#include "config/version.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "provider/device_identity.h"
#include "store/named_store.h"
#include "store/record_store.h"
#include "store/store_error.h"
#include "support/coro_wait.h"
#include "support/http_test_helpers.h"
#include "support/netns_guard.h"
#include "support/tossly_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslCertificateExtension>
#include <QSslKey>
#include <QSslSocket>
#include <QTest>
#include <QtEndian>

#include <atomic>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

// A mask for QFile::permissions, which also returns flags for the current user. Without it a
// comparison with owner read and write would fail on those extra bits.
constexpr auto kAllPermissionBits = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                    QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

// The order matters as well as the names: keysOf results are compared with this as a list.
const QStringList kDeviceKeys{"ip", "port", "name", "deviceType", "token", "aliveDuration", "cacheControl", "realIp"};

// A raw request over TLS, for what the client does not send (HEAD, bad bytes).
QByteArray rawRequest(int port, const QByteArray &request) {
  // Peer verification is off because the server presents a self-signed certificate, which would
  // otherwise end the handshake.
  QSslSocket socket;
  socket.setPeerVerifyMode(QSslSocket::VerifyNone);
  socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
  // An empty answer stands for a failed connection, so the caller's check of the status line
  // fails.
  if (!socket.waitForEncrypted(5000))
    return {};
  socket.write(request);
  QByteArray answer;
  // Reads until the server closes or stays silent for two seconds. A request should therefore ask
  // for "Connection: close", or its last wait lasts the full two seconds.
  while (socket.waitForReadyRead(2000))
    answer += socket.readAll();
  return answer + socket.readAll();
}

// Every file below `folder` by relative path, with its bytes.
QMap<QString, QByteArray> filesIn(const QString &folder) {
  // Sorted by path, so two snapshots compare equal whatever order the folder is read in. Hidden
  // files are included, so a dot file left behind shows up as a change.
  QMap<QString, QByteArray> files;
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    // A file that cannot be opened is left out of the result rather than listed as empty.
    if (file.open(QIODevice::ReadOnly))
      files.insert(QDir(folder).relativeFilePath(path), file.readAll());
  }
  return files;
}

// A received record with one text file and a start ten before its end. record("a", 100) has the id
// "a", runs from 90 to 100 and holds the file "a-f". The end time decides its place in the
// history.
ReceiveRecordDto record(const QString &id, qint64 endTime) {
  ReceiveFileDto text;
  text.id = id + QStringLiteral("-f");
  text.fileName = id + QStringLiteral(".txt");
  text.fileType = FileType::textPreview;
  text.preview = QStringLiteral("text of ") + id;
  text.size = 5;
  text.time = endTime;
  return ReceiveRecordDto{id, InfoDto{"phone", "t1", DeviceType::android}, {{text.id, text}}, endTime - 10, endTime};
}

// The data file of a history holding `records`, as the program writes it.
QByteArray historyBytes(const QList<ReceiveRecordDto> &records) {
  // The bytes come from the real store code in a throwaway folder, so the tests follow the file
  // format without spelling it out. The callers count on a shorter history being the beginning of
  // a longer one with the same first records.
  QTemporaryDir dir;
  {
    RecordStore store(dir.path());
    // The codecs must be known before a record can be turned into bytes.
    store.registerDefaultCodecs();
    NamedStore *named = runTask(store.open(QStringLiteral("receiveRecord")));
    QList<StoreValue> values;
    for (const ReceiveRecordDto &entry : records)
      values.append(StoreValue::of(entry));
    runTask(named->append(values));
    // Closed before the file is read below, so the bytes are those of a finished store.
    runTask(named->close());
  }
  // The store is opened as receiveRecord, but its file name is in lower case.
  QFile file(dir.path() + QStringLiteral("/receiverecord.store"));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ids in the order printed, so callers can check the sorting too. Text that is not JSON makes
// parse throw, which fails the test.
QStringList recordIds(const QByteArray &json) {
  QStringList ids;
  for (const auto &entry : ordered_json::parse(json.toStdString()))
    ids.append(QString::fromStdString(entry["id"].get<std::string>()));
  return ids;
}

// Waits until the process's output holds `text`, keeping what was read in `seen`.
bool waitForOutput(QProcess &process, QByteArray &seen, const QByteArray &text, int timeoutMs = 10000) {
  // One deadline covers the whole wait, however many pieces the output comes in. `seen` keeps
  // growing across calls, so a text that arrived during an earlier wait is found at once.
  QDeadlineTimer deadline(timeoutMs);
  while (true) {
    // An event loop run elsewhere may already have buffered some output.
    seen += process.readAllStandardOutput();
    if (seen.contains(text))
      return true;
    // Tested after the read and the search, so output that arrived together with the exit or at
    // the last moment still counts.
    if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
      return false;
    // Waits for at most the time that is left, but at least one millisecond, so the call gets a
    // chance to take in output even when the deadline runs out between the two lines.
    process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
  }
}

} // namespace

// Each test makes its own TosslyProcess, starts instances through it and reads their output, exit
// codes and files; the HTTP client is shared. The tests that serve expect port 12100, so an
// instance has to be gone before the next test starts. That is why they end with interrupt, which
// also checks for a clean exit code.
class TestCli : public QObject {
  Q_OBJECT
  HttpClient m_client{ClientConfig::probe()};

private Q_SLOTS:
  void initTestCase() {
    // A skip in initTestCase skips the whole class, so without a binary no test reports a failure.
    if (TosslyProcess::binary().isEmpty())
      QSKIP("TOSSLY_BIN is not set");
    // The tests use fixed ports and look for peers. Outside a namespace of its own, a Tossly
    // already running on the machine or its network could answer in place of the test's instance.
    if (!inOwnNetworkNamespace())
      QSKIP("starts instances only inside a network namespace of its own");
  }

  // Exit code 2 marks a command line that is wrong in itself, 1 a well-formed command that could
  // not do its work, and 0 success. The last column is used for success alone; the other rows
  // leave it empty and are checked for a message on stderr.
  void usage_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stdoutHas");
    QTest::newRow("no command") << QStringList{} << 2 << "";
    QTest::newRow("unknown command") << QStringList{"bogus"} << 2 << "";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Commands:";
    QTest::newRow("serve help") << QStringList{"serve", "--help"} << 0 << "--json";
    QTest::newRow("info help") << QStringList{"info", "--help"} << 0 << "--port";
    QTest::newRow("serve unknown option") << QStringList{"serve", "--bogus"} << 2 << "";
    QTest::newRow("serve extra argument") << QStringList{"serve", "now"} << 2 << "";
    QTest::newRow("info without host") << QStringList{"info"} << 2 << "";
    QTest::newRow("info bad port") << QStringList{"info", "127.0.0.1", "--port", "x"} << 2 << "";
    // 70000 is a number but lies above 65535, the highest port, so it must be refused like a word.
    QTest::newRow("info port out of range") << QStringList{"info", "127.0.0.1", "--port", "70000"} << 2 << "";
    QTest::newRow("history extra argument") << QStringList{"history", "all"} << 2 << "";
    QTest::newRow("peers bad wait") << QStringList{"peers", "--wait", "soon"} << 2 << "";
    QTest::newRow("history help") << QStringList{"history", "--help"} << 0 << "--json";
    QTest::newRow("version") << QStringList{"--version"} << 0 << "tossly " TOSSLY_PRODUCT_VERSION "\n";
    QTest::newRow("version with argument") << QStringList{"--version", "now"} << 2 << "";
    QTest::newRow("serve unknown setting") << QStringList{"serve", "--accept", "friends"} << 2 << "";
    QTest::newRow("trust help") << QStringList{"trust", "--help"} << 0 << "--remove";
    QTest::newRow("trust without host") << QStringList{"trust"} << 2 << "";
    QTest::newRow("trust URL") << QStringList{"trust", "https://127.0.0.1:12100"} << 2 << "";
    QTest::newRow("trust two hosts") << QStringList{"trust", "127.0.0.1", "127.0.0.2"} << 2 << "";
    QTest::newRow("trust list and host") << QStringList{"trust", "--list", "127.0.0.1"} << 2 << "";
    QTest::newRow("trust list and remove") << QStringList{"trust", "--list", "--remove", "t"} << 2 << "";
    QTest::newRow("trust list, none") << QStringList{"trust", "--list"} << 0 << "No known devices.";
    QTest::newRow("trust list as JSON, none") << QStringList{"trust", "--list", "--json"} << 0 << "[]";
    // The command line is in order, but no known device has this token, hence 1 and not 2.
    QTest::newRow("trust remove unknown") << QStringList{"trust", "--remove", "no-such-token"} << 1 << "";
    // Nothing listens on port 1 in the test's namespace, so the connection fails at once.
    QTest::newRow("trust nothing there") << QStringList{"trust", "127.0.0.1:1"} << 1 << "";
    QTest::newRow("peers help") << QStringList{"peers", "--help"} << 0 << "--forget";
    QTest::newRow("peers add URL") << QStringList{"peers", "--add", "https://127.0.0.1"} << 2 << "";
    QTest::newRow("peers add path") << QStringList{"peers", "--add", "127.0.0.1/api"} << 2 << "";
    QTest::newRow("peers add and forget") << QStringList{"peers", "--add", "h", "--forget", "h"} << 2 << "";
    // Port 0 cannot be connected to, so it counts as a usage error although it is a number.
    QTest::newRow("peers forget bad port") << QStringList{"peers", "--forget", "h:0"} << 2 << "";
    QTest::newRow("peers add nothing there") << QStringList{"peers", "--add", "127.0.0.1:1"} << 1 << "";
    QTest::newRow("peers forget unknown") << QStringList{"peers", "--forget", "127.0.0.9"} << 1 << "";
  }
  void usage() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, stdoutHas);
    TosslyProcess tossly;
    const auto result = tossly.run(arguments);
    QCOMPARE(result.exitCode, exitCode);
    // On success the text must be on stdout. On failure stderr must begin with the program's name,
    // so that a user can tell in a pipeline who is complaining.
    if (exitCode == 0)
      QVERIFY2(QString::fromUtf8(result.out).contains(stdoutHas), result.out.constData());
    else
      QVERIFY2(result.err.startsWith("tossly: "), result.err.constData());
  }

  // One server is kept running through the whole test. It is asked over HTTP, then introduced to a
  // peer, then joined by a second instance and read by the info command. The order matters: the
  // peers event must follow the first accepted introduction, and the refused ones before it must
  // leave no trace in the list.
  void serveAnswersRoutes() {
    TosslyProcess tossly;
    tossly.start({QStringLiteral("serve"), QStringLiteral("--json")});
    const auto started = tossly.nextEvent("started");
    QVERIFY(started);
    // The device record from the started event is the reference for the rest: its token, and the
    // answer expected from the device route.
    const ordered_json local = (*started)["device"];
    QCOMPARE(keysOf(local), kDeviceKeys);
    QCOMPARE(local["port"].get<int>(), 12100);
    const QString token = QString::fromStdString(local["token"].get<std::string>());
    const QString host = QStringLiteral("127.0.0.1");

    const ClientResponse ping = call(m_client, false, target(ApiRoute::ping, host, 12100));
    QCOMPARE(ping.status, 200);
    QVERIFY(ping.body.isEmpty());
    // HEAD must give the status and headers of GET without a body, so the answer ends with the
    // blank line that closes the headers.
    const QByteArray head =
        rawRequest(12100, "HEAD /api/zephyn/v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QVERIFY2(head.startsWith("HTTP/1.1 200"), head.constData());
    QVERIFY(head.endsWith("\r\n\r\n"));

    const ClientResponse info = call(m_client, false, target(ApiRoute::info, host, 12100));
    QCOMPARE(info.status, 200);
    QVERIFY(info.json);
    QCOMPARE(keysOf(*info.json), (QStringList{"name", "token", "deviceType", "relativePaths"}));
    QCOMPARE(QString::fromStdString((*info.json)["token"].get<std::string>()), token);

    // A caller that gives the server's own token is the server itself, and is turned away with 400
    // instead of getting the info.
    const ClientResponse own = call(
        m_client, false, target(ApiRoute::info, host, 12100, QList<QPair<QString, QString>>{{"deviceToken", token}}));
    QCOMPARE(own.status, 400);
    QCOMPARE(own.body, QByteArray("Bad Request"));
    QVERIFY(own.header("content-type").startsWith("text/plain"));

    // Both paths exist, but for the other method: ping is a GET and sendRequest a POST. The wrong
    // method is answered like an unknown path, with 404.
    for (const auto &[post, route] : {std::pair{true, ApiRoute::ping}, std::pair{false, ApiRoute::sendRequest}}) {
      const ClientResponse missing = call(m_client, post, target(route, host, 12100));
      QCOMPARE(missing.status, 404);
      QCOMPARE(missing.body, QByteArray("Route not found"));
    }

    // Valid JSON but an array, so the body passes the parser and must be refused for its shape.
    HttpRequestOptions notObject;
    notObject.bytes = "[1,2]";
    const ClientResponse bad = call(m_client, true, target(ApiRoute::device, host, 12100), notObject);
    QCOMPARE(bad.status, 400);
    QCOMPARE(bad.body, QByteArray("Bad Request"));

    // The server's own record sent back to it is refused as well, so an instance does not become
    // its own peer.
    HttpRequestOptions self;
    self.json = local;
    QCOMPARE(call(m_client, true, target(ApiRoute::device, host, 12100), self).status, 400);

    ordered_json peer = local;
    peer["token"] = "peer-token";
    peer["name"] = "peer";
    peer["ip"] = {"10.0.0.7"};
    peer["realIp"] = "9.9.9.9";
    HttpRequestOptions introduce;
    introduce.json = peer;
    const ClientResponse answer = call(m_client, true, target(ApiRoute::device, host, 12100), introduce);
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.json);
    // The answer to an introduction is the server's own record, member for member as in the
    // started event.
    QVERIFY(*answer.json == local);

    const auto peers = tossly.nextEvent("peers");
    QVERIFY2(peers, tossly.process().readAllStandardError().constData());
    const ordered_json devices = (*peers)["devices"];
    // Exactly one peer: neither the array nor the server's own record got into the list.
    QCOMPARE(int(devices.size()), 1);
    QVERIFY(devices[0]["token"] == "peer-token");
    QVERIFY(devices[0]["realIp"] == "127.0.0.1");
    QVERIFY(devices[0]["cacheControl"] == 15);

    // A second instance takes the next port.
    TosslyProcess second;
    second.start({QStringLiteral("serve"), QStringLiteral("--json")});
    const auto secondStarted = second.nextEvent("started");
    QVERIFY(secondStarted);
    QCOMPARE((*secondStarted)["device"]["port"].get<int>(), 12101);
    QCOMPARE(second.interrupt(), 0);

    // The info command reads the same answer; a port with nothing fails.
    const auto printed = tossly.run({QStringLiteral("info"), host});
    QCOMPARE(printed.exitCode, 0);
    QVERIFY(ordered_json::parse(printed.out.toStdString()) == *info.json);
    // The two instances used 12100 and 12101, so nothing listens on 12109.
    const auto nobody = tossly.run({QStringLiteral("info"), host, QStringLiteral("--port"), QStringLiteral("12109")});
    QCOMPARE(nobody.exitCode, 1);
    // One line of explanation, without a second message from a lower layer.
    QCOMPARE(nobody.err.count('\n'), 1);

    QCOMPARE(tossly.interrupt(), 0);
  }

  void servedCertificate() {
    TosslyProcess tossly;
    tossly.start({QStringLiteral("serve"), QStringLiteral("--json")});
    QVERIFY(tossly.nextEvent("started"));
    // Verification is off because the certificate is self-signed; the test looks at the
    // certificate itself instead.
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), 12100);
    QVERIFY(socket.waitForEncrypted(5000));
    const QSslCertificate cert = socket.peerCertificate();
    QCOMPARE(cert.version(), QByteArray("3"));
    // Qt gives the serial number as hex bytes, so the number 1 reads "01".
    QCOMPARE(cert.serialNumber(), QByteArray("01"));
    QCOMPARE(cert.subjectInfo(QSslCertificate::CommonName), QStringList{"User"});
    QCOMPARE(cert.issuerInfo(QSslCertificate::CommonName), QStringList{"User"});
    // Kept across starts, so it must not lapse: known devices are bound to it.
    QCOMPARE(cert.effectiveDate().secsTo(cert.expiryDate()), DeviceIdentity::kStoredCertificateValiditySeconds);
    // Version 3 allows extensions, but this certificate must carry none.
    QVERIFY(cert.extensions().isEmpty());
    QCOMPARE(cert.publicKey().algorithm(), QSsl::Rsa);
    QCOMPARE(cert.publicKey().length(), 2048);
    QVERIFY(cert.isSelfSigned());
    QCOMPARE(tossly.interrupt(), 0);

    // The next start serves the same certificate, from a file only its user can read.
    const QString keyFile = tossly.home() + QStringLiteral("/.config/tossly/identity.pem");
    // Owner read and write and nothing else, that is mode 0600. The mask removes the flags Qt adds
    // for the current user.
    QCOMPARE(QFile::permissions(keyFile) & kAllPermissionBits, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Started again through the same TosslyProcess, so the second run finds the identity file the
    // first one wrote in its home.
    tossly.start({QStringLiteral("serve"), QStringLiteral("--json")});
    QVERIFY(tossly.nextEvent("started"));
    QSslSocket again;
    again.setPeerVerifyMode(QSslSocket::VerifyNone);
    again.connectToHostEncrypted(QStringLiteral("127.0.0.1"), 12100);
    QVERIFY(again.waitForEncrypted(5000));
    QCOMPARE(again.peerCertificate(), cert);
    QCOMPARE(tossly.interrupt(), 0);
  }

  void history() {
    TosslyProcess tossly;
    const QString documents = tossly.home() + QStringLiteral("/Documents");
    // Before anything was received there is no store. That is an empty history and a success, not
    // an error.
    const auto empty = tossly.run({QStringLiteral("history"), QStringLiteral("--json")});
    QCOMPARE(empty.exitCode, 0);
    QCOMPARE(empty.out.trimmed(), QByteArray("[]"));

    ReceiveFileDto text;
    text.id = QStringLiteral("f1");
    text.fileName = QStringLiteral("note.txt");
    text.fileType = FileType::textPreview;
    text.preview = QStringLiteral("hello");
    text.size = 5;
    text.time = 2000;
    // Starts as a copy of the text and changes what an image has otherwise: a path and no preview.
    // The missing preview must come out as null, not as a missing key.
    ReceiveFileDto photo = text;
    photo.id = QStringLiteral("f2");
    photo.fileName = QStringLiteral("a.png");
    photo.fileType = FileType::image;
    photo.preview.reset();
    photo.path = QStringLiteral("/d/a.png");
    photo.playAnim = true;
    // The two times disagree on purpose. r1 runs from 100 to 200 and r2 from 50 to 300, so sorting
    // by start would put r1 first, while sorting by end puts r2 first.
    ReceiveRecordDto older{QStringLiteral("r1"), InfoDto{"phone", "t1", DeviceType::android}, {{"f1", text}}, 100, 200};
    ReceiveRecordDto newer{QStringLiteral("r2"), InfoDto{"mac", "t2", DeviceType::macOS}, {{"f2", photo}}, 50, 300};
    {
      // Opened in the Documents folder of the command's own home, which is where it looks for the
      // history.
      RecordStore store(documents);
      store.registerDefaultCodecs();
      NamedStore *named = runTask(store.open(QStringLiteral("receiveRecord")));
      runTask(named->append({StoreValue::of(older), StoreValue::of(newer)}));

      // While this process holds the store, as a running instance does, the
      // command reads it all the same.
      const auto held = tossly.run({QStringLiteral("history"), QStringLiteral("--json")});
      QCOMPARE(held.exitCode, 0);
      QVERIFY2(held.err.isEmpty(), held.err.constData());
      QCOMPARE(recordIds(held.out), (QStringList{"r2", "r1"}));
      // The handle is closed before the store goes out of scope, so the runs below read a store
      // nobody holds.
      runTask(named->close());
    }

    const auto listed = tossly.run({QStringLiteral("history"), QStringLiteral("--json")});
    QCOMPARE(listed.exitCode, 0);
    const ordered_json records = ordered_json::parse(listed.out.toStdString());
    QCOMPARE(int(records.size()), 2);
    QVERIFY(records[0]["id"] == "r2"); // newest end first
    QCOMPARE(keysOf(records[0]), (QStringList{"id", "sender", "files", "startTime", "endTime"}));
    QVERIFY(records[0]["sender"] == (InfoDto{"mac", "t2", DeviceType::macOS}).toJson());
    const ordered_json entry = records[0]["files"]["f2"];
    // All members are written, with null for those that have no value, so a script can rely on the
    // keys being there.
    QCOMPARE(keysOf(entry), (QStringList{"id", "fileName", "path", "status", "size", "fileType", "preview", "token",
                                         "time", "playAnim"}));
    QVERIFY(entry["fileType"] == "image" && entry["status"] == "finished" && entry["preview"].is_null());
    QVERIFY(records[1]["files"]["f1"]["preview"] == "hello");

    const auto text_ = tossly.run({QStringLiteral("history")});
    QCOMPARE(text_.exitCode, 0);
    // The plain listing keeps the same order as the JSON: the image from r2 stands before the note
    // from r1.
    QVERIFY(text_.out.indexOf("a.png") < text_.out.indexOf("note.txt"));
    QVERIFY(text_.out.contains("text: hello"));

    // A store that cannot be decoded is reported and shows as empty.
    QFile data(documents + QStringLiteral("/receiverecord.store"));
    QVERIFY(data.open(QIODevice::ReadWrite));
    QByteArray bytes = data.readAll();
    // readAll left the position at the end. Back at the start, the write replaces the old bytes;
    // the length is unchanged, so nothing has to be cut off.
    data.seek(0);
    // The first frame's value gets a type byte without a codec, under a valid checksum.
    const quint32 length = qFromLittleEndian<quint32>(bytes.constData());
    // The length read above counts the whole frame, including the four checksum bytes at its end.
    // The type byte is changed before the checksum is computed, so the frame passes that test and
    // fails at decoding.
    bytes[9] = char(0x7f);
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(bytes.constData()), length - 4));
    qToLittleEndian<quint32>(crc, bytes.data() + length - 4);
    data.write(bytes);
    data.close();
    const auto damaged = tossly.run({QStringLiteral("history"), QStringLiteral("--json")});
    // Damage is no reason to fail: the output stays valid JSON for a script, and the explanation
    // goes to stderr.
    QCOMPARE(damaged.exitCode, 0);
    QCOMPARE(damaged.out.trimmed(), QByteArray("[]"));
    QVERIFY(!damaged.err.isEmpty());
  }

  // The command reads the store as it finds it and changes nothing: no
  // lock file, no cut tail, no finished compaction; the whole frames are the
  // history.
  void historyReadsWithoutChanging_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("compaction");
    QTest::addColumn<QStringList>("expectedIds");
    // Both begin with the same two records, so the bytes of `three` after two.size() are the third
    // frame. The cut below is built on that.
    const QByteArray two = historyBytes({record("a", 100), record("b", 200)});
    const QByteArray three = historyBytes({record("a", 100), record("b", 200), record("c", 300)});
    // Empty bytes mean that the file is not created, so here the folder has nothing in it.
    QTest::newRow("no store") << QByteArray() << QByteArray() << QStringList{};
    QTest::newRow("whole") << three << QByteArray() << QStringList{"c", "b", "a"};
    // Cuts in the middle of the third frame. With sizes of 200 and 300 bytes, 250 are kept: two
    // whole frames and half of the last, which must be passed over in silence.
    QTest::newRow("last frame half written")
        << three.left(two.size() + (three.size() - two.size()) / 2) << QByteArray() << QStringList{"b", "a"};
    // The data file is gone and the compacted one is complete, so the history has to be read from
    // the latter, without renaming it.
    QTest::newRow("interrupted compaction, data file gone") << QByteArray() << two << QStringList{"b", "a"};
    // The compaction file breaks off after 20 bytes while the data file is whole, so the data file
    // counts and all three records are shown.
    QTest::newRow("unfinished compaction beside the data") << three << two.left(20) << QStringList{"c", "b", "a"};
  }
  void historyReadsWithoutChanging() {
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, compaction);
    QFETCH(QStringList, expectedIds);
    TosslyProcess tossly;
    const QString documents = tossly.home() + QStringLiteral("/Documents");
    QVERIFY(QDir().mkpath(documents));
    for (const auto &[name, bytes] :
         {std::pair{"receiverecord.store", data}, std::pair{"receiverecord.storec", compaction}}) {
      // An empty value stands for a file that is absent, which is not the same case as a file of
      // zero bytes.
      if (bytes.isEmpty())
        continue;
      QFile file(documents + QLatin1Char('/') + QLatin1String(name));
      QVERIFY(file.open(QIODevice::WriteOnly));
      // The file is closed at the end of each round, so its bytes are on disk before the snapshot
      // is taken.
      file.write(bytes);
    }
    const QMap<QString, QByteArray> before = filesIn(documents);

    const auto listed = tossly.run({QStringLiteral("history"), QStringLiteral("--json")});
    QCOMPARE(listed.exitCode, 0);
    // A torn tail or a leftover compaction is a normal state to find, so nothing may be said about
    // it on stderr.
    QVERIFY2(listed.err.isEmpty(), listed.err.constData());
    QCOMPARE(recordIds(listed.out), expectedIds);
    // Names and bytes are both compared, so a new lock file, a shortened tail and a renamed file
    // would each fail here.
    QCOMPARE(filesIn(documents), before);
  }

  // Another instance rewriting the store while it is read: every read ends
  // well, with the history before or after the write.
  void historyDuringWrites() {
    TosslyProcess tossly;
    const QString documents = tossly.home() + QStringLiteral("/Documents");
    QVERIFY(QDir().mkpath(documents));
    const QByteArray two = historyBytes({record("a", 100), record("b", 200)});
    const QByteArray three = historyBytes({record("a", 100), record("b", 200), record("c", 300)});
    // The POSIX call takes the file name as bytes in the system's encoding, not as a QString.
    const QByteArray path = QFile::encodeName(documents + QStringLiteral("/receiverecord.store"));
    // A plain descriptor has no buffer, so each write reaches the file as a step of its own.
    // O_CLOEXEC keeps the started commands from inheriting it.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QVERIFY(fd != -1);
    QVERIFY(::write(fd, three.constData(), size_t(three.size())) == three.size());

    // The last frame is cut off and written again in two halves, over and over.
    std::atomic<bool> stop{false};
    std::thread writer;
    // A failed check returns from the test early, and destroying a std::thread that is still
    // joinable ends the program. The guard is declared after the flag and the thread, so it runs
    // before they are destroyed. It joins before closing, so the writer does not use a closed
    // descriptor. The thread may not have started yet, hence the joinable test.
    const auto joinWriter = qScopeGuard([&] {
      stop = true;
      if (writer.joinable())
        writer.join();
      ::close(fd);
    });
    writer = std::thread([&] {
      // With sizes of 200 and 300 bytes, half is 250. The file is cut to 200, then bytes 200 to
      // 249 are written, then 250 to 299.
      const qsizetype half = two.size() + (three.size() - two.size()) / 2;
      while (!stop) {
        if (::ftruncate(fd, two.size()) != 0)
          break;
        // pwrite names its position, so the writes do not depend on the descriptor's offset, which
        // ftruncate leaves where it was.
        if (::pwrite(fd, three.constData() + two.size(), size_t(half - two.size()), two.size()) < 0)
          break;
        ::usleep(300);
        if (::pwrite(fd, three.constData() + half, size_t(three.size() - half), half) < 0)
          break;
        ::usleep(300);
      }
    });
    // Each run meets the writer at an arbitrary moment; several runs make it likelier that one
    // falls between two steps.
    for (int run = 0; run < 5; ++run) {
      const auto listed = tossly.run({QStringLiteral("history"), QStringLiteral("--json")});
      QCOMPARE(listed.exitCode, 0);
      QVERIFY2(listed.err.isEmpty(), listed.err.constData());
      const QStringList ids = recordIds(listed.out);
      // Either the third record is there in full or it is not there at all. The first two are not
      // touched by the writer and must appear each time.
      QVERIFY2(ids == (QStringList{"c", "b", "a"}) || ids == (QStringList{"b", "a"}), qPrintable(ids.join(',')));
    }
  }

  // Without the words of a debugging dump: the peer list only when it reads
  // differently, in the words of `tossly peers`.
  void servePrintsPeersWhenTheyChange() {
    TosslyProcess tossly;
    tossly.start({QStringLiteral("serve")});
    QProcess &process = tossly.process();
    QByteArray out;
    // The line is printed once the server is up, so the requests below do not come too early.
    QVERIFY2(waitForOutput(process, out, "Press Ctrl+C to stop."), out.constData());

    // The introductions differ in name and token alone, so a second call with the same pair is a
    // repetition and one with a new token is a new peer. Returns the HTTP status.
    const auto post = [this](const QString &token, const QString &name) {
      ordered_json peer{{"ip", {"10.0.0.7"}},
                        {"port", 12100},
                        {"name", name.toStdString()},
                        {"deviceType", "windows"},
                        {"token", token.toStdString()},
                        {"aliveDuration", 15},
                        {"cacheControl", 15}};
      HttpRequestOptions options;
      options.json = peer;
      return call(m_client, true, target(ApiRoute::device, QStringLiteral("127.0.0.1"), 12100), options).status;
    };
    QCOMPARE(post(QStringLiteral("token-one"), QStringLiteral("one")), 200);
    const QByteArray one = "one (windows) addresses 10.0.0.7, confirmed 127.0.0.1, port 12100, token token-one";
    QVERIFY2(waitForOutput(process, out, one), out.constData());
    QCOMPARE(post(QStringLiteral("token-one"), QStringLiteral("one")), 200); // the same list again
    QCOMPARE(post(QStringLiteral("token-two"), QStringLiteral("two")), 200);
    QVERIFY2(waitForOutput(process, out, "token token-two"), out.constData());
    QCOMPARE(tossly.interrupt(), 0);
    // Takes in what was printed between the last wait and the exit, so a late extra list is
    // checked as well.
    out += process.readAllStandardOutput();

    // Each printed list differs from the one before it; the last has both.
    QList<QByteArrayList> lists;
    // A line "Peers:" opens a new list and the indented lines after it belong to it, without their
    // two spaces. Other lines, such as the start message, are passed over.
    for (const QByteArray &line : out.split('\n')) {
      if (line == "Peers:")
        lists.append(QByteArrayList{});
      else if (line.startsWith("  ") && !lists.isEmpty())
        lists.last().append(line.mid(2));
    }
    // At least the list with one peer and the list with both. Fewer would leave the comparison of
    // neighbours with nothing to check.
    QVERIFY2(lists.size() >= 2, out.constData());
    for (qsizetype i = 1; i < lists.size(); ++i)
      QVERIFY2(lists[i] != lists[i - 1], out.constData());
    // Exactly two: the repeated introduction of token-one must not have added a second entry.
    QVERIFY2(lists.last().contains(one) && lists.last().size() == 2, out.constData());
    // These are the openings of a debug dump of the types, which must not reach the user's
    // terminal.
    QVERIFY2(!out.contains("NetworkInfo("), out.constData());
    QVERIFY2(!out.contains("Device("), out.constData());
  }

  // A device added by its address is remembered in the preferences: the
  // next `tossly peers` asks it and lists it as added so, until it is forgotten.
  void peersRemembersADeviceByAddress() {
    // The peer serves and stays up for the whole test, while the commands run through a second
    // TosslyProcess whose preferences remember the address.
    TosslyProcess peer;
    peer.start({QStringLiteral("serve")});
    QByteArray out;
    QVERIFY2(waitForOutput(peer.process(), out, "Press Ctrl+C to stop."), out.constData());

    TosslyProcess tossly;
    const auto missing = tossly.run({QStringLiteral("peers"), QStringLiteral("--add"), QStringLiteral("127.0.0.1:1")});
    QCOMPARE(missing.exitCode, 1);
    QVERIFY2(missing.err.contains("No Tossly device found at 127.0.0.1:1"), missing.err.constData());

    // No port: the server's ports are asked in turn.
    const auto added = tossly.run({QStringLiteral("peers"), QStringLiteral("--add"), QStringLiteral("127.0.0.1")});
    QVERIFY2(added.exitCode == 0, added.err.constData());
    QVERIFY2(added.out.contains("at 127.0.0.1:12100"), added.out.constData());

    const auto listed =
        tossly.run({QStringLiteral("peers"), QStringLiteral("--json"), QStringLiteral("--wait"), QStringLiteral("1")});
    QVERIFY2(listed.exitCode == 0, listed.err.constData());
    // With exceptions off, bad output gives a discarded value instead of a throw, so the check
    // below fails and shows the output.
    const ordered_json peers = ordered_json::parse(listed.out.toStdString(), nullptr, false);
    QVERIFY2(peers.is_array(), listed.out.constData());
    // A peer without this member yields the empty default and is passed over, so finding one
    // proves that the address was remembered.
    const auto byAddress = std::find_if(peers.begin(), peers.end(), [](const ordered_json &device) {
      return device.value("addedByAddress", "") == "127.0.0.1";
    });
    QVERIFY2(byAddress != peers.end(), listed.out.constData());
    // The members every peer has, unchanged.
    for (const QString &key : kDeviceKeys)
      QVERIFY2(byAddress->contains(key.toStdString()), qPrintable(key));
    QCOMPARE((*byAddress)["port"].get<int>(), 12100);

    const auto forgotten =
        tossly.run({QStringLiteral("peers"), QStringLiteral("--forget"), QStringLiteral("127.0.0.1")});
    QVERIFY2(forgotten.exitCode == 0, forgotten.err.constData());
    // Forgetting it a second time fails, which shows that the first call did remove it from the
    // stored preferences.
    QCOMPARE(tossly.run({QStringLiteral("peers"), QStringLiteral("--forget"), QStringLiteral("127.0.0.1")}).exitCode,
             1);
    // The peer is still running, so the missing words come from the forgotten address and not from
    // a server that has gone.
    const auto after = tossly.run({QStringLiteral("peers"), QStringLiteral("--wait"), QStringLiteral("0")});
    QVERIFY2(!after.out.contains("added by address"), after.out.constData());
    QCOMPARE(peer.interrupt(), 0);
  }

  // However low the soft limit it was started with, the program runs with
  // its hard limit.
  void raisesTheDescriptorLimit() {
    rlimit original{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // The test needs room between the lowered soft limit of 256 and the hard limit; with none,
    // raising could not be observed.
    if (original.rlim_max <= 256)
      QSKIP("the hard limit leaves nothing to raise");
    // A child process inherits the limits of its parent, so the test lowers its own. The hard
    // limit stays as it is, because a process without privileges cannot raise it again.
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    TosslyProcess tossly;
    tossly.start({QStringLiteral("serve"), QStringLiteral("--json")});
    // Put back right after the start and before the checks, so a failed one does not leave the
    // later tests with 256 descriptors. The child keeps what it inherited.
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &original), 0);
    QVERIFY(tossly.nextEvent("started"));

    QFile limits(QStringLiteral("/proc/%1/limits").arg(tossly.process().processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    // The line of /proc/<pid>/limits gives the soft limit first and the hard limit second. Both
    // are captured as text, since either may read "unlimited".
    static const QRegularExpression openFiles(QStringLiteral(R"(^Max open files\s+(\S+)\s+(\S+))"),
                                              QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = openFiles.match(QString::fromLatin1(limits.readAll()));
    QVERIFY(match.hasMatch());
    // A line with 256 and 4096 would mean the soft limit was left alone; after raising, both
    // columns read the same.
    QCOMPARE(match.captured(1), match.captured(2));
    QCOMPARE(tossly.interrupt(), 0);
  }

  void logAppendsAcrossStarts() {
    TosslyProcess tossly;
    // Both runs use the same TosslyProcess and so the same temp folder. The second must find the
    // port free again, since the pattern below expects 12100 twice.
    for (int run = 0; run < 2; ++run) {
      tossly.start({QStringLiteral("serve"), QStringLiteral("--json")});
      QVERIFY(tossly.nextEvent("started"));
      QCOMPARE(tossly.interrupt(), 0);
    }
    QFile log(tossly.temp() + QStringLiteral("/log/log.txt"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // A time with three or six digits of fraction, then the message, as a whole line. Multiline
    // mode lets ^ and $ match at each line rather than at the ends of the file.
    static const QRegularExpression started(
        QStringLiteral(R"(^\d\d:\d\d:\d\d\.\d{3}(\d{3})? zephyn_client - Server started\. \(Port: 12100\)$)"),
        QRegularExpression::MultilineOption);
    // A start that emptied the log would leave a single match.
    QCOMPARE(text.count(started), 2);
    // The last entry ends its line, so the next start's first entry begins on a new one.
    QVERIFY(text.endsWith(QLatin1Char('\n')));
  }
};

// Runs with a QCoreApplication, so the processes and sockets have their event loop and no display
// is needed.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
