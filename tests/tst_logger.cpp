#include "support/fake_platform.h"
#include "utils/logger.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TestLogger : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void timeOfDay_data() {
    QTest::addColumn<int>("hour");
    QTest::addColumn<int>("minute");
    QTest::addColumn<int>("second");
    QTest::addColumn<int>("micro");
    QTest::addColumn<QString>("expected");
    QTest::newRow("whole milliseconds") << 14 << 3 << 7 << 125000 << "14:03:07.125";
    QTest::newRow("with microseconds") << 14 << 3 << 7 << 125381 << "14:03:07.125381";
    QTest::newRow("midnight") << 0 << 0 << 0 << 0 << "00:00:00.000";
    QTest::newRow("one microsecond") << 23 << 59 << 59 << 1 << "23:59:59.000001";
    QTest::newRow("last microsecond") << 9 << 5 << 1 << 999999 << "09:05:01.999999";
  }
  void timeOfDay() {
    QFETCH(int, hour);
    QFETCH(int, minute);
    QFETCH(int, second);
    QFETCH(int, micro);
    QFETCH(QString, expected);
    QCOMPARE(Logger::formatTimeOfDay(hour, minute, second, micro), expected);
  }

  void lineFormat() {
    const QByteArray line = Logger::formatLine(std::chrono::system_clock::now(), QStringLiteral("ssdp start：x"));
    static const QRegularExpression shape(
        QStringLiteral(R"(^\d\d:\d\d:\d\d\.\d{3}(\d{3})? zephyn_client - ssdp start：x\n$)"));
    QVERIFY2(shape.match(QString::fromUtf8(line)).hasMatch(), line.constData());
  }

  void appendsAcrossStartsAndKeepsOrder() {
    QTemporaryDir dir;
    {
      Logger first;
      first.init(dir.path());
      first.info(QStringLiteral("first run"));
      first.error(QStringLiteral("ssdp _sendData:"));
    }
    Logger second;
    second.init(dir.path());
    for (int i = 0; i < 100; ++i)
      second.debug(QStringLiteral("line %1").arg(i));

    QFile file(dir.path() + QStringLiteral("/log/log.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 103); // 102 lines and the empty tail after the last "\n"
    QVERIFY(lines[0].endsWith(" zephyn_client - first run"));
    QVERIFY(lines[1].endsWith(" - ssdp _sendData:"));
    for (int i = 0; i < 100; ++i)
      QVERIFY(lines[2 + i].endsWith(QStringLiteral(" - line %1").arg(i).toUtf8()));
  }

  void exportLogOpensTheFolder() {
    QTemporaryDir dir;
    FakePlatform platform;
    Logger missing;
    missing.exportLog(platform); // never initialised: no folder, nothing opened
    QVERIFY(platform.opened.isEmpty());

    Logger log;
    log.init(dir.path());
    log.info(QStringLiteral("x"));
    log.exportLog(platform);
    QCOMPARE(platform.opened, QStringList{dir.path() + QStringLiteral("/log")});
  }

  void exportLogWithoutFolderDoesNothing() {
    QTemporaryDir dir;
    FakePlatform platform;
    Logger log;
    log.init(dir.path());
    QVERIFY(QDir(dir.path() + QStringLiteral("/log")).removeRecursively());
    log.exportLog(platform);
    QVERIFY(platform.opened.isEmpty());
  }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
