// The command line's own small pieces that hold logic: the HOST[:PORT] that
// `tossly trust` and `tossly peers --add` take (and the window's address
// field), and the question `tossly serve --accept ask` puts.
#include "cli/offer_question.h"
#include "config/host_port.h"

#include <QTest>

// Qt Test runs each _data slot first and then its partner once per row, and QFETCH reads the
// columns by name. The values of a row must follow the order and the exact types of the addColumn
// calls.
class TestCliParts : public QObject {
  Q_OBJECT

private Q_SLOTS:
  // Refused rows carry port 0 as filler, since hostPort() does not look at the port when the host
  // is empty. Accepted rows without a port expect 12100.
  void hostPort_data() {
    QTest::addColumn<QString>("text");
    // Empty when the text is refused.
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("address") << "10.77.0.12"
                             << "10.77.0.12" << 12100;
    QTest::newRow("address and port") << "10.77.0.12:12101"
                                      << "10.77.0.12" << 12101;
    // Spaces at the ends are trimmed, while the row "space inside" shows that one within the name
    // is refused.
    QTest::newRow("spaces around") << " 192.168.1.5 "
                                   << "192.168.1.5" << 12100;
    QTest::newRow("host name") << "host2"
                               << "host2" << 12100;
    // 65535 is the highest port taken; "port too big" tries 65536, one past it.
    QTest::newRow("dotted host name and port") << "pc-1.lan:65535"
                                               << "pc-1.lan" << 65535;
    QTest::newRow("lowest port") << "h:1"
                                 << "h" << 1;
    QTest::newRow("empty") << ""
                           << "" << 0;
    QTest::newRow("scheme") << "https://10.77.0.12"
                            << "" << 0;
    QTest::newRow("path") << "10.77.0.12/api"
                          << "" << 0;
    QTest::newRow("user") << "me@host2"
                          << "" << 0;
    QTest::newRow("scheme with a port") << "http://host2:12100"
                                        << "" << 0;
    QTest::newRow("trailing slash") << "10.77.0.12/"
                                    << "" << 0;
    QTest::newRow("user and port") << "me@10.77.0.12:12100"
                                   << "" << 0;
    // Neither the bracketed nor the bare form of IPv6 is taken, so a colon can do no more than
    // introduce a port.
    QTest::newRow("bracketed IPv6 with a port") << "[::1]:12100"
                                                << "" << 0;
    QTest::newRow("query") << "host2?x=1"
                           << "" << 0;
    QTest::newRow("IPv6") << "::1"
                          << "" << 0;
    QTest::newRow("port zero") << "host2:0"
                               << "" << 0;
    QTest::newRow("port too big") << "host2:65536"
                                  << "" << 0;
    QTest::newRow("port not a number") << "host2:http"
                                       << "" << 0;
    // QString's own number conversion takes a leading plus sign, so the parser has to look at the
    // characters and not just convert them.
    QTest::newRow("port signed") << "host2:+80"
                                 << "" << 0;
    QTest::newRow("empty port") << "host2:"
                                << "" << 0;
    QTest::newRow("empty host") << ":12100"
                                << "" << 0;
    // Digits and dots would also pass as host name labels. The refusal shows that text looking
    // like an IPv4 address must be a complete one.
    QTest::newRow("three numbers") << "10.77.0"
                                   << "" << 0;
    QTest::newRow("number past 255") << "10.77.0.256"
                                     << "" << 0;
    // Some address parsers read a leading zero as octal, which would turn 077 into 63 and name
    // another machine.
    QTest::newRow("leading zero") << "10.077.0.1"
                                  << "" << 0;
    QTest::newRow("label with underscore") << "my_host"
                                           << "" << 0;
    QTest::newRow("label starting with a dash") << "-host"
                                                << "" << 0;
    QTest::newRow("empty label") << "a..b"
                                 << "" << 0;
    // A DNS label holds at most 63 characters, so 64 is the shortest length that is too long.
    QTest::newRow("label too long") << QString(64, QLatin1Char('a')) << "" << 0;
    QTest::newRow("space inside") << "host 2"
                                  << "" << 0;
  }
  void hostPort() {
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QString error;
    const std::optional<HostPort> parsed = parseHostPort(text, &error);
    // An empty expected host selects the refusal check: no result, and a reason for the user in
    // `error`.
    if (host.isEmpty()) {
      // The passing case is an empty optional, which must not be dereferenced, hence the inner
      // test. On failure the message names the host that was wrongly taken.
      QVERIFY2(!parsed, qPrintable(parsed ? parsed->host : QString()));
      QVERIFY(!error.isEmpty());
    } else {
      QVERIFY2(parsed, qPrintable(error));
      // The outer parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      QCOMPARE(*parsed, (HostPort{host, port}));
    }
  }

  void question_data() {
    QTest::addColumn<QList<IncomingOffer::File>>("files");
    QTest::addColumn<int>("fileCount");
    QTest::addColumn<qint64>("totalBytes");
    QTest::addColumn<bool>("withText");
    QTest::addColumn<QString>("senderName");
    QTest::addColumn<QString>("question");
    // The sizes add up to 1 + 2 + 13002342 = 13002345 bytes, and divided by 1024 * 1024 that is
    // 12.4 MB.
    const QList<IncomingOffer::File> three{{"a.txt", 1}, {"b.txt", 2}, {"c.bin", 13002342}};
    QTest::newRow("files") << three << 3 << qint64(13002345) << false << "host2"
                           << "Accept 3 files (12.4 MB) from host2?";
    // Three files are listed but 40 are announced, and the question must follow fileCount and
    // totalBytes, not the list: 2048 / 1024 gives 2.0 KB.
    QTest::newRow("more files than listed") << three << 40 << qint64(2048) << false << "host2"
                                            << "Accept 40 files (2.0 KB) from host2?";
    // A single file is named instead of counted; 1229 / 1024 rounds to 1.2 KB.
    QTest::newRow("one file") << QList<IncomingOffer::File>{{"a.txt", 1229}} << 1 << qint64(1229) << false << "host2"
                              << "Accept a.txt (1.2 KB) from host2?";
    QTest::newRow("a text") << QList<IncomingOffer::File>{} << 0 << qint64(0) << true << "host2"
                            << "Accept a text from host2?";
    QTest::newRow("files and a text") << three << 3 << qint64(13002345) << true << "host2"
                                      << "Accept 3 files (12.4 MB) and a text from host2?";
    // A sender name of blanks counts as none, so the address set in question() takes its place.
    QTest::newRow("no name: the address") << QList<IncomingOffer::File>{} << 0 << qint64(0) << true << " "
                                          << "Accept a text from 10.77.0.12?";
    // ESC, line feed and carriage return each become a space, so a name sent by another device can
    // neither steer the terminal nor break the question into lines.
    QTest::newRow("escapes in names") << QList<IncomingOffer::File>{{"a\x1b[2Jb\n.txt", 5}} << 1 << qint64(5) << false
                                      << "evil\rhost"
                                      << "Accept a [2Jb .txt (5 B) from evil host?";
  }
  void question() {
    QFETCH(QList<IncomingOffer::File>, files);
    QFETCH(int, fileCount);
    QFETCH(qint64, totalBytes);
    QFETCH(bool, withText);
    QFETCH(QString, senderName);
    QFETCH(QString, question);
    IncomingOffer offer;
    offer.sender.name = senderName;
    offer.sender.ip = {QStringLiteral("10.77.0.12")};
    offer.files = files;
    offer.fileCount = fileCount;
    offer.totalBytes = totalBytes;
    // Without this the offer keeps its default text, which has to count as no text for the "files"
    // row to hold.
    if (withText)
      offer.text = QStringLiteral("hello");
    QCOMPARE(offerQuestion(offer), question);
  }

  void printableTextIsBounded() {
    // The limit applies to the kept characters and the dots come on top: 100 characters cut to 10
    // give 13 in all. Exactly 10 stay as they are.
    QCOMPARE(printableText(QString(100, QLatin1Char('x')), 10), QString(10, QLatin1Char('x')) + QStringLiteral("..."));
    QCOMPARE(printableText(QString(10, QLatin1Char('x')), 10), QString(10, QLatin1Char('x')));
    // A character outside the BMP counts once and is never cut in half.
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    // Each smile takes two UTF-16 units, so the input has a size of 4. Cutting after one unit
    // would leave half a pair.
    QCOMPARE(printableText(smile + smile, 1), smile + QStringLiteral("..."));
    // Lone surrogates and direction overrides become spaces.
    QCOMPARE(printableText(QString(QChar(0xD800)) + QChar(0x202E) + QStringLiteral("a")), QStringLiteral("  a"));
  }

  // The expected answer travels as an int so that -1 can stand for an empty optional; no
  // enumerator may have that value.
  void answer_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("answer"); // -1: none
    QTest::newRow("y") << "y" << int(OfferAnswer::accept);
    QTest::newRow("Yes, spaced") << "  Yes " << int(OfferAnswer::accept);
    QTest::newRow("n") << "n" << int(OfferAnswer::decline);
    QTest::newRow("NO") << "NO" << int(OfferAnswer::decline);
    QTest::newRow("a") << "a" << int(OfferAnswer::acceptAlways);
    QTest::newRow("always") << "always" << int(OfferAnswer::acceptAlways);
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("other word") << "sure" << -1;
    // The whole trimmed line has to be one known word; a valid first letter is not enough.
    QTest::newRow("two answers") << "y n" << -1;
  }
  void answer() {
    QFETCH(QString, line);
    QFETCH(int, answer);
    const std::optional<OfferAnswer> parsed = parseOfferAnswer(line);
    QCOMPARE(parsed ? int(*parsed) : -1, answer);
  }
};

QTEST_GUILESS_MAIN(TestCliParts)
#include "tst_cli_parts.moc"
