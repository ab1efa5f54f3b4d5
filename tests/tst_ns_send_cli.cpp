// Runs `tossly send` as a user would, against fake receivers in this process
// and against `tossly serve` instances. Runs in a network namespace of its own
// (tests/run_in_netns.sh), so nothing it starts reaches beyond it.
#include "support/fake_receiver.h"
#include "support/netns_guard.h"
#include "support/tossly_process.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>

namespace {

// Also bounds the wait for the first uploaded chunk in interruptCancels(), not just a whole run.
constexpr int kRunTimeoutMs = 30000;

// `tossly` with folders of its own, run while this process's event loop keeps
// serving the fake receivers.
class SendRun final {
public:
  // Home and temporary folder lie in a folder of this run's own, so neither the user's settings
  // nor another run's can affect it. The XDG variables are removed because they would take
  // precedence over the folders derived from HOME. The rest of the environment is kept.
  SendRun() {
    QDir().mkpath(m_root.path() + QStringLiteral("/home"));
    QDir().mkpath(m_root.path() + QStringLiteral("/tmp"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_root.path() + QStringLiteral("/home"));
    env.insert(QStringLiteral("TMPDIR"), m_root.path() + QStringLiteral("/tmp"));
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    env.remove(QStringLiteral("XDG_DOWNLOAD_DIR"));
    m_process.setProcessEnvironment(env);
  }
  // A failed check returns from the test at once and can leave the process running. It is ended
  // here, before m_root removes the folders it uses.
  ~SendRun() {
    if (m_process.state() != QProcess::NotRunning) {
      m_process.kill();
      m_process.waitForFinished(5000);
    }
  }

  // Waits for the process to be up, so that interrupt() has a process id to signal.
  void start(const QStringList &arguments) {
    m_process.start(TosslyProcess::binary(), arguments);
    m_process.waitForStarted(5000);
  }

  // Keeps the event loop turning until the process ends; its exit code, or
  // -1 when it did not end in time or crashed.
  int wait(int timeoutMs = kRunTimeoutMs) {
    // QProcess::waitForFinished() would block this thread's event loop, and the fake receivers
    // living on it could not answer the very process being waited for. Short qWait() steps keep
    // both going.
    const QDeadlineTimer deadline(timeoutMs);
    while (m_process.state() != QProcess::NotRunning && !deadline.hasExpired())
      QTest::qWait(10);
    // Picks up the output that came in up to the end of the process.
    collect();
    if (m_process.state() != QProcess::NotRunning)
      return -1;
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
  }

  int run(const QStringList &arguments, int timeoutMs = kRunTimeoutMs) {
    start(arguments);
    return wait(timeoutMs);
  }

  // SIGINT is what Ctrl+C sends; QProcess::terminate() would send SIGTERM instead.
  void interrupt() { ::kill(static_cast<pid_t>(m_process.processId()), SIGINT); }

  // Returns everything printed so far, not just what is new, so a test may call it repeatedly.
  QByteArray out() {
    collect();
    return m_out;
  }
  QByteArray err() {
    collect();
    return m_err;
  }

  // Every stdout line as JSON; a line that is not JSON fails the parse.
  QList<ordered_json> events() {
    // Best called after the process has ended, since a line received only in part would not parse.
    // The empty piece after the last newline is skipped.
    QList<ordered_json> result;
    for (const QByteArray &line : out().split('\n')) {
      if (!line.isEmpty())
        result.append(ordered_json::parse(line.toStdString()));
    }
    return result;
  }

  QStringList statuses() {
    QStringList result;
    for (const ordered_json &event : events()) {
      if (event.value("event", "") == "status")
        result.append(QString::fromStdString(event["status"].get<std::string>()));
    }
    return result;
  }

private:
  // Reading empties QProcess's own buffers, so the pieces are appended to the members, which keep
  // the whole output.
  void collect() {
    m_out += m_process.readAllStandardOutput();
    m_err += m_process.readAllStandardError();
  }

  // Declared before the process, so the folder is destroyed after it.
  QTemporaryDir m_root;
  QProcess m_process;
  QByteArray m_out;
  QByteArray m_err;
};

// The fixed seed gives the same bytes for the same size on every run, which makes a failure
// repeatable.
QByteArray randomBytes(qint64 size) {
  QByteArray bytes(size, Qt::Uninitialized);
  QRandomGenerator generator(7);
  generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / qint64(sizeof(quint32)));
  return bytes;
}

QByteArray sha256(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

// The system picks a free port, and the listener closes when the probe goes out of scope on
// return, so a connection to that port finds nobody.
quint16 closedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
  return probe.serverPort();
}

// The first file under `folder` with that name, or "".
QString findFile(const QString &folder, const QString &name) {
  QDirIterator it(folder, {name}, QDir::Files, QDirIterator::Subdirectories);
  return it.hasNext() ? it.next() : QString();
}

} // namespace

// One fake receiver and one folder of files serve all tests. The receiver's script is reset before
// each test, while files stay and are overwritten when a later test writes the same name.
class TestSendCli : public QObject {
  Q_OBJECT
  QTemporaryDir m_files;
  // Created in initTestCase() only once both skip conditions are past, so it is null until then.
  std::unique_ptr<FakeReceiver> m_receiver;

  // The name may contain subfolders, but they have to exist already. A failure aborts the whole
  // run, since a test without its input would prove nothing. The file is flushed and closed on
  // return, before the command reads it.
  QString writeFile(const QString &name, const QByteArray &content) {
    const QString path = m_files.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
      qFatal("cannot write %s", qPrintable(path));
    return path;
  }

  QString to() const { return QStringLiteral("127.0.0.1:%1").arg(m_receiver->port()); }

private Q_SLOTS:
  void initTestCase() {
    if (TosslyProcess::binary().isEmpty())
      QSKIP("TOSSLY_BIN is not set");
    if (!inOwnNetworkNamespace())
      QSKIP("starts instances only inside a network namespace of its own");
    m_receiver = std::make_unique<FakeReceiver>();
  }

  // Qt Test calls this before every data row as well, so an answer or a failing name scripted for
  // one row does not reach the next.
  void init() {
    if (m_receiver)
      m_receiver->reset();
  }

  // Exit code 2 means the command line was refused; failures while preparing or sending give 1 in
  // the tests further down.
  void usage_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("help") << QStringList{"send", "--help"} << 0;
    QTest::newRow("nothing") << QStringList{"send"} << 2;
    QTest::newRow("no peer") << QStringList{"send", "--text", "hi"} << 2;
    QTest::newRow("no items") << QStringList{"send", "--to", "127.0.0.1"} << 2;
    // An empty text does not count as an item, nor is it sent as an empty one.
    QTest::newRow("empty text") << QStringList{"send", "--to", "127.0.0.1", "--text", ""} << 2;
    QTest::newRow("port 0") << QStringList{"send", "--to", "127.0.0.1:0", "--text", "hi"} << 2;
    // Ports end at 65535, so 70000 is out of range just as 0 is in the row above.
    QTest::newRow("port too large") << QStringList{"send", "--to", "127.0.0.1:70000", "--text", "hi"} << 2;
    // The first part exceeds 255. It is refused as a bad address, with the exit code of a usage
    // error.
    QTest::newRow("not an address") << QStringList{"send", "--to", "300.1.2.3", "--text", "hi"} << 2;
    QTest::newRow("bad wait") << QStringList{"send", "--to", "pc", "--text", "hi", "--wait", "soon"} << 2;
    QTest::newRow("unknown option") << QStringList{"send", "--to", "pc", "--text", "hi", "--bogus"} << 2;
  }
  void usage() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    SendRun tossly;
    QCOMPARE(tossly.run(arguments), exitCode);
    if (exitCode == 0) {
      QVERIFY(tossly.out().contains("--to"));
      QVERIFY(tossly.out().contains("--wait"));
    } else {
      // Help goes to stdout, but a refusal goes to stderr with the program's name in front, so
      // that stdout stays free for results.
      QVERIFY2(tossly.err().startsWith("tossly: "), tossly.err().constData());
    }
  }

  void unsendableFiles_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("missing") << m_files.filePath(QStringLiteral("missing.txt")) << QByteArray("no such file");
    const QString pipe = m_files.filePath(QStringLiteral("pipe"));
    // mkfifo() fails when the path exists, so anything left there is removed first.
    QFile::remove(pipe);
    if (::mkfifo(QFile::encodeName(pipe).constData(), 0600) != 0)
      qFatal("cannot make %s", qPrintable(pipe));
    // Opening a pipe that nobody writes to blocks, so it has to be refused by its type and not by
    // trying to read it.
    QTest::newRow("pipe") << pipe << QByteArray("not a regular file");
  }
  void unsendableFiles() {
    QFETCH(QString, path);
    QFETCH(QByteArray, reason);
    // A sendable file goes along with the bad one, which shows that a single bad item holds back
    // the whole offer.
    const QString good = writeFile(QStringLiteral("good.txt"), "good");
    SendRun tossly;
    QCOMPARE(tossly.run({QStringLiteral("send"), QStringLiteral("--to"), to(), good, path}), 1);
    QVERIFY2(tossly.err().contains(path.toLocal8Bit()), tossly.err().constData());
    QVERIFY(tossly.err().contains(reason));
    // Nothing is offered when one item cannot be sent.
    QCOMPARE(m_receiver->script().infoCalls, 0);
    QVERIFY(m_receiver->script().requests.isEmpty());
  }

  // A folder goes as every regular file in it, by its path from the
  // folder's parent to a receiver that takes folders, and by its own name
  // to one that does not, which the command tells. What is skipped is told.
  void sendsAFolder_data() {
    QTest::addColumn<bool>("takesFolders");
    QTest::newRow("takes folders") << true;
    QTest::newRow("does not") << false;
  }
  void sendsAFolder() {
    QFETCH(bool, takesFolders);
    m_receiver->script().relativePaths = takesFolders;
    // The previous row left its tree behind, and neither the link nor the pipe could be made again
    // over the old one.
    QDir(m_files.filePath(QStringLiteral("Tree"))).removeRecursively();
    QVERIFY(QDir().mkpath(m_files.filePath(QStringLiteral("Tree/sub"))));
    const QByteArray first = randomBytes(70000);
    writeFile(QStringLiteral("Tree/a.bin"), first);
    writeFile(QStringLiteral("Tree/sub/b.txt"), "bee");
    // The symbolic link and the pipe below are the two entries that are not regular files, hence
    // the "2 item(s)" expected on stderr.
    QVERIFY(QFile::link(m_files.filePath(QStringLiteral("Tree/a.bin")), m_files.filePath(QStringLiteral("Tree/link"))));
    QVERIFY(::mkfifo(QFile::encodeName(m_files.filePath(QStringLiteral("Tree/sub/pipe"))).constData(), 0600) == 0);

    SendRun tossly;
    const int exitCode =
        tossly.run({QStringLiteral("send"), QStringLiteral("--to"), to(), m_files.filePath(QStringLiteral("Tree"))});
    QVERIFY2(exitCode == 0, tossly.err().constData());
    QVERIFY2(tossly.err().contains("2 item(s) in folders were skipped"), tossly.err().constData());
    // Checked both ways: the notice appears for a receiver without folder support and is absent
    // for one that has it.
    QCOMPARE(tossly.err().contains("does not take folders"), !takesFolders);
    QCOMPARE(m_receiver->script().requests.size(), 1);
    QStringList offered;
    for (const auto &[id, file] : m_receiver->script().requests.first().files)
      offered.append(file.fileName);
    QCOMPARE(offered, takesFolders ? QStringList({"Tree/a.bin", "Tree/sub/b.txt"}) : QStringList({"a.bin", "b.txt"}));
    QCOMPARE(m_receiver->script().uploads.size(), 2);
    // The uploads follow the order of the offer, so the first one is a.bin in both rows.
    QCOMPARE(m_receiver->script().uploads.first().sha256, sha256(first));
  }

  // More files than may go at once: nothing is offered, and the error names
  // the limit.
  void refusesTooManyFiles() {
    const QString many = m_files.filePath(QStringLiteral("many"));
    QVERIFY(QDir().mkpath(many));
    // Counting from 0 up to and including 10000 makes 10001 files, one more than the limit.
    for (int i = 0; i <= 10000; ++i) {
      QFile file(many + QStringLiteral("/%1").arg(i));
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    SendRun tossly;
    QCOMPARE(tossly.run({QStringLiteral("send"), QStringLiteral("--to"), to(), many}), 1);
    QVERIFY2(tossly.err().contains("more than 10000 files"), tossly.err().constData());
    // Not even the receiver's info was asked for, so the count is checked before any contact.
    QCOMPARE(m_receiver->script().infoCalls, 0);
    QVERIFY(m_receiver->script().requests.isEmpty());
    QDir(many).removeRecursively();
  }

  void sendsToAnAddress() {
    // The five extra bytes keep the size off any round chunk size, so the last piece is a short
    // one.
    const QByteArray big = randomBytes(3 * 1024 * 1024 + 5);
    const QString bigPath = writeFile(QStringLiteral("big.bin"), big);
    const QString emptyPath = writeFile(QStringLiteral("empty.txt"), QByteArray());
    const QString text = QStringLiteral("hello https://example.com/x");
    SendRun tossly;
    const int exitCode = tossly.run({QStringLiteral("send"), QStringLiteral("--to"), to(), QStringLiteral("--json"),
                                     QStringLiteral("--text"), text, bigPath, emptyPath});
    QVERIFY2(exitCode == 0, tossly.err().constData());
    // Nothing went wrong, so stderr has to stay empty; with --json the events are all on stdout.
    QVERIFY2(tossly.err().isEmpty(), tossly.err().constData());

    // Every status once, in order; progress only while sending, never
    // backwards, ending once at the whole.
    const QList<ordered_json> events = tossly.events();
    QCOMPARE(tossly.statuses(), (QStringList{"waiting", "sending", "finished"}));
    // Progress counts bytes, so the text enters by its UTF-8 length: 3145733 for the file, 0 for
    // the empty file and 27 for the text make 3145760.
    const qint64 total = big.size() + text.toUtf8().size();
    // Starting at -1 lets a first progress of 0 pass the check that values never fall.
    qint64 last = -1;
    int complete = 0;
    QString phase;
    for (const ordered_json &event : events) {
      if (event["event"] == "status") {
        // Remembers the latest status, so that each progress event can be checked to lie between
        // "sending" and the status after it.
        phase = QString::fromStdString(event["status"].get<std::string>());
        continue;
      }
      QVERIFY(event["event"] == "progress");
      QCOMPARE(phase, QStringLiteral("sending"));
      QCOMPARE(event["total"].get<qint64>(), total);
      const qint64 sent = event["sent"].get<qint64>();
      QVERIFY(sent >= last && sent <= total);
      last = sent;
      complete += sent == total ? 1 : 0;
    }
    QCOMPARE(last, total);
    // Equal values may repeat along the way, but the total may be reported just once.
    QCOMPARE(complete, 1);

    // The receiver has every item whole, the text also in the offer.
    const auto &script = m_receiver->script();
    QCOMPARE(script.requests.size(), 1);
    const SendRequestDto &request = script.requests.first();
    QCOMPARE(request.files.size(), 3);
    // Files come before the text in the offer, although --text stood first on the command line.
    QCOMPARE(request.files[0].second.fileName, QStringLiteral("big.bin"));
    QCOMPARE(request.files[1].second.fileName, QStringLiteral("empty.txt"));
    QCOMPARE(request.files[2].second.fileType, FileType::textPreview);
    QCOMPARE(request.files[2].second.preview, std::optional<QString>(text));
    QCOMPARE(m_receiver->uploadOf(QStringLiteral("big.bin"))->sha256, sha256(big));
    // An empty file still gets an upload of its own, with zero bytes; otherwise the receiver would
    // have no record of it to look up.
    QCOMPARE(m_receiver->uploadOf(QStringLiteral("empty.txt"))->received, 0);
    QCOMPARE(m_receiver->uploadOf(request.files[2].second.fileName)->body, text.toUtf8());
    QCOMPARE(script.cancels, 0);
  }

  void plainOutputWithoutATerminal() {
    SendRun tossly;
    const int exitCode = tossly.run(
        {QStringLiteral("send"), QStringLiteral("--to"), to(), QStringLiteral("--text"), QStringLiteral("hi")});
    QVERIFY2(exitCode == 0, tossly.err().constData());
    // QProcess connects stdout to a pipe, so the command sees no terminal and has to print plain
    // lines.
    const QByteArray out = tossly.out();
    QVERIFY2(out.contains("Waiting for 127.0.0.1:"), out.constData());
    QVERIFY2(out.contains("Sent 1 item(s) to 127.0.0.1:"), out.constData());
    QVERIFY(!out.contains('\r')); // no progress bar into a pipe
  }

  void failures_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("failName");
    QTest::addColumn<bool>("nobodyThere");
    QTest::addColumn<QString>("lastStatus");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("declined") << int(FakeReceiver::Answer::declined) << "" << false << "declined"
                              << QByteArray("tossly: receiver declined\n");
    QTest::newRow("nothing accepted") << int(FakeReceiver::Answer::empty) << "" << false << "none"
                                      << QByteArray("accepted none of the items");
    QTest::newRow("refused offer") << int(FakeReceiver::Answer::badRequest) << "" << false << "finishedWithErrors"
                                   << QByteArray("the send request to 127.0.0.1:");
    // Of a.txt and b.txt only the second is refused, which gives "1 of 2" and names b.txt alone.
    QTest::newRow("an upload fails") << int(FakeReceiver::Answer::acceptAll) << "b.txt" << false << "finishedWithErrors"
                                     << QByteArray("1 of 2 item(s) failed: b.txt (");
    QTest::newRow("nobody there") << int(FakeReceiver::Answer::acceptAll) << "" << true << "finishedWithErrors"
                                  << QByteArray("failed: ");
  }
  void failures() {
    QFETCH(int, answer);
    QFETCH(QString, failName);
    QFETCH(bool, nobodyThere);
    QFETCH(QString, lastStatus);
    QFETCH(QByteArray, reason);
    // Set after init() has reset the script and before the command starts, so the offer meets this
    // row's answer.
    m_receiver->script().answer = FakeReceiver::Answer(answer);
    if (!failName.isEmpty())
      m_receiver->script().failNames = {failName};
    const QString peer = nobodyThere ? QStringLiteral("127.0.0.1:%1").arg(closedPort()) : to();
    SendRun tossly;
    QCOMPARE(tossly.run({QStringLiteral("send"), QStringLiteral("--to"), peer, QStringLiteral("--json"),
                         writeFile(QStringLiteral("a.txt"), "a"), writeFile(QStringLiteral("b.txt"), "b")}),
             1);
    QVERIFY2(tossly.err().contains(reason), tossly.err().constData());
    // One newline means one line: each failure is reported once, without extra messages around it.
    QCOMPARE(tossly.err().count('\n'), 1);
    QCOMPARE(tossly.statuses().last(), lastStatus);
    // A failed upload ends with the receiver told to cancel.
    QCOMPARE(m_receiver->script().cancels, failName.isEmpty() ? 0 : 1);
  }

  void interruptCancels() {
    // With the uploads held up, the 16 MiB cannot be through before the signal arrives.
    m_receiver->script().stallUploads = true;
    const QString path = writeFile(QStringLiteral("long.bin"), randomBytes(16 * 1024 * 1024));
    SendRun tossly;
    tossly.start({QStringLiteral("send"), QStringLiteral("--to"), to(), QStringLiteral("--json"), path});
    // Waits until the receiver has part of the file, so the interrupt hits a transfer under way
    // and not the wait for an answer.
    QTRY_VERIFY_WITH_TIMEOUT(!m_receiver->script().uploads.isEmpty() && m_receiver->script().uploads[0].chunks > 0,
                             kRunTimeoutMs);
    tossly.interrupt();
    // An exit code of 1 shows that the command handled the signal and ended by itself; wait()
    // returns -1 for a process the signal killed.
    QCOMPARE(tossly.wait(10000), 1);
    QVERIFY2(tossly.err().contains("cancelled"), tossly.err().constData());
    QCOMPARE(m_receiver->script().cancels, 1);
    QVERIFY(!m_receiver->script().uploads[0].complete);
    QCOMPARE(tossly.statuses(), (QStringList{"waiting", "sending", "canceledBySender"}));
  }

  void endToEndWithServe() {
    TosslyProcess receiver;
    // Where a receiver saves: a user's home has one.
    QDir().mkpath(receiver.home() + QStringLiteral("/Downloads"));
    receiver.start({QStringLiteral("serve"), QStringLiteral("--json")});
    // Waits for the server to report itself; sending earlier could find no listener.
    const auto started = receiver.nextEvent("started");
    QVERIFY2(started, receiver.process().readAllStandardError().constData());
    // The port comes from the event because serve need not get a particular one.
    const int port = (*started)["device"]["port"].get<int>();
    const QByteArray content = randomBytes(5 * 1024 * 1024 + 3);
    const QString path = writeFile(QStringLiteral("delivered.bin"), content);
    SendRun tossly;
    const int exitCode =
        tossly.run({QStringLiteral("send"), QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(port),
                    QStringLiteral("--json"), QStringLiteral("--text"), QStringLiteral("hello"), path});
    QVERIFY2(exitCode == 0, tossly.err().constData());
    QCOMPARE(tossly.statuses(), (QStringList{"waiting", "sending", "finished"}));
    // Searched for under the whole home, so the test does not depend on the exact folder the
    // receiver picks.
    const QString saved = findFile(receiver.home(), QStringLiteral("delivered.bin"));
    QVERIFY2(!saved.isEmpty(), "the file did not arrive");
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(sha256(file.readAll()), sha256(content));
    // The receiver too has to end in good order on an interrupt, with exit code 0 after a
    // completed transfer.
    QCOMPARE(receiver.interrupt(), 0);
  }
};

QTEST_GUILESS_MAIN(TestSendCli)
#include "tst_ns_send_cli.moc"
