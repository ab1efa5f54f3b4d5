// Folders end to end: `tossly send --to NAME DIR` from one host of a lab of
// network namespaces (tests/support/lab.h) to `tossly serve` on another, and
// a hand-made offer whose names try to leave the receiver's folder. Needs
// root and curl; nothing leaves the lab's namespaces.
#include "support/lab.h"
#include "support/test_files.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTest>

namespace {

constexpr int kSmallFiles = 300;

// Every regular file below `root`, by its path relative to `root`, with its
// SHA-256; hidden ones included.
QMap<QString, QByteArray> treeOf(const QString &root) {
  QMap<QString, QByteArray> tree;
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    tree.insert(QDir(root).relativeFilePath(path), sha256Of(path));
  }
  return tree;
}

// Every entry below `root`, files and folders, by relative path.
QStringList entriesBelow(const QString &root) {
  QStringList entries;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext())
    entries.append(QDir(root).relativeFilePath(it.next()));
  entries.sort();
  return entries;
}

QString describe(const LabResult &result) {
  return QStringLiteral("exit %1\nstdout: %2\nstderr: %3")
      .arg(result.exitCode)
      .arg(QString::fromLocal8Bit(result.out), QString::fromLocal8Bit(result.err));
}

// The events `tossly serve` wrote to `outputFile` whose "event" is `name`.
QList<ordered_json> eventsIn(const QString &outputFile, const std::string &name) {
  QList<ordered_json> events;
  QFile file(outputFile);
  if (!file.open(QIODevice::ReadOnly))
    return events;
  while (!file.atEnd()) {
    const ordered_json event = ordered_json::parse(file.readLine().toStdString(), nullptr, false);
    if (event.is_object() && event.value("event", "") == name)
      events.append(event);
  }
  return events;
}

// Waits until the receiver has ended `count` sessions; the last one's final
// status, or "" when they did not end in time.
std::string sessionEnd(const QString &outputFile, int count, int timeoutMs = 20000) {
  const QDeadlineTimer deadline(timeoutMs);
  do {
    QList<ordered_json> ended;
    for (const ordered_json &session : eventsIn(outputFile, "session")) {
      const std::string status = session.value("status", "");
      if (status != "waiting" && status != "sending")
        ended.append(session);
    }
    if (ended.size() >= count)
      return ended.last().value("status", "");
    QTest::qWait(100);
  } while (!deadline.hasExpired());
  return std::string();
}

// Starts `tossly serve` receiving into `dir`, its events going to
// `outputFile`: hundreds of items make more output than a pipe holds while
// the test waits on the sender.
bool startReceiver(LabHost &host, const QString &dir, const QString &outputFile) {
  QDir().mkpath(dir);
  host.setTosslyOutputFile(outputFile);
  if (!host.startTossly({QStringLiteral("serve"), QStringLiteral("--json"), QStringLiteral("--dir"), dir}))
    return false;
  const QDeadlineTimer deadline(20000);
  while (eventsIn(outputFile, "started").isEmpty()) {
    if (deadline.hasExpired())
      return false;
    QTest::qWait(100);
  }
  return true;
}

} // namespace

class TestLabFolders : public QObject {
  Q_OBJECT

  // curl on `from` against the receiver's route `route`, posting the file
  // `body`; the HTTP status (negative when curl failed) and the answer.
  static int post(LabHost &from, LabHost &to, const QString &route, const QString &body, QByteArray *answer) {
    const QString answerPath = from.temp() + QStringLiteral("/answer");
    QFile::remove(answerPath);
    QByteArray status;
    const int code = from.exec(
        {QStringLiteral("curl"), QStringLiteral("-k"), QStringLiteral("-s"), QStringLiteral("--max-time"),
         QStringLiteral("20"), QStringLiteral("-o"), answerPath, QStringLiteral("-w"), QStringLiteral("%{http_code}"),
         QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
         QLatin1Char('@') + body, QStringLiteral("https://%1:12100/api/zephyn/v1/%2").arg(to.address(), route)},
        &status, 30000);
    QFile file(answerPath);
    *answer = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    return code == 0 ? status.toInt() : -1 - code;
  }

private Q_SLOTS:
  void initTestCase() {
    QString why;
    if (!Lab::available(&why))
      QSKIP(qPrintable(QStringLiteral("no lab here: ") + why));
    if (qEnvironmentVariableIsEmpty("TOSSLY_BIN"))
      QSKIP("TOSSLY_BIN is not set");
  }

  // A tree with nested folders, names beyond ASCII, an empty file and
  // hundreds of small ones arrives whole under Downloads; the same folder
  // sent again gets a folder of its own.
  void aFolderFromTheCommandLine() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &sender = lab.host(1);
    receiver.setHostName(QStringLiteral("host1"));
    const QString downloads = receiver.home() + QStringLiteral("/Downloads");
    const QString events = receiver.temp() + QStringLiteral("/serve.out");
    QVERIFY(startReceiver(receiver, downloads, events));

    const QString tree = sender.temp() + QStringLiteral("/Album");
    const QString unicode = QString::fromUtf8("Ünïcödé 文件夹");
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/deep/er/est")));
    QVERIFY(QDir().mkpath(tree + QLatin1Char('/') + unicode));
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/many")));
    QVERIFY(writeRandomFile(tree + QStringLiteral("/top.bin"), 70000));
    QVERIFY(writeFile(tree + QStringLiteral("/empty.txt"), QByteArray()));
    QVERIFY(writeRandomFile(tree + QStringLiteral("/.hidden"), 10));
    QVERIFY(writeRandomFile(tree + QStringLiteral("/deep/er/est/bottom.bin"), 300000));
    QVERIFY(writeRandomFile(tree + QLatin1Char('/') + unicode + QString::fromUtf8("/写真 é.jpg"), 5000));
    for (int i = 0; i < kSmallFiles; ++i)
      QVERIFY(writeRandomFile(tree + QStringLiteral("/many/f%1.txt").arg(i, 3, 10, QLatin1Char('0')), 1 + i % 97));
    const QMap<QString, QByteArray> sent = treeOf(tree);
    QCOMPARE(sent.size(), kSmallFiles + 5);

    int sessions = 0;
    for (const QString &expected : {QStringLiteral("Album"), QStringLiteral("Album-2")}) {
      const LabResult result =
          sender.runTossly({QStringLiteral("send"), QStringLiteral("--to"), QStringLiteral("host1"), tree,
                            QStringLiteral("--json"), QStringLiteral("--wait"), QStringLiteral("10")},
                           120000);
      QVERIFY2(result.ok(), qPrintable(describe(result)));
      QCOMPARE(sessionEnd(events, ++sessions), std::string("finished"));
      QCOMPARE(treeOf(downloads + QLatin1Char('/') + expected), sent);
      // Nothing lands beside the folders, not even a part file left over.
      QStringList top = QDir(downloads).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
      QVERIFY2(top.contains(expected), qPrintable(top.join(QLatin1Char(','))));
      for (const QString &entry : std::as_const(top))
        QVERIFY2(entry.startsWith(QStringLiteral("Album")), qPrintable(entry));
    }

    // One record per session; each entry is named by its path within the
    // folder sent and points at its own file.
    QList<ordered_json> records;
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
      const LabResult history = receiver.runTossly({QStringLiteral("history"), QStringLiteral("--json")});
      QVERIFY2(history.ok(), qPrintable(describe(history)));
      const ordered_json list = ordered_json::parse(history.out.toStdString(), nullptr, false);
      records.clear();
      if (list.is_array()) {
        for (const ordered_json &record : list) {
          if (record.contains("files") && record["files"].size() == size_t(sent.size()))
            records.append(record);
        }
      }
      if (records.size() == 2)
        break;
      QTest::qWait(200);
    }
    QCOMPARE(records.size(), 2);
    QSet<QString> folders;
    for (const ordered_json &record : std::as_const(records)) {
      QSet<QString> names;
      for (const ordered_json &file : record["files"]) {
        const QString name = QString::fromStdString(file.value("fileName", ""));
        const QString path = QString::fromStdString(file.value("path", ""));
        QVERIFY2(name.startsWith(QStringLiteral("Album/")), qPrintable(name));
        const QString within = name.mid(name.indexOf(QLatin1Char('/')) + 1);
        QVERIFY2(path.endsWith(QLatin1Char('/') + within), qPrintable(path));
        folders.insert(QDir(downloads).relativeFilePath(path).section(QLatin1Char('/'), 0, 0));
        QCOMPARE(sha256Of(path), sent.value(within));
        names.insert(within);
      }
      QCOMPARE(names.size(), sent.size());
    }
    QCOMPARE(folders, (QSet<QString>{QStringLiteral("Album"), QStringLiteral("Album-2")}));
    QVERIFY(receiver.tosslyRunning());
  }

  // An offer made by hand whose names climb out, start at the root or name
  // a drive writes nothing outside the destination, and each upload gets
  // the answer it always got.
  void aHandMadeOfferStaysInside() {
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/curl")))
      QSKIP("curl is missing");
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &sender = lab.host(1);
    const QString outer = receiver.temp() + QStringLiteral("/outer");
    const QString dir = outer + QStringLiteral("/recv");
    const QString events = receiver.temp() + QStringLiteral("/serve.out");
    QVERIFY(startReceiver(receiver, dir, events));
    QVERIFY(writeFile(outer + QStringLiteral("/keep.txt"), "keep"));
    const QStringList outerBefore = entriesBelow(receiver.temp());

    const QStringList names{QStringLiteral("../escape.txt"),
                            QStringLiteral("../../../../../../tmp/escape-root.txt"),
                            QStringLiteral("/etc/absolute.txt"),
                            QStringLiteral("./a/./../../b/dot.txt"),
                            QStringLiteral("C:\\\\Windows\\\\drive.txt"),
                            QStringLiteral("..\\\\..\\\\back.txt"),
                            QStringLiteral("Top//empty//parts.txt"),
                            QStringLiteral("../"),
                            QStringLiteral("..")};
    QByteArray offer = "{\"info\":{\"name\":\"hand\",\"token\":\"hand-token\",\"deviceType\":\"android\"},\"files\":{";
    for (int i = 0; i < names.size(); ++i) {
      const std::string name = ordered_json(names[i].toStdString()).dump();
      offer += (i ? "," : "") + QByteArray("\"f") + QByteArray::number(i) + "\":{\"id\":\"f" + QByteArray::number(i) +
               "\",\"fileName\":" + QByteArray::fromStdString(name) +
               ",\"size\":4,\"fileType\":\"other\",\"preview\":null}";
    }
    offer += "},\"requestId\":\"hand-1\"}";
    const QString offerPath = sender.temp() + QStringLiteral("/offer.json");
    const QString bodyPath = sender.temp() + QStringLiteral("/body.bin");
    QVERIFY(writeFile(offerPath, offer));
    QVERIFY(writeFile(bodyPath, "data"));

    QByteArray answer;
    QCOMPARE(post(sender, receiver, QStringLiteral("send-request"), offerPath, &answer), 200);
    const ordered_json tokens = ordered_json::parse(answer.toStdString(), nullptr, false);
    QVERIFY2(tokens.is_object() && tokens.size() == size_t(names.size()), answer.constData());
    for (int i = 0; i < names.size(); ++i) {
      const std::string id = "f" + std::to_string(i);
      const QString route = QStringLiteral("send?requestId=hand-1&fileId=%1&token=%2")
                                .arg(QString::fromStdString(id), QString::fromStdString(tokens[id].get<std::string>()));
      QByteArray uploadAnswer;
      QCOMPARE(post(sender, receiver, route, bodyPath, &uploadAnswer), 200);
    }
    QCOMPARE(sessionEnd(events, 1), std::string("finished"));

    // Outside the destination nothing changed, and inside every file is there.
    QStringList outerAfter = entriesBelow(receiver.temp());
    outerAfter.removeIf([](const QString &entry) { return entry.startsWith(QStringLiteral("outer/recv/")); });
    QCOMPARE(outerAfter, outerBefore);
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/escape-root.txt")));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/etc/absolute.txt")));
    const QMap<QString, QByteArray> received = treeOf(dir);
    QCOMPARE(received.size(), names.size());
    for (const QByteArray &hash : received)
      QCOMPARE(hash, sha256Of(bodyPath));
    for (const QString &expected :
         {QStringLiteral("escape.txt"), QStringLiteral("tmp/escape-root.txt"), QStringLiteral("etc/absolute.txt"),
          QStringLiteral("a/b/dot.txt"), QStringLiteral("Windows/drive.txt"), QStringLiteral("back.txt"),
          QStringLiteral("Top/empty/parts.txt")})
      QVERIFY2(received.contains(expected), qPrintable(received.keys().join(QLatin1Char(','))));
    QVERIFY(receiver.tosslyRunning());
  }
};

QTEST_GUILESS_MAIN(TestLabFolders)
#include "tst_lab_folders.moc"
