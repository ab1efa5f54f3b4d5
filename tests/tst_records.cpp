/*
 * Pins down the text, JSON and comparison behaviour of plain value records, with no network, clock
 * or stored state involved. Table-driven slots pair a _data function, which fills rows, with a
 * slot of the same name that Qt Test runs once per row; the others build their records inline.
 * JSON is checked both ways: written text is compared exactly, key order included, and unusable
 * input has to end in JsonFormatError. The slots share only two small helpers, so their order does
 * not matter.
 */
#include "model/device.h"
#include "model/file_dto.h"
#include "model/info_dto.h"
#include "model/settings.h"

#include <QTest>

namespace {
// Every optional field is filled, so that slots clearing one with kNone have something to lose.
// The two addresses differ, which the order check in deviceEquality relies on.
Device sampleDevice() {
  Device d;
  d.ip = {QStringLiteral("10.0.0.5"), QStringLiteral("192.168.1.20")};
  d.port = 12101;
  d.name = QStringLiteral("desk");
  d.deviceType = DeviceType::macOS;
  d.token = QStringLiteral("tok");
  d.aliveDuration = 1700000000123;
  d.cacheControl = 15;
  d.realIp = QStringLiteral("10.0.0.5");
  return d;
}

// Malformed text raises the parser's own exception, not JsonFormatError, so a typo in a literal
// fails the slot instead of counting as the refusal it expects.
ordered_json parse(const char *text) { return ordered_json::parse(text); }
} // namespace

class TestRecords : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void deviceTypeNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("android") << "android" << true;
    QTest::newRow("iOS") << "iOS" << true;
    QTest::newRow("macOS") << "macOS" << true;
    QTest::newRow("windows") << "windows" << true;
    QTest::newRow("unknown") << "unknown" << true;
    // Matching is exact: case and surrounding blanks count, so a name is neither folded nor
    // trimmed before it is looked up.
    QTest::newRow("capital W") << "Windows" << false;
    QTest::newRow("ios lower") << "ios" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("padded") << " windows" << false;
  }
  void deviceTypeNames() {
    QFETCH(QString, name);
    QFETCH(bool, valid);
    if (valid) {
      // Going back through deviceTypeName catches a name read as the wrong type, such as iOS taken
      // for macOS, which a check for mere success would let through.
      const DeviceType type = getDeviceTypeFromString(name);
      QCOMPARE(deviceTypeName(type), name);
      QCOMPARE(deviceTypeDisplay(type), QStringLiteral("DeviceType.") + name);
    } else {
      QVERIFY_THROWS_EXCEPTION(JsonFormatError, getDeviceTypeFromString(name));
    }
  }

  void deviceTextForm() {
    QCOMPARE(sampleDevice().toString(),
             QStringLiteral("Device(ip: [10.0.0.5, 192.168.1.20], port: 12101, name: desk, deviceType: "
                            "DeviceType.macOS, token: tok, aliveDuration: 1700000000123, cacheControl: 15, "
                            "realIp: 10.0.0.5)"));
    // A default record shows the fallbacks: port 12100, type windows, and null for the optional
    // fields, whereas empty strings print as nothing.
    Device local;
    QCOMPARE(local.toString(), QStringLiteral("Device(ip: [], port: 12100, name: , deviceType: DeviceType.windows, "
                                              "token: , aliveDuration: null, cacheControl: null, realIp: null)"));
  }

  void deviceJsonKeepsKeyOrderAndNulls() {
    Device d = sampleDevice().copyWith({.aliveDuration = kNone, .cacheControl = kNone, .realIp = kNone});
    QCOMPARE(QString::fromStdString(d.toJson().dump()),
             QStringLiteral(R"({"ip":["10.0.0.5","192.168.1.20"],"port":12101,"name":"desk","deviceType":"macOS",)"
                            R"("token":"tok","aliveDuration":null,"cacheControl":null,"realIp":null})"));
    // Both forms make the round trip, since a reader could handle set optional fields and still
    // stumble over null ones.
    QCOMPARE(Device::fromJson(sampleDevice().toJson()), sampleDevice());
    QCOMPARE(Device::fromJson(d.toJson()), d);
  }

  void deviceFromJson_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("valid");
    const QString base = QStringLiteral(R"("ip":["1.2.3.4"],"port":1,"name":"n","deviceType":"android","token":"t")");
    QTest::newRow("minimal") << "{" + base + "}" << true;
    QTest::newRow("extra keys ignored") << "{" + base + R"(,"extra":[1,2])" + "}" << true;
    QTest::newRow("nulls") << "{" + base + R"(,"aliveDuration":null,"cacheControl":null,"realIp":null)" + "}"
                           << true;
    QTest::newRow("missing ip") << R"({"port":1,"name":"n","deviceType":"android","token":"t"})" << false;
    QTest::newRow("missing token") << R"({"ip":[],"port":1,"name":"n","deviceType":"android"})" << false;
    QTest::newRow("port as string") << R"({"ip":[],"port":"1","name":"n","deviceType":"android","token":"t"})"
                                    << false;
    QTest::newRow("port fractional") << R"({"ip":[],"port":1.5,"name":"n","deviceType":"android","token":"t"})"
                                     << false;
    // 70000 is an ordinary JSON integer but exceeds 65535, the highest port number, so a type
    // check alone would not stop it.
    QTest::newRow("port out of range") << R"({"ip":[],"port":70000,"name":"n","deviceType":"android","token":"t"})"
                                       << false;
    QTest::newRow("ip not strings") << R"({"ip":[1],"port":1,"name":"n","deviceType":"android","token":"t"})"
                                    << false;
    QTest::newRow("ip not array") << R"({"ip":"1.2.3.4","port":1,"name":"n","deviceType":"android","token":"t"})"
                                  << false;
    QTest::newRow("capital deviceType") << R"({"ip":[],"port":1,"name":"n","deviceType":"Windows","token":"t"})"
                                        << false;
    QTest::newRow("realIp number") << "{" + base + R"(,"realIp":5)" + "}" << false;
    QTest::newRow("aliveDuration string") << "{" + base + R"(,"aliveDuration":"5")" + "}" << false;
    QTest::newRow("aliveDuration at qint64's end") << "{" + base + R"(,"aliveDuration":9223372036854775807)" + "}"
                                                   << true;
    // Read as unsigned, it would wrap to a negative time.
    QTest::newRow("aliveDuration past qint64") << "{" + base + R"(,"aliveDuration":9223372036854775808)" + "}"
                                               << false;
    // All 64 bits set: taken as signed, this number would turn into -1.
    QTest::newRow("cacheControl past qint64") << "{" + base + R"(,"cacheControl":18446744073709551615)" + "}"
                                              << false;
    QTest::newRow("array") << "[1,2]" << false;
    QTest::newRow("string") << R"("device")" << false;
  }
  void deviceFromJson() {
    QFETCH(QString, json);
    QFETCH(bool, valid);
    // Parsed outside the throwing check, so that only fromJson can satisfy it.
    const ordered_json value = ordered_json::parse(json.toStdString());
    if (valid) {
      const Device d = Device::fromJson(value);
      QCOMPARE(d.ip, QStringList{QStringLiteral("1.2.3.4")});
      QCOMPARE(d.deviceType, DeviceType::android);
      // Valid rows omit these fields or give null, except the one with the largest qint64. The
      // sign test is there for that row, since a wrapped time would come out below zero.
      QVERIFY(!d.realIp && (!d.aliveDuration || *d.aliveDuration > 0) && !d.cacheControl);
    } else {
      QVERIFY_THROWS_EXCEPTION(JsonFormatError, Device::fromJson(value));
    }
  }

  void fileDtoFromJson_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("valid");
    // Valid rows need the name a.txt and the size 5, which the slot compares.
    const QString base = QStringLiteral(R"("id":"f","fileName":"a.txt","fileType":"text")");
    QTest::newRow("plain") << "{" + base + R"(,"size":5})" << true;
    QTest::newRow("with preview") << "{" + base + R"(,"size":5,"preview":"hi"})" << true;
    QTest::newRow("size past qint64") << "{" + base + R"(,"size":9223372036854775808})" << false;
    QTest::newRow("size fractional") << "{" + base + R"(,"size":5.5})" << false;
    QTest::newRow("size missing") << "{" + base + "}" << false;
    QTest::newRow("unknown type") << R"({"id":"f","fileName":"a","fileType":"binary","size":1})" << false;
  }
  void fileDtoFromJson() {
    QFETCH(QString, json);
    QFETCH(bool, valid);
    const ordered_json value = json_read::parse(json.toUtf8());
    if (valid) {
      const FileDto dto = FileDto::fromJson(value);
      QCOMPARE(dto.size, 5);
      QCOMPARE(dto.fileName, QStringLiteral("a.txt"));
    } else {
      QVERIFY_THROWS_EXCEPTION(JsonFormatError, FileDto::fromJson(value));
    }
  }

  void deviceErrorNamesTheKey() {
    try {
      // Only port is absent, so the message has one key to name. The quotes in the search keep a
      // longer word containing port from matching.
      Device::fromJson(parse(R"({"ip":[],"name":"n","deviceType":"android","token":"t"})"));
      QFAIL("expected a failure");
    } catch (const JsonFormatError &e) {
      QVERIFY2(QByteArray(e.what()).contains("\"port\""), e.what());
    }
  }

  void deviceEquality() {
    const Device a = sampleDevice();
    QCOMPARE(a, sampleDevice());
    // Equal records must hash alike, or a QSet could hold the same device twice.
    QCOMPARE(qHash(a), qHash(sampleDevice()));
    QVERIFY(a != a.copyWith({.aliveDuration = *a.aliveDuration + 1}));
    // Swapping the same two addresses makes a different device: the list is compared in order.
    QVERIFY(a != a.copyWith({.ip = QStringList{a.ip[1], a.ip[0]}}));
    QVERIFY(a != a.copyWith({.realIp = kNone}));
  }

  // A field of the argument has three states: left out keeps the old value, kNone clears an
  // optional one, and a value replaces it. Folding the first two together would make a change of
  // port wipe realIp.
  void copyWithTellsNoneFromNotGiven() {
    const Device a = sampleDevice();
    QCOMPARE(a.copyWith({}), a);
    const Device cleared = a.copyWith({.realIp = kNone});
    QVERIFY(!cleared.realIp.has_value());
    QCOMPARE(cleared.aliveDuration, a.aliveDuration);
    const Device changed = a.copyWith({.port = 1, .realIp = QStringLiteral("1.1.1.1")});
    QCOMPARE(changed.port, 1);
    QCOMPARE(changed.realIp, std::optional<QString>(QStringLiteral("1.1.1.1")));
    QCOMPARE(changed.name, a.name);
  }

  void infoDto() {
    const InfoDto info{QStringLiteral("pc"), QStringLiteral("abc"), DeviceType::windows};
    QCOMPARE(info.toString(), QStringLiteral("InfoDto(name: pc, token: abc, deviceType: DeviceType.windows)"));
    QCOMPARE(QString::fromStdString(info.toJson().dump()),
             QStringLiteral(R"({"name":"pc","token":"abc","deviceType":"windows"})"));
    QCOMPARE(InfoDto::fromJson(info.toJson()), info);
    QVERIFY_THROWS_EXCEPTION(JsonFormatError, InfoDto::fromJson(parse(R"({"name":"pc","token":"abc"})")));
    QVERIFY_THROWS_EXCEPTION(JsonFormatError,
                             InfoDto::fromJson(parse(R"({"name":"pc","token":7,"deviceType":"windows"})")));
    QVERIFY_THROWS_EXCEPTION(JsonFormatError,
                             InfoDto::fromJson(parse(R"({"name":"pc","token":"a","deviceType":"linux"})")));

    // The caller supplies address and port because the info carries neither. realIp stays empty
    // even though an address was passed in.
    const Device d = info.toDevice(QStringLiteral("10.1.1.1"), 12100);
    QCOMPARE(d.ip, QStringList{QStringLiteral("10.1.1.1")});
    QCOMPARE(d.port, 12100);
    QCOMPARE(d.name, info.name);
    QCOMPARE(d.token, info.token);
    QCOMPARE(d.deviceType, info.deviceType);
    QVERIFY(!d.aliveDuration && !d.cacheControl && !d.realIp);
  }

  void settingsTextForm() {
    QCOMPARE(Settings{}.toString(), QStringLiteral("Settings(destination: null, saveToGallery: true)"));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE((Settings{QStringLiteral("/d"), false}).toString(),
             QStringLiteral("Settings(destination: /d, saveToGallery: false)"));
  }
};

// Runs under QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
