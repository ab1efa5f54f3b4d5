// A hostile sender beside a real peer, on hosts of a lab of network
// namespaces (tests/support/lab.h): an offer far too large, and an accepted
// offer whose sender never uploads, must neither freeze the receiving
// instance nor keep the real peer out. Needs root and curl; nothing leaves
// the lab's namespaces.
#include "support/lab.h"
#include "support/process_stats.h"
#include "support/test_files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// "Within a few seconds" on a loaded two-core machine: the receiver gives a
// silent session 5 s before the waiting peer gets its turn.
constexpr qint64 kPeerSendBoundMs = 20000;
constexpr qint64 kRssBoundKiB = 200 * 1024;

// A send request offering `count` one-byte items, as text.
QByteArray offerText(qsizetype count) {
  // Plain literals: moc misreads some raw strings.
  QByteArray text =
      "{\"info\":{\"name\":\"attacker\",\"token\":\"attacker-token\",\"deviceType\":\"android\"},\"files\":{";
  text.reserve(count * 110 + 200);
  for (qsizetype i = 0; i < count; ++i) {
    const QByteArray id = "item-" + QByteArray::number(i);
    if (i > 0)
      text += ',';
    text += "\"" + id + "\":{\"id\":\"" + id + "\",\"fileName\":\"f" + QByteArray::number(i) +
            ".bin\",\"size\":1,\"fileType\":\"other\",\"preview\":null}";
  }
  text += "},\"requestId\":\"attack-" + QByteArray::number(count) + "\"}";
  return text;
}

} // namespace

class TestLabHostileSender : public QObject {
  Q_OBJECT

  // POSTs the file `body` to the send-request route of `to` with curl on
  // `from`; the HTTP status, or a negative number when curl failed.
  static int postOffer(LabHost &from, LabHost &to, const QString &body, QByteArray *answer = nullptr) {
    const QString answerPath = from.temp() + QStringLiteral("/answer.json");
    QByteArray status;
    const int code = from.exec(
        {QStringLiteral("curl"), QStringLiteral("-k"), QStringLiteral("-s"), QStringLiteral("--max-time"),
         QStringLiteral("60"), QStringLiteral("-o"), answerPath, QStringLiteral("-w"), QStringLiteral("%{http_code}"),
         QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
         QLatin1Char('@') + body, QStringLiteral("https://%1:12100/api/zephyn/v1/send-request").arg(to.address())},
        &status, 70000);
    if (answer) {
      QFile file(answerPath);
      *answer = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    return code == 0 ? status.toInt() : -1 - code;
  }

  // The real peer sends 1 MiB; it must arrive intact within the bound.
  static void peerSendArrives(LabHost &peer, LabHost &receiver, const QString &dir, const QString &name) {
    const QString source = peer.temp() + QLatin1Char('/') + name;
    QVERIFY(writeFile(source, randomBytes(kMiB)));
    QElapsedTimer clock;
    clock.start();
    const LabResult result = peer.runTossly(
        {QStringLiteral("send"), QStringLiteral("--to"), receiver.address(), source, QStringLiteral("--json")},
        int(kPeerSendBoundMs) + 10000);
    const qint64 took = clock.elapsed();
    qInfo("the peer's 1 MiB took %lld ms", took);
    QVERIFY2(result.ok(), qPrintable(QString::fromLocal8Bit(result.err)));
    QVERIFY2(took < kPeerSendBoundMs, qPrintable(QString::number(took)));
    QCOMPARE(sha256Of(dir + QLatin1Char('/') + name), sha256Of(source));
  }

  static void memoryStaysBounded(LabHost &receiver) {
    const qint64 rss = rssKiB(receiver.tosslyPid());
    qInfo("receiver RSS %lld KiB", rss);
    QVERIFY(rss > 0);
    QVERIFY2(!kResidentMemoryTells || rss < kRssBoundKiB, qPrintable(QString::number(rss)));
  }

private Q_SLOTS:
  void initTestCase() {
    QString why;
    if (!Lab::available(&why))
      QSKIP(qPrintable(QStringLiteral("no lab here: ") + why));
    if (qEnvironmentVariableIsEmpty("TOSSLY_BIN"))
      QSKIP("TOSSLY_BIN is not set");
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/curl")))
      QSKIP("curl is missing");
  }

  void hugeOfferIsRefusedAndThePeerGetsThrough() {
    Lab lab(3);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &peer = lab.host(1);
    LabHost &attacker = lab.host(2);
    const QString dir = receiver.temp() + QStringLiteral("/recv");
    QVERIFY(receiver.startReceiver(dir));

    const QString body = attacker.temp() + QStringLiteral("/offer.json");
    QVERIFY(writeFile(body, offerText(100000)));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(postOffer(attacker, receiver, body), 413);
    qInfo("the offer of 100,000 files was refused after %lld ms", clock.elapsed());
    QVERIFY(clock.elapsed() < 10000);
    QVERIFY(receiver.log().contains("refused: more than 10000 files"));

    peerSendArrives(peer, receiver, dir, QStringLiteral("after-huge.bin"));
    memoryStaysBounded(receiver);
    QVERIFY(receiver.tosslyRunning());
  }

  void silentOfferGivesWayToThePeer() {
    Lab lab(3);
    QVERIFY2(lab.ok(), qPrintable(lab.error()));
    LabHost &receiver = lab.host(0);
    LabHost &peer = lab.host(1);
    LabHost &attacker = lab.host(2);
    const QString dir = receiver.temp() + QStringLiteral("/recv");
    QVERIFY(receiver.startReceiver(dir));

    // Accepted, with a token for its item, and then nothing more.
    const QString body = attacker.temp() + QStringLiteral("/offer.json");
    QVERIFY(writeFile(body, offerText(3)));
    QByteArray answer;
    QCOMPARE(postOffer(attacker, receiver, body, &answer), 200);
    QVERIFY2(answer.contains("item-0"), answer.constData());

    peerSendArrives(peer, receiver, dir, QStringLiteral("after-silent.bin"));
    QVERIFY(receiver.log().contains("no upload begun within"));
    // The silent sender's items never arrive, and the peer's is all there is.
    QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList{QStringLiteral("after-silent.bin")});
    memoryStaysBounded(receiver);
    QVERIFY(receiver.tosslyRunning());
  }
};

QTEST_GUILESS_MAIN(TestLabHostileSender)
#include "tst_lab_hostile_sender.moc"
