// Transfers end to end: `tossly serve` receiving from `tossly send` on hosts
// of a lab of network namespaces (tests/support/lab.h), as users would run
// them on one LAN. Needs root; nothing leaves the lab's namespaces.
#include "model/receive_record_dto.h"
#include "store/named_store.h"
#include "store/record_store.h"
#include "support/coro_wait.h"
#include "support/lab.h"
#include "support/test_files.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace {

// Typed as qint64 so the sizes built from these constants are computed in 64 bits. 4 * kGiB is
// 4294967296, which a 32-bit int cannot hold.
constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kGiB = 1024 * kMiB;

// A sparse file of `size` bytes with random MiB blocks at the given offsets.
bool writeSparseFile(const QString &path, qint64 size, const QList<qint64> &blockOffsets) {
  // The resize gives the file its full length first and leaves holes that read back as zeros, so
  // even a file of several GiB is made quickly. The seeks then land inside the file and the writes
  // never change its length.
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.resize(size))
    return false;
  for (qint64 offset : blockOffsets) {
    // Cuts a block that would run past the end, which keeps the file at exactly `size`. Offsets
    // must lie below `size`, or the length would be zero or negative.
    const qint64 length = qMin(kMiB, size - offset);
    if (!file.seek(offset) || file.write(randomBytes(length)) != length)
      return false;
  }
  return true;
}

// Every entry of `dir`, hidden ones included.
QStringList entriesOf(const QString &dir) {
  // Gives bare names sorted by name, so a test can compare the whole list at once. Hidden entries
  // matter because an upload in progress sits under a dot name. A folder that does not exist gives
  // an empty list, just like an empty one.
  return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Any other status, such as "waiting" or "sending", means that the session goes on, so
// collectSession keeps reading.
bool isFinalSession(const std::string &status) {
  return status == "finished" || status == "finishedWithErrors" || status == "canceledBySender" ||
         status == "canceledByReceiver" || status == "declined";
}

// What the receiver printed for one session up to its final status.
struct SessionSeen {
  std::string id;
  std::string status; // the final one; empty when none came in time
  std::vector<ordered_json> received;
};

// Gathers the "received" events that come before the final "session" event. Nothing ties a
// received event to a session id, so call this once per transfer and in order. Events left over
// from an earlier transfer would be counted with the next one. After a timeout the items seen so
// far are still returned, with an empty status.
SessionSeen collectSession(LabHost &receiver, int timeoutMs) {
  SessionSeen seen;
  const QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired()) {
    // One deadline covers the whole session, so every wait gets only the time that is left. The
    // deadline can pass between the loop's check and this call, and the floor of 1 ms keeps the
    // timeout positive then.
    const auto event = receiver.waitForEvent(
        [](const ordered_json &e) {
          const std::string name = e.value("event", "");
          return name == "received" || name == "session";
        },
        int(qMax<qint64>(1, deadline.remainingTime())));
    if (!event)
      break;
    if (event->value("event", "") == "received") {
      seen.received.push_back(*event);
      continue;
    }
    // An intermediate status only updates the id. The status field stays empty until a final one
    // comes, so a test comparing it with "finished" also catches a session that stalled.
    seen.id = event->value("id", "");
    const std::string status = event->value("status", "");
    if (isFinalSession(status)) {
      seen.status = status;
      break;
    }
  }
  return seen;
}

// The pointer refers into `seen.received`, so it is valid only while `seen` lives and is not
// assigned again. The first match wins and nullptr means that no such file was reported. Every
// stored event must have a "file" object, since operator[] on a const json does not add a missing
// key.
const ordered_json *receivedNamed(const SessionSeen &seen, const std::string &fileName) {
  for (const ordered_json &event : seen.received) {
    if (event["file"].value("fileName", "") == fileName)
      return &event;
  }
  return nullptr;
}

// Unmounts a tmpfs when the test ends, however it ends.
class TmpfsGuard final {
public:
  explicit TmpfsGuard(QString dir) : m_dir(std::move(dir)) {}
  ~TmpfsGuard() {
    // Unmounts only what mount() really mounted. The lazy -l detaches the folder even if a process
    // still has something open in it, which can happen when a failed check leaves the test early.
    if (m_mounted)
      lab_command::run({QStringLiteral("umount"), QStringLiteral("-l"), m_dir});
  }
  // The result of mkpath is not needed: without the folder the mount fails too, and that is
  // reported. `size` is handed to tmpfs as it is, for example "20m".
  bool mount(const QString &size) {
    QDir().mkpath(m_dir);
    const LabResult result =
        lab_command::run({QStringLiteral("mount"), QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                          QStringLiteral("size=") + size, QStringLiteral("tmpfs"), m_dir});
    m_mounted = result.ok();
    if (!m_mounted)
      qWarning("mount failed: %s", result.err.constData());
    return m_mounted;
  }

private:
  QString m_dir;
  bool m_mounted = false;
};

// Removes the files made for a test when it ends, however it ends.
struct FilesGuard {
  // Paths may be listed before the files exist, because removing a missing file merely fails and
  // that result is ignored. Tests list a big file, often with its received copy, before making it,
  // so a check that fails halfway still leaves no large files behind.
  QStringList paths;
  ~FilesGuard() {
    for (const QString &path : paths)
      QFile::remove(path);
  }
};

QString recvDir(LabHost &host) { return host.temp() + QStringLiteral("/recv"); }

// Slows the host's outgoing traffic, so a big upload is still running when
// the test acts on it.
bool throttle(LabHost &host, const QString &rate) {
  // "replace" works whether or not the device already has a root queue, so a test can slow a host
  // and later call this again with a high rate. At 200mbit, which is 25 MB/s, a 512 MiB file needs
  // about 21 seconds.
  return host.exec({QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("replace"), QStringLiteral("dev"),
                    QStringLiteral("eth0"), QStringLiteral("root"), QStringLiteral("tbf"), QStringLiteral("rate"), rate,
                    QStringLiteral("burst"), QStringLiteral("256kb"), QStringLiteral("latency"),
                    QStringLiteral("200ms")}) == 0;
}

// Waits until the sender has moved some, but not all, of its bytes.
bool waitForPartialProgress(LabHost &sender, qint64 atLeast, int timeoutMs) {
  // An event without "total" counts as a total of 0 and never matches. Requiring `sent` to be
  // below the total keeps a finished upload from passing for one under way. The events are those
  // of the sender, so its command must run with --json.
  return sender
      .waitForEvent(
          [atLeast](const ordered_json &e) {
            if (e.value("event", "") != "progress")
              return false;
            const qint64 sent = e.value("sent", qint64(0));
            return sent >= atLeast && sent < e.value("total", qint64(0));
          },
          timeoutMs)
      .has_value();
}

// The two outputs go in through one arg() call with two arguments. Chained calls would take a "%3"
// inside the first output for a place to fill.
QString describe(const LabResult &result) {
  return QStringLiteral("exit %1\nstdout: %2\nstderr: %3")
      .arg(result.exitCode)
      .arg(QString::fromLocal8Bit(result.out), QString::fromLocal8Bit(result.err));
}

// Starts, in the background on `sender`, a throttled upload of a 512 MiB file
// to `receiver` and waits until `progressBytes` of it have gone, so a test can
// act on a transfer that is under way.
bool startSlowUpload(LabHost &sender, LabHost &receiver, FilesGuard &cleanup, qint64 progressBytes) {
  // The order of this chain matters: the file must exist and the link must be slow before the send
  // starts, or the upload could be over before the test acts. The first step that fails ends the
  // chain and gives false, and callers then show the sender's error output. Reaching 200 MiB takes
  // roughly 8 seconds at this rate, well within the 30 allowed.
  const QString big = sender.temp() + QStringLiteral("/big.bin");
  cleanup.paths << big;
  return writeSparseFile(big, 512 * kMiB, {0, 256 * kMiB}) && throttle(sender, QStringLiteral("200mbit")) &&
         sender.startTossly(
             {QStringLiteral("send"), QStringLiteral("--to"), receiver.address(), big, QStringLiteral("--json")}) &&
         waitForPartialProgress(sender, progressBytes, 30000);
}
// `count` records of one file each, as the receiver's history holds them.
QList<StoreValue> historyRecords(int count) {
  // Ids, names, sizes and times all depend on `i`, so no two records are alike. Record 5, for
  // example, is "record-5" with one file of 200005 bytes and the time 1700000000005.
  QList<StoreValue> records;
  for (int i = 0; i < count; ++i) {
    ReceiveFileDto file;
    file.id = QStringLiteral("file-%1").arg(i);
    file.fileName = QStringLiteral("photo %1.jpg").arg(i);
    file.path = QStringLiteral("/home/someone/Downloads/photo %1.jpg").arg(i);
    file.status = FileStatus::finished;
    file.size = 200000 + i;
    file.fileType = FileType::image;
    file.time = 1700000000000 + i;
    ReceiveRecordDto record;
    record.id = QStringLiteral("record-%1").arg(i);
    record.sender = InfoDto{QStringLiteral("Phone"), QStringLiteral("token-phone"), DeviceType::android};
    record.files = {{file.id, file}};
    record.startTime = file.time;
    record.endTime = file.time;
    records.append(StoreValue::of(record));
  }
  return records;
}

QString documentsOf(LabHost &host) { return host.home() + QStringLiteral("/Documents"); }

// How many records the host's history holds, read as its next start would.
int storedRecords(LabHost &host) {
  // Reads the files on disk without asking the running instance, so it also works while that
  // process is stopped or dead. Each call builds a new store, so the count comes from what is on
  // disk now and not from an earlier look. The codecs have to be registered before the records are
  // opened.
  RecordStore store(documentsOf(host));
  store.registerDefaultCodecs();
  return store.openReadOnly(QStringLiteral("receiveRecord"))->size();
}
} // namespace

// Every test builds its own lab with host 0 as the receiver, so no state passes from one test to
// the next. A transfer is judged from several sides: the exit code of the sender, the JSON events
// of both processes and the files on disk. The helpers stand outside the private slots because Qt
// Test would run them as tests there.
class TestLabTransfer : public QObject {
  Q_OBJECT

  LabResult send(LabHost &from, LabHost &to, const QStringList &items, int timeoutMs = 30000) {
    // Blocks until the sender ends or the time is up. `items` may hold options as well as paths,
    // as in {"--text", "hello"}.
    return from.runTossly(QStringList{QStringLiteral("send"), QStringLiteral("--to"), to.address()} + items +
                              QStringList{QStringLiteral("--json")},
                          timeoutMs);
  }

  // Sends `file` and checks that it arrives whole, the only entry of `dir`.
  void arrivesAlone(LabHost &sender, LabHost &receiver, const QString &file, const QString &dir,
                    int timeoutMs = 30000) {
    // `dir` must be empty beforehand, since the list of its entries is compared with this one
    // name. That comparison also rules out a renamed copy or a leftover part file. A failed check
    // returns from this helper only and the caller runs on, so call it as the last step of a test.
    const LabResult result = send(sender, receiver, {file}, timeoutMs);
    QVERIFY2(result.ok(), qPrintable(describe(result)));
    const SessionSeen seen = collectSession(receiver, 10000);
    QCOMPARE(seen.status, std::string("finished"));
    const QString name = QFileInfo(file).fileName();
    QCOMPARE(entriesOf(dir), QStringList{name});
    QCOMPARE(sha256Of(dir + QLatin1Char('/') + name), sha256Of(file));
  }

private Q_SLOTS:
  void initTestCase() {
    // A skip in initTestCase skips all tests of the class, so a machine without root or namespaces
    // reports them as skipped and not as failed.
    QString why;
    if (!Lab::available(&why))
      QSKIP(qPrintable(QStringLiteral("no lab here: ") + why));
  }

  void filesArriveIntactNeverOverwrittenAndTextLeavesNoFile() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &sender = lab.host(1);
    const QString dir = recvDir(receiver);
    QVERIFY(receiver.startReceiver(dir));
    FilesGuard cleanup;

    // 0 bytes, 1 byte and 100 MiB in one session.
    const QString src = sender.temp() + QStringLiteral("/src");
    QVERIFY(QDir().mkpath(src));
    const QString empty = src + QStringLiteral("/empty.bin");
    const QString one = src + QStringLiteral("/one.bin");
    const QString big = src + QStringLiteral("/big.bin");
    // Both copies are listed for the case that a check fails. On the normal path they are removed
    // as soon as they are checked, which frees their space before the much larger file is made.
    cleanup.paths << big << dir + QStringLiteral("/big.bin");
    QVERIFY(writeRandomFile(empty, 0));
    QVERIFY(writeRandomFile(one, 1));
    QVERIFY(writeRandomFile(big, 100 * kMiB));
    LabResult result = send(sender, receiver, {empty, one, big}, 60000);
    QVERIFY2(result.ok(), qPrintable(describe(result)));
    SessionSeen seen = collectSession(receiver, 10000);
    QCOMPARE(seen.status, std::string("finished"));
    // All three files must belong to one session. They are then looked up by name, so the order in
    // which they were finished does not matter.
    QCOMPARE(int(seen.received.size()), 3);
    for (const QString &path : {empty, one, big}) {
      const QString name = QFileInfo(path).fileName();
      const ordered_json *event = receivedNamed(seen, name.toStdString());
      QVERIFY2(event, qPrintable(name));
      QCOMPARE((*event)["file"].value("status", ""), std::string("finished"));
      const QString saved = QString::fromStdString((*event)["file"].value("path", ""));
      // The exact path also shows that the name was kept, with no number added, since the folder
      // held no such file.
      QCOMPARE(saved, dir + QLatin1Char('/') + name);
      QCOMPARE(QFileInfo(saved).size(), QFileInfo(path).size());
      QCOMPARE(sha256Of(saved), sha256Of(path));
    }
    QFile::remove(big);
    QFile::remove(dir + QStringLiteral("/big.bin"));

    // Over 4 GiB, with data around the 4 GiB boundary.
    const qint64 hugeSize = 4 * kGiB + 4097;
    const QString huge = src + QStringLiteral("/huge.bin");
    cleanup.paths << huge << dir + QStringLiteral("/huge.bin");
    // The second block starts half a MiB before 4 GiB and is cut to 528385 bytes by the end of the
    // file. The third fills the last MiB, so there is random data on both sides of the boundary.
    // Bytes lost or shifted there change the hash.
    QVERIFY(writeSparseFile(huge, hugeSize, {0, 4 * kGiB - kMiB / 2, hugeSize - kMiB}));
    QElapsedTimer clock;
    clock.start();
    const QByteArray hugeHash = sha256Of(huge);
    qInfo("hashing took %lld ms", clock.restart());
    result = send(sender, receiver, {huge}, 240000);
    qInfo("sending took %lld ms", clock.restart());
    QVERIFY2(result.ok(), qPrintable(describe(result)));
    seen = collectSession(receiver, 10000);
    QCOMPARE(seen.status, std::string("finished"));
    QCOMPARE(int(seen.received.size()), 1);
    QCOMPARE(seen.received[0]["file"].value("size", qint64(0)), hugeSize);
    QCOMPARE(QFileInfo(dir + QStringLiteral("/huge.bin")).size(), hugeSize);
    QCOMPARE(sha256Of(dir + QStringLiteral("/huge.bin")), hugeHash);
    qInfo("checking took %lld ms", clock.restart());
    QFile::remove(huge);
    QFile::remove(dir + QStringLiteral("/huge.bin"));

    // A file already there stays as it is; the new ones get -2, -3.
    const QString name = src + QStringLiteral("/name.bin");
    QVERIFY(writeRandomFile(name, 4096));
    {
      // The inner scope closes the file, which writes its buffer out. Without it the hash below
      // could be taken of a file that is still empty.
      QFile old(dir + QStringLiteral("/name.bin"));
      QVERIFY(old.open(QIODevice::WriteOnly));
      old.write("the old one");
    }
    const QByteArray oldHash = sha256Of(dir + QStringLiteral("/name.bin"));
    // The same source is sent twice. The first round finds name.bin taken and must give
    // name-2.bin, the second finds both taken and must give name-3.bin. The hash of the old file
    // is compared again in each round.
    for (const char *expected : {"name-2.bin", "name-3.bin"}) {
      result = send(sender, receiver, {name});
      QVERIFY2(result.ok(), qPrintable(describe(result)));
      seen = collectSession(receiver, 10000);
      QCOMPARE(seen.status, std::string("finished"));
      QCOMPARE(int(seen.received.size()), 1);
      const QString saved = QString::fromStdString(seen.received[0]["file"].value("path", ""));
      QCOMPARE(saved, dir + QLatin1Char('/') + QLatin1String(expected));
      QCOMPARE(sha256Of(saved), sha256Of(name));
      QCOMPARE(sha256Of(dir + QStringLiteral("/name.bin")), oldHash);
    }

    // A text is an entry with its preview and no file.
    const QStringList before = entriesOf(dir);
    result = send(sender, receiver, {QStringLiteral("--text"), QStringLiteral("hello")});
    QVERIFY2(result.ok(), qPrintable(describe(result)));
    seen = collectSession(receiver, 10000);
    QCOMPARE(seen.status, std::string("finished"));
    QCOMPARE(int(seen.received.size()), 1);
    const ordered_json &file = seen.received[0]["file"];
    QCOMPARE(file.value("fileType", ""), std::string("textPreview"));
    QCOMPARE(file.value("preview", ""), std::string("hello"));
    QCOMPARE(file.value("status", ""), std::string("finished"));
    QCOMPARE(entriesOf(dir), before);
    QVERIFY(receiver.tosslyRunning());
  }

  void concurrentSendersAreServedOneAfterAnother() {
    Lab lab(4);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    const QString dir = recvDir(receiver);
    QVERIFY(receiver.startReceiver(dir));
    FilesGuard cleanup;

    QStringList sources;
    for (int i = 1; i <= 3; ++i) {
      // Each source has a name of its own, so no received file is renamed and sources[i - 1] can
      // be matched with host i at the end.
      const QString path = lab.host(i).temp() + QStringLiteral("/from%1.bin").arg(i);
      cleanup.paths << path << dir + QStringLiteral("/from%1.bin").arg(i);
      QVERIFY(writeRandomFile(path, 50 * kMiB));
      sources << path;
      // Each upload takes a while, so the requests arrive while one runs.
      QVERIFY(throttle(lab.host(i), QStringLiteral("200mbit")));
    }
    // Sending starts in a second loop, after all the files are made and all the links slowed. The
    // three requests then come close together, while a 50 MiB upload at 25 MB/s takes about 2
    // seconds.
    for (int i = 1; i <= 3; ++i) {
      QVERIFY(lab.host(i).startTossly({QStringLiteral("send"), QStringLiteral("--to"), receiver.address(),
                                       sources[i - 1], QStringLiteral("--json")}));
    }

    // Session events of the receiver until three sessions are final.
    std::vector<std::string> sendingOrder;
    // Keyed by session id, so a final status reported twice counts once and the loop still waits
    // for three different sessions.
    std::map<std::string, std::string> finalStatus;
    std::string current; // the session in `sending`
    const QDeadlineTimer deadline(90000);
    while (finalStatus.size() < 3 && !deadline.hasExpired()) {
      const auto event = receiver.nextEvent("session", int(qMax<qint64>(1, deadline.remainingTime())));
      QVERIFY2(event,
               qPrintable(QStringLiteral("the receiver stopped reporting sessions\n") +
                          QString::fromUtf8(receiver.log().right(4000)) + QString::fromUtf8(receiver.tosslyErrors()) +
                          QString::fromUtf8(lab.host(1).tosslyErrors()) +
                          QString::fromUtf8(lab.host(2).tosslyErrors()) +
                          QString::fromUtf8(lab.host(3).tosslyErrors())));
      const std::string id = event->value("id", "");
      const std::string status = event->value("status", "");
      if (status == "sending") {
        // If one session is sending, no other may report "sending" before the first has a final
        // status. The same session may repeat it, and it is entered in the order only once.
        QVERIFY2(current.empty() || current == id,
                 qPrintable(QStringLiteral("%1 sending while %2 is")
                                .arg(QString::fromStdString(id), QString::fromStdString(current))));
        if (current != id)
          sendingOrder.push_back(id);
        current = id;
      } else if (isFinalSession(status)) {
        finalStatus[id] = status;
        if (current == id)
          current.clear();
      }
    }
    QCOMPARE(int(finalStatus.size()), 3);
    for (const auto &[id, status] : finalStatus)
      QCOMPARE(status, std::string("finished"));
    QCOMPARE(int(sendingOrder.size()), 3);

    // The order the requests arrived in, from the receiver's log.
    std::vector<std::string> arrived;
    std::vector<std::string> started;
    // An id in an arrival line has at least 8 characters and a space after it, so the five letters
    // of "start" are not taken for one. Start lines are tried first, which keeps each line in one
    // list at most.
    const QRegularExpression arrival(QStringLiteral("server: sendRequest: ([0-9A-Za-z-]{8,}) "));
    const QRegularExpression start(QStringLiteral("server: sendRequest: start (\\S+)"));
    for (const QByteArray &line : receiver.log().split('\n')) {
      const QString text = QString::fromUtf8(line);
      if (const auto match = start.match(text); match.hasMatch())
        started.push_back(match.captured(1).toStdString());
      else if (const auto match2 = arrival.match(text); match2.hasMatch())
        arrived.push_back(match2.captured(1).toStdString());
    }
    QCOMPARE(int(arrived.size()), 3);
    // Without this check the test could pass with three requests that never overlapped, and the
    // order compared below would prove nothing about waiting.
    QVERIFY2(receiver.log().count("server: sendRequest: \xe6\xad\xa3\xe5\x9c\xa8") >= 1, "no request had to wait");
    // Three accounts must agree: the arrivals in the log, the starts in the log and the "sending"
    // events. A later request that overtook an earlier one would break the equality even though
    // every file arrived.
    QVERIFY(arrived == started);
    QVERIFY(arrived == sendingOrder);

    for (int i = 1; i <= 3; ++i) {
      LabHost &host = lab.host(i);
      // The receiver can report a session as finished shortly before the sending process has
      // ended, so its end is waited for. Its last status and the saved file are checked only after
      // that.
      QTRY_VERIFY_WITH_TIMEOUT(!host.tosslyRunning(), 20000);
      const auto last = host.lastEvent("status");
      QVERIFY(last);
      QCOMPARE(last->value("status", ""), std::string("finished"));
      const QString saved = dir + QStringLiteral("/from%1.bin").arg(i);
      QCOMPARE(sha256Of(saved), sha256Of(sources[i - 1]));
    }
  }

  void killedSenderLeavesNoPartialFile() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &sender = lab.host(1);
    const QString dir = recvDir(receiver);
    QVERIFY(receiver.startReceiver(dir));
    FilesGuard cleanup;
    QVERIFY2(startSlowUpload(sender, receiver, cleanup, 8 * kMiB), sender.tosslyErrors().constData());
    // The entry must be seen before the kill. Otherwise the empty folder checked at the end could
    // mean that nothing had been written yet, and not that the part file was removed.
    QTRY_VERIFY_WITH_TIMEOUT(!entriesOf(dir).isEmpty(), 10000); // the upload is being written
    sender.killTossly(SIGKILL);
    QVERIFY(!sender.tosslyRunning());

    QElapsedTimer clock;
    clock.start();
    // SIGKILL gives the sender no chance to cancel, so the receiver has to end the session by
    // itself. That may take a while, hence the long wait, and the time it took is logged.
    const SessionSeen seen = collectSession(receiver, 70000);
    QCOMPARE(seen.status, std::string("finishedWithErrors"));
    qInfo("the session ended %lld ms after the kill", clock.elapsed());
    const ordered_json *item = receivedNamed(seen, "big.bin");
    QVERIFY(item);
    QCOMPARE((*item)["file"].value("status", ""), std::string("failed"));
    QCOMPARE(entriesOf(dir), QStringList());

    // The next sender gets through.
    QVERIFY(throttle(sender, QStringLiteral("10gbit")));
    const QString small = sender.temp() + QStringLiteral("/small.bin");
    QVERIFY(writeRandomFile(small, 64 * 1024));
    arrivesAlone(sender, receiver, small, dir);
  }

  // Uploads are written under a hidden part name: a receiver that dies midway
  // leaves nothing under the final name, and its next start clears the rest.
  void killedReceiverLeavesNoTruncatedFile() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &sender = lab.host(1);
    const QString dir = recvDir(receiver);
    QVERIFY(receiver.startReceiver(dir));
    FilesGuard cleanup;
    cleanup.paths << dir + QStringLiteral("/big.bin");
    // At 200 of 512 MiB the transfer has run for about 8 seconds and some 13 remain. That is long
    // enough for a steady speed and leaves room for the measurement before the kill.
    QVERIFY2(startSlowUpload(sender, receiver, cleanup, 200 * kMiB), sender.tosslyErrors().constData());
    // Seconds into it, the sender's progress tells its speed, near the link's
    // 25 MB/s, and the time the rest takes at that speed, rounded.
    const std::optional<ordered_json> measured = sender.waitForEvent(
        [](const ordered_json &e) { return e.value("event", "") == "progress" && e.contains("secondsLeft"); }, 2000);
    QVERIFY(measured);
    const double speed = measured->value("bytesPerSecond", 0.0);
    QVERIFY2(speed > 5e6 && speed < 30e6, measured->dump().c_str());
    // With 200 MiB sent, 327155712 bytes remain, which at 25 MB/s is about 13 seconds. The allowed
    // difference is then 5 seconds, since 30 percent would be only 3.9. Above about 16.7 seconds
    // the 30 percent is the larger one and applies. A missing "secondsLeft" becomes -1 and fails
    // the lower bound.
    const double expected = double(measured->value("total", qint64(0)) - measured->value("sent", qint64(0))) / speed;
    const double secondsLeft = measured->value("secondsLeft", -1.0);
    QVERIFY2(secondsLeft >= 1 && std::abs(secondsLeft - expected) <= std::max(5.0, expected * 0.3),
             measured->dump().c_str());
    receiver.killTossly(SIGKILL);
    // SIGKILL lets the receiver clean up nothing, so exactly one entry must be left. Only the
    // beginning and the end of its name are checked, and the middle may vary.
    const QStringList left = entriesOf(dir);
    QCOMPARE(left.size(), 1);
    QVERIFY2(left.first().startsWith(QStringLiteral(".big.bin.")) && left.first().endsWith(QStringLiteral(".part")),
             qPrintable(left.first()));
    // The old sender has to be gone before a receiver listens again, so that the new instance
    // meets no rest of the first upload.
    QTRY_VERIFY_WITH_TIMEOUT(!sender.tosslyRunning(), 60000);

    QVERIFY(receiver.startReceiver(dir));
    QTRY_COMPARE_WITH_TIMEOUT(entriesOf(dir), QStringList(), 10000);
    // Logged once the removal, made off the event loop, is reported back.
    QTRY_VERIFY_WITH_TIMEOUT(receiver.log().contains("Removed the unfinished upload"), 10000);
    QVERIFY(throttle(sender, QStringLiteral("10gbit")));
    const QString big = sender.temp() + QStringLiteral("/big.bin");
    arrivesAlone(sender, receiver, big, dir, 120000);
  }

  // Interrupted (Ctrl+C, SIGTERM share the handler) in the middle of an
  // upload, the receiver abandons it, removes its part file and ends at once.
  void interruptedReceiverAbandonsItsUploadAndEnds() {
#ifdef TOSSLY_SANITIZE
    constexpr qint64 kEndsWithinMs = 4000; // the sanitizers slow the teardown
#else
    constexpr qint64 kEndsWithinMs = 2000;
#endif
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &sender = lab.host(1);
    const QString dir = recvDir(receiver);
    QVERIFY(receiver.startReceiver(dir));
    FilesGuard cleanup;
    QVERIFY2(startSlowUpload(sender, receiver, cleanup, 16 * kMiB), sender.tosslyErrors().constData());
    QCOMPARE(entriesOf(dir).size(), 1);

    QElapsedTimer clock;
    clock.start();
    // The call may wait 10 seconds, longer than the limit checked next, so an end that is merely
    // slow is reported with the time it took. The expected exit code is 0 although an upload was
    // cut off.
    QCOMPARE(receiver.interruptTossly(10000), 0);
    QVERIFY2(clock.elapsed() < kEndsWithinMs, qPrintable(QStringLiteral("ended after %1 ms").arg(clock.elapsed())));
    QCOMPARE(entriesOf(dir), QStringList());
    QVERIFY(receiver.log().contains("1 unfinished uploads abandoned"));
  }

  // Every rewrite of the history replaces the whole file in one step: frozen
  // at any moment, or killed, the receiver's store holds the old records or
  // the new ones, never fewer.
  void historySurvivesFreezesAndKills() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &sender = lab.host(1);
    constexpr int kRecords = 4000;
    constexpr int kFreezes = 200;
    {
      // Fills the history before the receiver starts. The scope and the close() make sure that the
      // records are written and this store is gone before another process uses the same files.
      // `history` belongs to the store and is not deleted here.
      RecordStore store(documentsOf(receiver));
      store.registerDefaultCodecs();
      NamedStore *history = runTask(store.open(QStringLiteral("receiveRecord")));
      runTask(history->append(historyRecords(kRecords)));
      runTask(history->close());
    }
    QCOMPARE(storedRecords(receiver), kRecords);
    const QString dir = recvDir(receiver);
    QVERIFY(receiver.startReceiver(dir));
    const QString small = sender.temp() + QStringLiteral("/small.bin");
    QVERIFY(writeRandomFile(small, 4096));
    const QStringList sendSmall{QStringLiteral("send"), QStringLiteral("--to"), receiver.address(), small,
                                QStringLiteral("--json")};

    QRandomGenerator random(QRandomGenerator::global()->generate());
    int sends = 0;
    for (int freeze = 0; freeze < kFreezes; ++freeze) {
      // A new upload starts only when the last one has ended, so uploads keep adding to the
      // history while the freezes go on. bounded(1, 40) gives waits of 1 to 39 ms, which spreads
      // the freezes over different moments of a rewrite.
      if (!sender.tosslyRunning()) {
        QVERIFY(sender.startTossly(sendSmall));
        ++sends;
      }
      QTest::qWait(int(random.bounded(1, 40))); // a random moment, not a state to wait for
      // A stopped process cannot change the files while they are counted. It is continued before
      // the count is checked, so a failed check does not leave it frozen.
      receiver.killTossly(SIGSTOP);
      const int count = storedRecords(receiver);
      receiver.killTossly(SIGCONT);
      // The count may grow, since each upload can add a record, but it must not fall below the
      // 4000 stored at the start.
      QVERIFY2(count >= kRecords, qPrintable(QStringLiteral("freeze %1 found %2 records").arg(freeze).arg(count)));
    }
    qInfo("%d freezes during %d uploads", kFreezes, sends);
    // Freezes prove little unless the history is being rewritten, so a run with fewer than 10
    // uploads fails.
    QVERIFY(sends >= 10);

    int known = storedRecords(receiver);
    for (int kill = 0; kill < 6; ++kill) {
      QVERIFY(sender.startTossly(sendSmall));
      QTest::qWait(int(random.bounded(50, 600)));
      receiver.killTossly(SIGKILL);
      const int count = storedRecords(receiver);
      // The kill can come before or after the new record is stored, so the count may stay the same
      // or rise. It then becomes the lower bound for the next round, and a record that was once
      // seen may not disappear later.
      QVERIFY2(count >= known,
               qPrintable(QStringLiteral("kill %1: %2 records, %3 before").arg(kill).arg(count).arg(known)));
      known = count;
      QVERIFY(receiver.startReceiver(dir));
      const LabResult history = receiver.runTossly({QStringLiteral("history"), QStringLiteral("--json")});
      QVERIFY2(history.ok(), qPrintable(describe(history)));
      // The restarted receiver must offer exactly the records counted on disk, so it could read
      // the file that the kill left and dropped nothing from it.
      QCOMPARE(int(ordered_json::parse(history.out.toStdString()).size()), count);
    }
  }

  void fullDiskFailsTheItemAndBothKeepWorking() {
    Lab lab(2);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &sender = lab.host(1);
    const QString dir = receiver.temp() + QStringLiteral("/small-disk");
    TmpfsGuard tmpfs(dir);
    // The receiver saves into a disk of 20 MiB and is sent 50 MiB, so the space runs out in the
    // middle of the upload. The mount must come before the receiver starts, or the folder it uses
    // would be on the ordinary disk.
    QVERIFY(tmpfs.mount(QStringLiteral("20m")));
    QVERIFY(receiver.startReceiver(dir));
    FilesGuard cleanup;

    const QString big = sender.temp() + QStringLiteral("/big.bin");
    cleanup.paths << big;
    QVERIFY(writeRandomFile(big, 50 * kMiB));
    LabResult result = send(sender, receiver, {big}, 60000);
    QVERIFY2(result.exitCode == 1, qPrintable(describe(result)));
    // The receiver knows why; the sender's user is told.
    QVERIFY2(result.err.contains("big.bin (no space left on the receiving device)"), qPrintable(describe(result)));
    SessionSeen seen = collectSession(receiver, 20000);
    // Any final status is accepted here. What counts is that the session ends and that its item is
    // marked as failed.
    QVERIFY2(!seen.status.empty(), "the session did not end");
    const ordered_json *item = receivedNamed(seen, "big.bin");
    QVERIFY(item);
    QCOMPARE((*item)["file"].value("status", ""), std::string("failed"));
    // The part file must be gone, which also gives its space back. The small file sent next needs
    // that space.
    QCOMPARE(entriesOf(dir), QStringList());
    QVERIFY(receiver.tosslyRunning());

    const QString small = sender.temp() + QStringLiteral("/small.bin");
    QVERIFY(writeRandomFile(small, 100 * 1024));
    result = send(sender, receiver, {small});
    QVERIFY2(result.ok(), qPrintable(describe(result)));
    seen = collectSession(receiver, 10000);
    QCOMPARE(seen.status, std::string("finished"));
    QCOMPARE(entriesOf(dir), QStringList{QStringLiteral("small.bin")});
    QCOMPARE(sha256Of(dir + QStringLiteral("/small.bin")), sha256Of(small));
    receiver.killTossly(SIGKILL); // nothing may hold the tmpfs when it goes
  }

  void cancelFromTheSenderOnlyCounts() {
    Lab lab(3);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &sender = lab.host(1);
    LabHost &stranger = lab.host(2);
    const QString dir = recvDir(receiver);
    QVERIFY(receiver.startReceiver(dir));
    FilesGuard cleanup;
    // Acting after 4 MiB leaves most of the roughly 21 seconds of the upload for the request from
    // the other host and the pause after it.
    QVERIFY2(startSlowUpload(sender, receiver, cleanup, 4 * kMiB), sender.tosslyErrors().constData());
    const auto sending = receiver.waitForEvent(
        [](const ordered_json &e) { return e.value("event", "") == "session" && e.value("status", "") == "sending"; },
        5000);
    QVERIFY(sending);

    // A cancel from another address changes nothing.
    if (QFileInfo::exists(QStringLiteral("/usr/bin/curl"))) {
      QByteArray out;
      const int code = stranger.exec({QStringLiteral("curl"), QStringLiteral("-k"), QStringLiteral("-s"),
                                      QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                                      QStringLiteral("%{http_code}"), QStringLiteral("-X"), QStringLiteral("POST"),
                                      QStringLiteral("https://%1:12100/api/zephyn/v1/cancel").arg(receiver.address())},
                                     &out, 10000);
      // Without an option to fail on HTTP errors, curl ends with 0 for any answer, so this shows
      // only that the receiver replied. Both 2xx and 4xx are accepted, because the test is about
      // the session staying as it is.
      QCOMPARE(code, 0);
      QVERIFY2(out.startsWith('2') || out.startsWith('4'), out.constData());
      // Gives a wrongly accepted cancel time to show. The session, the sending process and the log
      // are looked at only after that.
      QTest::qWait(1000);
      const auto last = receiver.lastEvent("session");
      QVERIFY(last);
      QCOMPARE(last->value("status", ""), std::string("sending"));
      QVERIFY(sender.tosslyRunning());
      QVERIFY2(!receiver.log().contains("cancelBySender result"), receiver.log().right(2000).constData());
    } else {
      qWarning("curl is missing: the cancel from another address is not tried");
    }

    // SIGINT on the sender cancels both sides.
    QCOMPARE(sender.interruptTossly(10000), 1);
    const auto last = sender.lastEvent("status");
    QVERIFY(last);
    QCOMPARE(last->value("status", ""), std::string("canceledBySender"));
    // The sender aborts its upload first and tells the receiver to cancel
    // after: the receiver ends the session on whichever reaches it first,
    // the cancel (canceledBySender) or the broken upload of its only item
    // (finishedWithErrors). Under the sanitizers the broken upload often wins.
    const SessionSeen seen = collectSession(receiver, 10000);
    QVERIFY2(seen.status == "canceledBySender" || seen.status == "finishedWithErrors", seen.status.c_str());
    QTRY_COMPARE_WITH_TIMEOUT(entriesOf(dir), QStringList(), 5000);
    QVERIFY(receiver.tosslyRunning());
  }
};

// Runs the tests with an event loop but no display, which suits a machine used through a console.
// The moc output is included below because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestLabTransfer)
#include "tst_lab_transfer.moc"
