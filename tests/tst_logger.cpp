/*
 * Checks the logger at two levels: the static formatting functions are called directly, and file
 * output is read back from log/log.txt under a temporary directory. The data-driven tests run once
 * per row, with inputs and expected results side by side. For the file tests a logger has to be
 * given its folder with init() before messages are written, and the results are compared as raw
 * bytes. The export tests use a fake platform that records which folders were opened, so no file
 * manager is started.
 */
#include "support/fake_platform.h"
#include "utils/logger.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TestLogger : public QObject {
  Q_OBJECT
private Q_SLOTS:
  // The last input is the microsecond within the second. A value divisible by 1000 prints three
  // fraction digits and other values print six: 125000 gives .125, 125381 gives .125381, and 1
  // gives .000001 with its leading zeros.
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
    // Both fraction lengths are accepted because the line carries the current time, which now and
    // then falls on a whole millisecond. The full-width colon is not ASCII, so the match also
    // fails if the message is not written as UTF-8.
    static const QRegularExpression shape(
        QStringLiteral(R"(^\d\d:\d\d:\d\d\.\d{3}(\d{3})? zephyn_client - ssdp start：x\n$)"));
    QVERIFY2(shape.match(QString::fromUtf8(line)).hasMatch(), line.constData());
  }

  void appendsAcrossStartsAndKeepsOrder() {
    QTemporaryDir dir;
    {
      // The inner scope destroys the first logger before the second one opens the same folder,
      // which makes this two runs in succession and not two writers at once.
      Logger first;
      first.init(dir.path());
      first.info(QStringLiteral("first run"));
      first.error(QStringLiteral("ssdp _sendData:"));
    }
    Logger second;
    second.init(dir.path());
    for (int i = 0; i < 100; ++i)
      second.debug(QStringLiteral("line %1").arg(i));

    // The second logger is still alive here, so its lines have to reach the file without waiting
    // for its destructor.
    QFile file(dir.path() + QStringLiteral("/log/log.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 103); // 102 lines and the empty tail after the last "\n"
    QVERIFY(lines[0].endsWith(" zephyn_client - first run"));
    QVERIFY(lines[1].endsWith(" - ssdp _sendData:"));
    for (int i = 0; i < 100; ++i)
      QVERIFY(lines[2 + i].endsWith(QStringLiteral(" - line %1").arg(i).toUtf8()));
  }

  void longMessagesAreCut_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expectedText");
    const qsizetype max = Logger::kMaxMessageChars;
    QTest::newRow("at the bound") << QString(max, QLatin1Char('a')) << QString(max, QLatin1Char('a'));
    QTest::newRow("one over") << QString(max + 1, QLatin1Char('a'))
                              << QString(max, QLatin1Char('a')) + QStringLiteral(" ... (1 more characters)");
    QTest::newRow("ten megabytes") << QString(10'000'000, QLatin1Char('n'))
                                   << QString(max, QLatin1Char('n')) +
                                          QStringLiteral(" ... (%1 more characters)").arg(10'000'000 - max);
    // A character outside the basic plane is never split in two.
    const QString clef = QString::fromUtf8("\xF0\x9D\x84\x9E");
    // The message is max + 2 UTF-16 units long: max - 1 letters, two units for the clef and one
    // for the b. A cut at max would keep half of the clef, so the cut moves back to max - 1 and
    // the suffix counts 2 + 1 = 3 dropped units.
    QTest::newRow("pair across the bound")
        << QString(max - 1, QLatin1Char('a')) + clef + QStringLiteral("b")
        << QString(max - 1, QLatin1Char('a')) + QStringLiteral(" ... (3 more characters)");
  }
  void longMessagesAreCut() {
    QFETCH(QString, message);
    QFETCH(QString, expectedText);
    const QString line = QString::fromUtf8(Logger::formatLine(std::chrono::system_clock::now(), message));
    // The first " - " is the one after the program name; adding its three characters gives the
    // start of the message.
    const qsizetype start = line.indexOf(QStringLiteral(" - ")) + 3;
    QCOMPARE(line.mid(start), expectedText + QLatin1Char('\n'));
  }

  // Writes `lines` numbered lines with the given bound and checks what is on
  // disk: how many files, that each stays within the bound, and that the
  // files, oldest first, hold the newest lines in order without a gap.
  void rotation_data() {
    QTest::addColumn<qint64>("maxFileBytes");
    QTest::addColumn<int>("keptFiles");
    QTest::addColumn<int>("messageChars");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("expectedFiles");
    QTest::addColumn<bool>("allKept");
    // Every line is 60 to 63 bytes: time, name and a message of 30 characters.
    QTest::newRow("below the bound") << qint64(4096) << 3 << 30 << 50 << 1 << true;
    // With lines of 60 to 63 bytes a 4096-byte file holds 65 to 68 of them. So 100 lines need two
    // files, 230 lines need all four (three hold at most 204), and 1000 lines exceed the 272 that
    // four files can hold.
    QTest::newRow("one rotation") << qint64(4096) << 3 << 30 << 100 << 2 << true;
    QTest::newRow("fills every kept file") << qint64(4096) << 3 << 30 << 230 << 4 << true;
    QTest::newRow("drops the oldest") << qint64(4096) << 3 << 30 << 1000 << 4 << false;
    QTest::newRow("one kept file") << qint64(4096) << 1 << 30 << 1000 << 2 << false;
    QTest::newRow("none kept: starts over") << qint64(4096) << 0 << 30 << 1000 << 1 << false;
    // Each line alone is 230 or 233 bytes, over the bound of 100. It is still written whole, one
    // line to a file, so the last four of the ten lines remain.
    QTest::newRow("lines over the bound") << qint64(100) << 3 << 200 << 10 << 4 << false;
  }
  void rotation() {
    QFETCH(qint64, maxFileBytes);
    QFETCH(int, keptFiles);
    QFETCH(int, messageChars);
    QFETCH(int, lines);
    QFETCH(int, expectedFiles);
    QFETCH(bool, allKept);
    QTemporaryDir dir;
    {
      Logger log;
      log.init(dir.path(), LogRotation{maxFileBytes, keptFiles});
      for (int i = 0; i < lines; ++i)
        log.info(QStringLiteral("%1").arg(i, messageChars, 10, QLatin1Char('0')));
    }
    const QString base = dir.path() + QStringLiteral("/log/log.txt");
    // A higher number means an older file, so prepending while counting up leaves the oldest first
    // and log.txt last.
    QStringList paths{base};
    for (int number = 1; QFile::exists(base + QLatin1Char('.') + QString::number(number)); ++number)
      paths.prepend(base + QLatin1Char('.') + QString::number(number));
    QCOMPARE(paths.size(), expectedFiles);
    // The loop above stops at the first missing number. Counting the whole folder as well catches
    // a file left beyond a gap or under another name.
    QCOMPARE(QDir(dir.path() + QStringLiteral("/log")).entryList(QDir::Files).size(), expectedFiles);

    QList<int> numbers;
    for (const QString &path : std::as_const(paths)) {
      QFile file(path);
      QVERIFY(file.open(QIODevice::ReadOnly));
      const QByteArray bytes = file.readAll();
      const qsizetype lineCount = bytes.count('\n');
      QVERIFY2(bytes.size() <= maxFileBytes || lineCount == 1, qPrintable(path));
      QVERIFY(lineCount >= 1);
      for (const QByteArray &line : bytes.split('\n')) {
        // The message is a zero-padded decimal number after the last space, so 0000...42 reads
        // back as 42. The empty piece after the final newline is skipped.
        if (!line.isEmpty())
          numbers.append(line.mid(line.lastIndexOf(' ') + 1).toInt());
      }
    }
    QCOMPARE(numbers.last(), lines - 1);
    for (qsizetype i = 1; i < numbers.size(); ++i)
      QCOMPARE(numbers[i], numbers[i - 1] + 1);
    QCOMPARE(numbers.first() == 0, allKept);
  }

  // A file left by an earlier run counts towards the bound from the start.
  void rotationCountsTheExistingFile() {
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/log")));
    QFile earlier(dir.path() + QStringLiteral("/log/log.txt"));
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    // These 991 bytes leave 33 free under the bound of 1024. The new line takes at least 45, so
    // the logger has to move the old file away before it writes.
    earlier.write(QByteArray(990, 'x') + '\n');
    earlier.close();
    Logger log;
    log.init(dir.path(), LogRotation{1024, 3});
    log.info(QStringLiteral("after the start"));

    QFile moved(dir.path() + QStringLiteral("/log/log.txt.1"));
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QCOMPARE(moved.readAll(), QByteArray(990, 'x') + '\n');
    QFile current(dir.path() + QStringLiteral("/log/log.txt"));
    QVERIFY(current.open(QIODevice::ReadOnly));
    QVERIFY(current.readAll().endsWith(" - after the start\n"));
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
    // The folder goes away after init(), so exportLog() has to look at the disk when it is called
    // and can't rely on the folder having existed earlier.
    QVERIFY(QDir(dir.path() + QStringLiteral("/log")).removeRecursively());
    log.exportLog(platform);
    QVERIFY(platform.opened.isEmpty());
  }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
