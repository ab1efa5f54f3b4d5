/*
 * Checks the text format of announcement datagrams and what a listener decides on receiving one.
 * Sample header lines are changed one at a time and passed to handleDatagram with a fixed local
 * token and clock, so the expected device can be written out exactly. buildDatagram is compared
 * byte for byte, and its output is also fed back into handleDatagram to hold both sides to one
 * format. The captured log is part of the result: an invalid datagram must leave one line, the
 * other outcomes none. The last tests cut and corrupt a valid datagram to reach inputs that the
 * tables do not list.
 */
#include "ssdp/ssdp_datagram.h"
#include "support/log_capture.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QUuid>

// The announcement format and the listener's decisions, without sockets.

Q_DECLARE_METATYPE(Device)
Q_DECLARE_METATYPE(SsdpMessageType)
Q_DECLARE_METATYPE(SsdpAction::Kind)

namespace {

// Passed to handleDatagram as the receive time. Because the clock is a parameter, heard() can
// expect exactly this value back in aliveDuration.
constexpr qint64 kNow = 1700000000123;
// Must stay equal to the DUID spelled out in build_data(), which compares whole datagrams.
const QString kDuid = QStringLiteral("1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b");
// Differs from the "peer-token" of sampleDevice(), so the sample datagrams count as coming from
// another device. A test that wants the sender's own view passes "peer-token" instead.
const QString kLocalToken = QStringLiteral("local-token");

// The addresses are not in text order. Sending keeps the order given here and receiving sorts it,
// so build() and heard() expect different lists from the same device.
Device sampleDevice() {
  Device d;
  d.ip = {QStringLiteral("192.168.1.5"), QStringLiteral("10.0.0.2")};
  d.port = 12101;
  d.name = QStringLiteral("desk");
  d.deviceType = DeviceType::macOS;
  d.token = QStringLiteral("peer-token");
  return d;
}

// sampleDevice as a listener hears it in a datagram with cache control `dc`.
Device heard(qint64 dc = 15) {
  Device d = sampleDevice();
  d.ip = {QStringLiteral("10.0.0.2"), QStringLiteral("192.168.1.5")};
  // Despite its name the field holds a moment, the time of receipt, and not a length of time.
  d.aliveDuration = kNow;
  d.cacheControl = dc;
  return d;
}

// CRLF goes between lines and not after the last one, so the final header of a sample ends where
// the datagram ends. Rows that append raw text must bring their own "\r\n".
QByteArray lines(const QByteArrayList &all) { return all.join("\r\n"); }

// The header lines of a sample "alive", in the order they are sent.
QByteArrayList aliveLines() {
  // Written by hand instead of taken from buildDatagram, so the parsing rows do not depend on the
  // builder being right. aliveWith() counts on the start line being at index 0.
  return {"MIRWEN * HTTP/1.1",
          "version: 1.0.0",
          "TYPE: alive",
          "DTOKEN: peer-token",
          "DUID: 1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",
          "DI: [\"192.168.1.5\",\"10.0.0.2\"]",
          "DN: desk",
          "DP: 12101",
          "DT: macOS",
          "DC: 15"};
}

// The sample "alive" with the line of header `name` replaced by `line`
// (removed when `line` is empty).
QByteArray aliveWith(const QByteArray &name, const QByteArray &line) {
  QByteArrayList all = aliveLines();
  // Starts at 1 to leave the start line alone; rows that need another start line assign index 0
  // themselves.
  for (qsizetype i = 1; i < all.size(); ++i) {
    // The colon is part of the match, so a name cannot match a longer one that merely begins with
    // it. The search is case-sensitive and takes the name as sent, for example "DP", even when the
    // replacement says "dp: 4242".
    if (all[i].startsWith(name + ':')) {
      if (line.isEmpty())
        all.removeAt(i);
      else
        all[i] = line;
      // Returning right after the change matters, because removeAt() has shifted the lines that
      // the loop would visit next.
      return lines(all);
    }
  }
  // Reached when no line has that header; the new line then becomes the last one of the datagram.
  all.append(line);
  return lines(all);
}

QStringList addresses(int count) {
  QStringList all;
  for (int i = 0; i < count; ++i)
    all.append(QStringLiteral("10.0.0.") + QString::number(i + 1));
  return all;
}

QByteArray addressList(int count) {
  return "DI: [\"" + addresses(count).join(QStringLiteral("\",\"")).toUtf8() + "\"]";
}

// Takes its list by value, so the caller's list keeps its order.
QStringList sorted(QStringList all) {
  all.sort();
  return all;
}

} // namespace

// Each foo_data() slot fills a table and Qt Test runs foo() once per row, with init() before each
// run. m_log captures what the code under test logs.
class TestSsdpDatagram : public QObject {
  Q_OBJECT
  LogCapture m_log;

private Q_SLOTS:
  // Drops whatever an earlier test or row logged, so that the comparisons with an empty log see
  // the current row alone.
  void init() { m_log.take(); }

  // The rows share their text up to the address list. A search_request stops there, with a closing
  // CRLF, while the other three types go on with DN, DP, DT and DC and end without one.
  void build_data() {
    QTest::addColumn<SsdpMessageType>("type");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray head = "MIRWEN * HTTP/1.1\r\nversion: 1.0.0\r\nTYPE: ";
    const QByteArray middle = "\r\nDTOKEN: peer-token\r\nDUID: 1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b\r\n"
                              "DI: [\"192.168.1.5\",\"10.0.0.2\"]";
    const QByteArray tail = "\r\nDN: desk\r\nDP: 12101\r\nDT: macOS\r\nDC: 15";
    QTest::newRow("alive") << SsdpMessageType::alive << head + "alive" + middle + tail;
    QTest::newRow("byebye") << SsdpMessageType::byebye << head + "byebye" + middle + tail;
    QTest::newRow("search_response") << SsdpMessageType::searchResponse << head + "search_response" + middle + tail;
    QTest::newRow("search_request") << SsdpMessageType::searchRequest << head + "search_request" + middle + "\r\n";
  }
  void build() {
    QFETCH(SsdpMessageType, type);
    QFETCH(QByteArray, expected);
    QCOMPARE(buildDatagram(type, sampleDevice(), 15, kDuid), expected);
  }

  void buildOddValues_data() {
    QTest::addColumn<Device>("device");
    QTest::addColumn<QByteArray>("expectedPart");
    Device noAddress = sampleDevice();
    noAddress.ip = {};
    QTest::newRow("no address") << noAddress << QByteArray("\r\nDI: []\r\n");
    Device unicode = sampleDevice();
    unicode.name = QStringLiteral("Ørjan’s café");
    QTest::newRow("unicode name as UTF-8") << unicode << QStringLiteral("\r\nDN: Ørjan’s café\r\n").toUtf8();
    Device quote = sampleDevice();
    quote.ip = {QStringLiteral("a\"b")};
    QTest::newRow("address list escapes") << quote << QByteArray("\r\nDI: [\"a\\\"b\"]\r\n");
    // Each CR and each LF becomes one space, so the "\r\n" turns into two spaces and the lone "\n"
    // into one. Otherwise the name could add a header: "DP: 1" would stand on a line of its own.
    Device broken = sampleDevice();
    broken.name = QStringLiteral("two\r\nDP: 1\nlines");
    QTest::newRow("line breaks in a value") << broken << QByteArray("\r\nDN: two  DP: 1 lines\r\n");
  }
  void buildOddValues() {
    QFETCH(Device, device);
    QFETCH(QByteArray, expectedPart);
    const QByteArray bytes = buildDatagram(SsdpMessageType::alive, device, 15, kDuid);
    QVERIFY2(bytes.contains(expectedPart), bytes.constData());
    // An alive has ten lines, hence nine breaks between them. A tenth would mean that a value had
    // split its line or that a trailing break had been added.
    QCOMPARE(bytes.count("\r\n"), 9);
  }

  void duidIsFreshVersion4() {
    // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, the
    // variant bits of a random UUID. Capitals and surrounding braces, which QUuid's default text
    // has, do not match.
    const QRegularExpression canonical(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QSet<QString> seen;
    for (int i = 0; i < 100; ++i) {
      const QString duid = ssdp::newDuid();
      QVERIFY2(canonical.match(duid).hasMatch(), qPrintable(duid));
      seen.insert(duid);
    }
    // The set drops duplicates, so a size of 100 means that no two of the hundred values were
    // equal.
    QCOMPARE(seen.size(), 100);
  }

  // What every built type turns into at a peer, and at the sender itself.
  void roundTrip_data() {
    QTest::addColumn<SsdpMessageType>("type");
    QTest::addColumn<QString>("localToken");
    // The sender is always sampleDevice(), so a local token of "peer-token" makes the datagram the
    // listener's own. Own messages are ignored except byebye, which gives forget whichever token
    // is local.
    QTest::addColumn<SsdpAction::Kind>("kind");
    QTest::newRow("alive from a peer") << SsdpMessageType::alive << kLocalToken << SsdpAction::Kind::publish;
    QTest::newRow("own alive") << SsdpMessageType::alive << "peer-token" << SsdpAction::Kind::ignore;
    QTest::newRow("search_response from a peer")
        << SsdpMessageType::searchResponse << kLocalToken << SsdpAction::Kind::publish;
    QTest::newRow("own search_response") << SsdpMessageType::searchResponse << "peer-token" << SsdpAction::Kind::ignore;
    QTest::newRow("search_request from a peer")
        << SsdpMessageType::searchRequest << kLocalToken << SsdpAction::Kind::answerSearch;
    QTest::newRow("own search_request") << SsdpMessageType::searchRequest << "peer-token" << SsdpAction::Kind::ignore;
    QTest::newRow("byebye from a peer") << SsdpMessageType::byebye << kLocalToken << SsdpAction::Kind::forget;
    QTest::newRow("own byebye") << SsdpMessageType::byebye << "peer-token" << SsdpAction::Kind::forget;
  }
  void roundTrip() {
    QFETCH(SsdpMessageType, type);
    QFETCH(QString, localToken);
    QFETCH(SsdpAction::Kind, kind);
    const SsdpAction action = handleDatagram(buildDatagram(type, sampleDevice(), 15, kDuid), localToken, kNow);
    QCOMPARE(action.kind, kind);
    // publish and forget both carry the full device as received, with sorted addresses, time of
    // receipt and cache control 15. The other kinds must leave the device unset.
    if (kind == SsdpAction::Kind::publish || kind == SsdpAction::Kind::forget)
      QCOMPARE(action.device, std::optional<Device>(heard()));
    else
      QVERIFY(!action.device);
    QCOMPARE(m_log.take(), QByteArray());
  }

  // The rows separate three outcomes. Text that is not this protocol, or has no known type, is
  // ignored in silence; a recognised message with unusable fields is invalid; the rest is acted
  // on. `none` only fills the device column where handle() does not read it.
  void handle_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<SsdpAction::Kind>("kind");
    QTest::addColumn<Device>("device"); // for publish

    using K = SsdpAction::Kind;
    const Device none;
    QTest::newRow("alive") << lines(aliveLines()) << K::publish << heard();
    QByteArrayList padded = aliveLines();
    padded[0] = "  MIRWEN * HTTP/1.1   ";
    QTest::newRow("start line padded") << lines(padded) << K::publish << heard();
    QByteArrayList otherMethod = aliveLines();
    otherMethod[0] = "NOTIFY * HTTP/1.1";
    QTest::newRow("another method") << lines(otherMethod) << K::ignore << none;
    QByteArrayList lowerStart = aliveLines();
    lowerStart[0] = "mirwen * http/1.1";
    QTest::newRow("start line in other case") << lines(lowerStart) << K::ignore << none;
    // Lines are split at CRLF alone, so with bare line feeds the whole text is one line and does
    // not equal the start line.
    QTest::newRow("line feeds only") << aliveLines().join('\n') << K::ignore << none;
    QTest::newRow("empty") << QByteArray() << K::ignore << none;
    QTest::newRow("start line only") << QByteArray("MIRWEN * HTTP/1.1") << K::ignore << none;
    QTest::newRow("garbage text") << QByteArray("hello\r\nworld: 1") << K::ignore << none;
    // The explicit length is needed because the data begins with a zero byte, where a plain C
    // string would end. The bytes are not valid UTF-8, and that makes the datagram invalid even
    // though it has no start line.
    QTest::newRow("garbage binary") << QByteArray("\x00\xff\xfe\x01\x80", 5) << K::invalid << none;
    // 0xC3 opens a two-byte character, but the byte that follows is the CR of the line break. In
    // the next row C0 AF is a two-byte spelling of '/', which UTF-8 forbids.
    QTest::newRow("invalid UTF-8 in a value") << aliveWith("DN", "DN: caf\xc3") << K::invalid << none;
    QTest::newRow("overlong UTF-8") << aliveWith("DN", "DN: \xc0\xaf") << K::invalid << none;
    QTest::newRow("unknown type") << aliveWith("TYPE", "TYPE: hello") << K::ignore << none;
    QTest::newRow("type in other case") << aliveWith("TYPE", "TYPE: ALIVE") << K::ignore << none;
    QTest::newRow("no type") << aliveWith("TYPE", "") << K::ignore << none;
    QTest::newRow("type padded") << aliveWith("TYPE", "TYPE:   alive  ") << K::publish << heard();
    QTest::newRow("lower-case header name")
        << aliveWith("DP", "dp: 4242") << K::publish << heard().copyWith({.port = 4242});
    QTest::newRow("mixed-case header name")
        << aliveWith("DN", "Dn: laptop") << K::publish << heard().copyWith({.name = QStringLiteral("laptop")});
    QTest::newRow("value with colons")
        << aliveWith("DN", "DN: a:b: c") << K::publish << heard().copyWith({.name = QStringLiteral("a:b: c")});
    QTest::newRow("value without space")
        << aliveWith("DN", "DN:x") << K::publish << heard().copyWith({.name = QStringLiteral("x")});
    QTest::newRow("empty name") << aliveWith("DN", "DN:") << K::publish << heard().copyWith({.name = QString()});
    QTest::newRow("missing name") << aliveWith("DN", "") << K::publish << heard().copyWith({.name = QString()});
    QTest::newRow("missing token") << aliveWith("DTOKEN", "") << K::publish << heard().copyWith({.token = QString()});
    // The sample already has "DN: desk"; the appended line comes later and replaces it.
    QTest::newRow("duplicate header, later wins")
        << lines(aliveLines() << "DN: second") << K::publish << heard().copyWith({.name = QStringLiteral("second")});
    QTest::newRow("lines without colon skipped")
        << lines(QByteArrayList(aliveLines()) << "no colon here" << "   " << "")
        << K::publish << heard();
    QTest::newRow("padded numbers") << aliveWith("DP", "DP:   80  ") << K::publish << heard().copyWith({.port = 80});
    // A leading plus is accepted in a port, while further down "10.0.+0.2" is refused as an
    // address, so the two are not read by the same rule.
    QTest::newRow("signed number") << aliveWith("DP", "DP: +80") << K::publish << heard().copyWith({.port = 80});
    QTest::newRow("port 0") << aliveWith("DP", "DP: 0") << K::publish << heard().copyWith({.port = 0});
    QTest::newRow("port 65535") << aliveWith("DP", "DP: 65535") << K::publish << heard().copyWith({.port = 65535});
    QTest::newRow("cache control 0") << aliveWith("DC", "DC: 0") << K::publish << heard(0);
    QTest::newRow("unknown type name accepted")
        << aliveWith("DT", "DT: unknown") << K::publish << heard().copyWith({.deviceType = DeviceType::unknown});
    QTest::newRow("no addresses") << aliveWith("DI", "DI: []") << K::publish << heard().copyWith({.ip = QStringList()});
    QTest::newRow("addresses sorted as text")
        << aliveWith("DI", "DI: [\"192.168.1.5\",\"10.0.0.2\",\"10.0.0.10\"]") << K::publish
        << heard().copyWith({.ip = QStringList{QStringLiteral("10.0.0.10"), QStringLiteral("10.0.0.2"),
                                               QStringLiteral("192.168.1.5")}});
    // Sixteen is the largest list accepted; the row with 17 addresses further down is invalid.
    QTest::newRow("16 addresses") << aliveWith("DI", addressList(16)) << K::publish
                                  << heard().copyWith({.ip = sorted(addresses(16))});
    QTest::newRow("address edges") << aliveWith("DI", "DI: [\"0.0.0.0\",\"255.255.255.255\"]") << K::publish
                                   << heard().copyWith({.ip = QStringList{QStringLiteral("0.0.0.0"),
                                                                          QStringLiteral("255.255.255.255")}});

    QTest::newRow("missing DC") << aliveWith("DC", "") << K::invalid << none;
    QTest::newRow("empty DC") << aliveWith("DC", "DC: ") << K::invalid << none;
    QTest::newRow("non-numeric DC") << aliveWith("DC", "DC: fifteen") << K::invalid << none;
    QTest::newRow("negative DC") << aliveWith("DC", "DC: -1") << K::invalid << none;
    // 0x0F is 15 in hexadecimal, but numbers are read as decimal and the prefix is not understood.
    QTest::newRow("hex DC") << aliveWith("DC", "DC: 0x0F") << K::invalid << none;
    QTest::newRow("fraction DC") << aliveWith("DC", "DC: 1.5") << K::invalid << none;
    // The largest signed 64-bit value is 9223372036854775807, so these twenty digits must fail and
    // not wrap around.
    QTest::newRow("DC beyond 64 bits") << aliveWith("DC", "DC: 99999999999999999999") << K::invalid << none;
    QTest::newRow("missing DP") << aliveWith("DP", "") << K::invalid << none;
    QTest::newRow("non-numeric DP") << aliveWith("DP", "DP: http") << K::invalid << none;
    QTest::newRow("DP with trailing text") << aliveWith("DP", "DP: 80a") << K::invalid << none;
    QTest::newRow("DP above 65535") << aliveWith("DP", "DP: 65536") << K::invalid << none;
    QTest::newRow("negative DP") << aliveWith("DP", "DP: -1") << K::invalid << none;
    // The space becomes part of the name, so the header is " DP" and the datagram has no DP at
    // all.
    QTest::newRow("header name not trimmed") << aliveWith("DP", " DP: 12101") << K::invalid << none;
    QTest::newRow("missing DI") << aliveWith("DI", "") << K::invalid << none;
    QTest::newRow("DI not JSON") << aliveWith("DI", "DI: 10.0.0.2") << K::invalid << none;
    QTest::newRow("DI an object") << aliveWith("DI", "DI: {\"ip\":\"10.0.0.2\"}") << K::invalid << none;
    QTest::newRow("DI a string") << aliveWith("DI", "DI: \"10.0.0.2\"") << K::invalid << none;
    QTest::newRow("DI with a number") << aliveWith("DI", "DI: [\"10.0.0.2\",7]") << K::invalid << none;
    QTest::newRow("DI with null") << aliveWith("DI", "DI: [null]") << K::invalid << none;
    QTest::newRow("DI nested") << aliveWith("DI", "DI: [[\"10.0.0.2\"]]") << K::invalid << none;
    QTest::newRow("DI unterminated") << aliveWith("DI", "DI: [\"10.0.0.2\"") << K::invalid << none;
    QTest::newRow("DI 17 addresses") << aliveWith("DI", addressList(17)) << K::invalid << none;
    QTest::newRow("DI 64 addresses") << aliveWith("DI", addressList(64)) << K::invalid << none;
    QTest::newRow("DI a name") << aliveWith("DI", "DI: [\"desk.local\"]") << K::invalid << none;
    QTest::newRow("DI empty text") << aliveWith("DI", "DI: [\"\"]") << K::invalid << none;
    QTest::newRow("DI three parts") << aliveWith("DI", "DI: [\"10.0.2\"]") << K::invalid << none;
    QTest::newRow("DI five parts") << aliveWith("DI", "DI: [\"10.0.0.2.1\"]") << K::invalid << none;
    QTest::newRow("DI part above 255") << aliveWith("DI", "DI: [\"10.0.0.256\"]") << K::invalid << none;
    QTest::newRow("DI leading zero") << aliveWith("DI", "DI: [\"10.0.0.02\"]") << K::invalid << none;
    QTest::newRow("DI signed part") << aliveWith("DI", "DI: [\"10.0.+0.2\"]") << K::invalid << none;
    QTest::newRow("DI padded") << aliveWith("DI", "DI: [\" 10.0.0.2\"]") << K::invalid << none;
    QTest::newRow("DI IPv6") << aliveWith("DI", "DI: [\"fe80::1\"]") << K::invalid << none;
    // One bad entry rejects the whole datagram; the good address is not kept.
    QTest::newRow("DI a good and a bad one")
        << aliveWith("DI", "DI: [\"10.0.0.2\",\"10.0.0.x\"]") << K::invalid << none;
    QTest::newRow("DI deeply nested") << aliveWith("DI", "DI: " + QByteArray(2000, '[') + QByteArray(2000, ']'))
                                      << K::invalid << none;
    QTest::newRow("unknown DT") << aliveWith("DT", "DT: Windows") << K::invalid << none;
    QTest::newRow("missing DT") << aliveWith("DT", "") << K::invalid << none;
    QTest::newRow("huge name") << aliveWith("DN", "DN: " + QByteArray(5000, 'n')) << K::invalid << none;
    QTest::newRow("huge token") << aliveWith("DTOKEN", "DTOKEN: " + QByteArray(5000, 't')) << K::invalid << none;
    QTest::newRow("huge DP") << aliveWith("DP", "DP: " + QByteArray(5000, '1')) << K::invalid << none;
    // 4096 characters pass and the 5000 of "huge name" do not. The next row shows that a header
    // the device does not use may be far longer.
    QTest::newRow("name at the limit")
        << aliveWith("DN", "DN: " + QByteArray(4096, 'n')) << K::publish
        << heard().copyWith({.name = QString(4096, QLatin1Char('n'))});
    QTest::newRow("huge unrelated header ignored") << lines(aliveLines() << "X: " + QByteArray(60000, 'x'))
                                                   << K::publish << heard();
    // The valid "DP: 12101" is still there, but the later "DP: x" replaces it. A byebye needs a
    // complete device just as an alive does.
    QTest::newRow("byebye with bad DP") << aliveWith("TYPE", "TYPE: byebye") + "\r\nDP: x" << K::invalid << none;
    QTest::newRow("byebye without headers") << QByteArray("MIRWEN * HTTP/1.1\r\nTYPE: byebye") << K::invalid << none;
    // A search_request is answered without any device headers. The token is used only to recognise
    // the listener's own request, and it is trimmed before that comparison, as the padded row
    // below shows.
    QTest::newRow("search_request without DN") << QByteArray("MIRWEN * HTTP/1.1\r\nTYPE: search_request\r\nDTOKEN: x")
                                               << K::answerSearch << none;
    QTest::newRow("search_request without token") << QByteArray("MIRWEN * HTTP/1.1\r\nTYPE: search_request")
                                                  << K::answerSearch << none;
    QTest::newRow("own search_request padded")
        << QByteArray("MIRWEN * HTTP/1.1\r\nTYPE: search_request\r\nDTOKEN:  local-token ") << K::ignore << none;
  }
  void handle() {
    QFETCH(QByteArray, bytes);
    QFETCH(SsdpAction::Kind, kind);
    QFETCH(Device, device);
    const SsdpAction action = handleDatagram(bytes, kLocalToken, kNow);
    QCOMPARE(action.kind, kind);
    if (kind == SsdpAction::Kind::publish) {
      QVERIFY(action.device);
      QCOMPARE(*action.device, device);
    } else {
      QVERIFY(!action.device);
    }
    // Failures say exactly one thing; everything else passes without a word.
    const QByteArray log = m_log.take();
    if (kind == SsdpAction::Kind::invalid) {
      QCOMPARE(log.count('\n'), 1);
      // The suffix names the place that reported the failure; the text before it is left open,
      // since it differs with the cause.
      QVERIFY2(log.endsWith(" - ssdp socket listen\n"), log.constData());
    } else {
      QCOMPARE(log, QByteArray());
    }
  }

  // Names are stored in upper case and looked up that way, so "Dn" is found as "DN". Only values
  // are trimmed: "DN : x" is stored under "DN " with its space.
  void headers_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::newRow("upper-cased name") << QByteArray("MIRWEN * HTTP/1.1\r\nDn: x") << "DN" << "x";
    QTest::newRow("value trimmed") << QByteArray("MIRWEN * HTTP/1.1\r\nDN: \t x y \t") << "DN" << "x y";
    QTest::newRow("name keeps spaces") << QByteArray("MIRWEN * HTTP/1.1\r\nDN : x") << "DN " << "x";
    QTest::newRow("missing reads empty") << QByteArray("MIRWEN * HTTP/1.1\r\nDN: x") << "DP" << "";
    QTest::newRow("empty name") << QByteArray("MIRWEN * HTTP/1.1\r\n: x") << "" << "x";
    QTest::newRow("bare line feed stays in the value") << QByteArray("MIRWEN * HTTP/1.1\r\nDN: a\nDP: 1") << "DN"
                                                       << "a\nDP: 1";
    QTest::newRow("later duplicate wins") << QByteArray("MIRWEN * HTTP/1.1\r\nDN: a\r\ndn: b") << "DN" << "b";
  }
  void headers() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, name);
    QFETCH(QString, value);
    const std::optional<SsdpDatagram> datagram = parseDatagram(bytes);
    QVERIFY(datagram);
    QCOMPARE(datagram->header(name), value);
  }

  // The parser fails in two ways: it throws on bytes that are not UTF-8 and returns nothing when
  // the start line is wrong. In handle() these appear as invalid and ignore.
  void parseRejectsBadUtf8() {
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, parseDatagram("MIRWEN * HTTP/1.1\r\nDN: \xff"));
    QVERIFY(!parseDatagram("HELLO"));
  }

  // Parsing splits the headers without judging their values, so the datagram itself is fine. The
  // unknown device type comes to light only when the headers are turned into a device.
  void deviceFromHeadersThrows() {
    const std::optional<SsdpDatagram> datagram = parseDatagram(aliveWith("DT", "DT: Windows"));
    QVERIFY(datagram);
    QVERIFY_THROWS_EXCEPTION(JsonFormatError, deviceFromHeaders(*datagram, kNow));
  }

  // Every prefix of an alive is handled without harm; only those that reach
  // a digit of the cache control describe a whole device.
  void truncated() {
    Device sender = sampleDevice();
    // Several characters of this name take more than one byte in UTF-8, so some of the cuts fall
    // in the middle of a character.
    sender.name = QStringLiteral("Ørjan’s café");
    const QByteArray full = buildDatagram(SsdpMessageType::alive, sender, 15, kDuid);
    // Skips the four characters of "DC: " to reach the '1' of 15. DC is the last header, so every
    // prefix that ends earlier lacks a usable cache control.
    const qsizetype firstDigit = full.lastIndexOf("DC: ") + 4;
    const qsizetype startLineEnd = full.indexOf("\r\n");
    // Uses <= so that the uncut datagram is covered as well.
    for (qsizetype cut = 0; cut <= full.size(); ++cut) {
      const SsdpAction action = handleDatagram(full.left(cut), kLocalToken, kNow);
      if (cut < startLineEnd)
        QCOMPARE(action.kind, SsdpAction::Kind::ignore);
      // A prefix of firstDigit bytes ends just before the digit, so its DC is empty and it still
      // must not publish.
      if (cut <= firstDigit) {
        QVERIFY2(action.kind != SsdpAction::Kind::publish, qPrintable(QString::number(cut)));
      } else {
        QCOMPARE(action.kind, SsdpAction::Kind::publish);
        // The expected cache control is whatever digits survived: cutting after one digit gives 1,
        // the full datagram gives 15.
        QCOMPARE(*action.device, heard(full.mid(firstDigit, cut - firstDigit).toLongLong())
                                     .copyWith({.name = sender.name}));
      }
    }
  }

  // Random bytes never publish and never crash.
  void noise() {
    const QByteArray base = lines(aliveLines());
    // The fixed seed gives the same 2000 datagrams on every run, so a failure can be repeated.
    quint32 seed = 12345;
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      // The low bits of such a generator repeat after short periods, so the lowest eight are
      // dropped.
      return seed >> 8;
    };
    for (int round = 0; round < 2000; ++round) {
      QByteArray bytes = base;
      const int flips = 1 + static_cast<int>(next() % 4);
      // Overwrites one to four bytes at random positions. A position may come up twice and the new
      // byte may equal the old one, so a round can leave the datagram unchanged and publish.
      for (int i = 0; i < flips; ++i)
        bytes[static_cast<qsizetype>(next() % static_cast<quint32>(bytes.size()))] = static_cast<char>(next() & 0xff);
      const SsdpAction action = handleDatagram(bytes, kLocalToken, kNow);
      if (action.kind == SsdpAction::Kind::publish) {
        // Only a flip that leaves every field valid may get through.
        QVERIFY(action.device);
        QVERIFY(action.device->port >= 0 && action.device->port <= 65535);
        QVERIFY(action.device->cacheControl >= 0);
      }
    }
    // Rounds that ended as invalid have logged a line each; they are discarded here because this
    // test makes no claim about them.
    m_log.take();
  }
};

// Runs the tests under QCoreApplication, without a display. The .moc include below is needed
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestSsdpDatagram)
#include "tst_ssdp_datagram.moc"
