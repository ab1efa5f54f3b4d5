/*
 * Checks how stored values turn into bytes and back, and how a registry ties type bytes to codecs.
 * Each value is one type byte and then its payload: 0 absent, 1 integer, 2 real, 3 boolean, 4
 * text, 11 map, and 32 plus the registered number for codec types. Object payloads hold a field
 * count, then an index byte and a complete value per field. Builder functions assemble such bytes,
 * while encode and decode run the writer and reader over a shared default registry or one the test
 * passes. Sample objects and their byte builders come in pairs and have to change together.
 */
#include "store/codec_registry.h"
#include "store/record_codecs.h"
#include "store/record_store.h"
#include "store/store_error.h"
#include "store/store_value.h"
#include "store/value_reader.h"
#include "store/value_writer.h"

#include <QTest>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

// Stored values byte by byte: hand-built expected bytes, record fields in any
// order, enumerations out of range and a reader that refuses what cannot fit.

Q_DECLARE_METATYPE(StoreValue)

namespace {

QByteArray u32(quint32 value) {
  char bytes[4];
  qToLittleEndian(value, bytes);
  return QByteArray(bytes, 4);
}
QByteArray f64(double value) {
  // The double's bits are copied into an integer first, so that the byte order can be fixed as
  // little-endian on any host without changing the number.
  quint64 bits = 0;
  std::memcpy(&bits, &value, 8);
  char bytes[8];
  qToLittleEndian(bits, bytes);
  return QByteArray(bytes, 8);
}
// Takes int because a value such as 0xFF in a braced list of signed char would be a narrowing
// error.
QByteArray b(std::initializer_list<int> bytes) {
  QByteArray out;
  for (int byte : bytes)
    out.append(static_cast<char>(byte));
  return out;
}
QByteArray text(const QString &value) { return b({4}) + u32(value.toUtf8().size()) + value.toUtf8(); }
// Integers travel as binary64, so this takes a double, and the type byte 1 is all that tells an
// integer from a real, which has 2.
QByteArray integer(double value) { return b({1}) + f64(value); }

const CodecRegistry &defaultCodecs() {
  // Built on the first call and kept for the whole run, so the reference handed out as a default
  // argument below stays valid in every test.
  static RecordStore *store = [] {
    auto *made = new RecordStore(QStringLiteral("unused"));
    made->registerDefaultCodecs();
    return made;
  }();
  return store->codecs();
}

QByteArray encode(const StoreValue &value, const CodecRegistry &codecs = defaultCodecs()) {
  QByteArray out;
  ValueWriter writer(codecs, out);
  writer.writeValue(value);
  return out;
}
// Reads one value and does not look at bytes left behind it; a test that cares about those needs
// its own reader, as readsFields has.
StoreValue decode(const QByteArray &bytes, const CodecRegistry &codecs = defaultCodecs()) {
  ValueReader reader(codecs, bytes);
  return reader.readValue();
}

InfoDto sampleInfo() { return InfoDto{QStringLiteral("a"), QStringLiteral("t"), DeviceType::windows}; }
// Reads as type byte 0x23, three fields, then index 0 with text, index 1 with text and index 2
// with a DeviceType, where 0x24 is the type byte and 3 is windows.
QByteArray sampleInfoBytes() { return b({0x23, 3, 0}) + text("a") + b({1}) + text("t") + b({2, 0x24, 3}); }

// A text message: path, preview and token absent, playAnim absent.
ReceiveFileDto bareFile() {
  ReceiveFileDto file;
  file.id = QStringLiteral("f1");
  file.fileName = QStringLiteral("a.txt");
  file.status = FileStatus::finished;
  file.size = 5;
  file.fileType = FileType::text;
  file.time = 7;
  return file;
}
// All ten fields are written even when absent: an absent one is its index followed by type byte 0,
// as in {2, 0} for the path. In {3, 0x25, 4} the index is 3, the type FileStatus and the value
// finished.
QByteArray bareFileBytes() {
  return b({0x22, 10, 0}) + text("f1") + b({1}) + text("a.txt") + b({2, 0}) + b({3, 0x25, 4}) + b({4}) + integer(5) +
         b({5, 0x26, 4}) + b({6, 0}) + b({7, 0}) + b({8}) + integer(7) + b({9, 0});
}

// Starts from bareFile, so the file name, size and time are shared; a change to those there has to
// reach both byte builders.
ReceiveFileDto fullFile() {
  ReceiveFileDto file = bareFile();
  file.id = QStringLiteral("f2");
  file.path = QStringLiteral("/d/p.png");
  file.fileType = FileType::image;
  file.status = FileStatus::failed;
  file.preview = QStringLiteral("pre");
  file.token = QStringLiteral("tk");
  file.playAnim = true;
  return file;
}
QByteArray fullFileBytes() {
  return b({0x22, 10, 0}) + text("f2") + b({1}) + text("a.txt") + b({2}) + text("/d/p.png") + b({3, 0x25, 3}) + b({4}) +
         integer(5) + b({5, 0x26, 1}) + b({6}) + text("pre") + b({7}) + text("tk") + b({8}) + integer(7) + b({9, 3, 1});
}

ReceiveRecordDto sampleRecord() {
  ReceiveRecordDto record;
  record.id = QStringLiteral("r1");
  record.sender = sampleInfo();
  // f2 stands before f1 on purpose: a reader or writer that sorted the keys would swap them and be
  // noticed.
  record.files = {{QStringLiteral("f2"), fullFile()}, {QStringLiteral("f1"), bareFile()}};
  record.startTime = 100;
  record.endTime = 200;
  return record;
}
// The files, field 2, come last, after fields 3 and 4. The writer has to keep this order for the
// bytes to match, though a reader accepts any. The files are an ordinary map: type byte 11, a
// 32-bit count, then each text key followed by its value.
QByteArray sampleRecordBytes() {
  return b({0x21, 5, 0}) + text("r1") + b({1}) + sampleInfoBytes() + b({3}) + integer(100) + b({4}) + integer(200) +
         b({2, 11}) + u32(2) + text("f2") + fullFileBytes() + text("f1") + bareFileBytes();
}

// A codec that only claims a kind; enough to see which type byte it gets.
class FileTypeOnlyCodec final : public TypeCodec {
public:
  bool writes(const StoreValue &value) const override { return value.is<FileType>(); }
  void writePayload(const StoreValue &value, ValueWriter &out) const override {
    out.writeByte(static_cast<quint8>(value.as<FileType>()));
  }
  // The remainder keeps the number within 0 to 17, the range that ends with textLink, so this
  // codec wraps where the default one falls back to other.
  StoreValue readPayload(ValueReader &in) const override { return StoreValue::of(FileType(in.readByte() % 18)); }
};

} // namespace

// Qt Test runs a slot once per row of the slot with the same name and _data, and once in all if
// there is none. QFETCH finds a column by name, so the names and types in both slots must agree.
class TestStoreCodecs : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void writesExactBytes_data() {
    QTest::addColumn<StoreValue>("value");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("FileType image") << StoreValue::of(FileType::image) << b({0x26, 0x01});
    // 1.0 has the bits 0x3FF0000000000000, so in little-endian order the six zero bytes come first
    // and F0 3F last.
    QTest::newRow("integer 1") << StoreValue::of(1) << b({0x01, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
    QTest::newRow("absent") << StoreValue() << b({0});
    QTest::newRow("real 1.5") << StoreValue::of(1.5) << b({0x02, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F});
    QTest::newRow("true") << StoreValue::of(true) << b({3, 1});
    QTest::newRow("false") << StoreValue::of(false) << b({3, 0});
    QTest::newRow("utf-8 text") << StoreValue::of(QStringLiteral("h\u00e9")) << b({4, 3, 0, 0, 0, 'h', 0xC3, 0xA9});
    // A null QString is still text, of length 0; it must not turn into the absent value, which is
    // the single byte 0.
    QTest::newRow("empty text") << StoreValue::of(QString()) << b({4, 0, 0, 0, 0});
    QTest::newRow("FileStatus finished") << StoreValue::of(FileStatus::finished) << b({0x25, 4});
    QTest::newRow("DeviceType windows") << StoreValue::of(DeviceType::windows) << b({0x24, 3});
    QTest::newRow("FileType textLink") << StoreValue::of(FileType::textLink) << b({0x26, 17});
    StoreMap map{{StoreValue::of("k"), StoreValue::of(2)}};
    QTest::newRow("map") << StoreValue::of(map) << b({11}) + u32(1) + text("k") + integer(2);
    QTest::newRow("InfoDto") << StoreValue::of(sampleInfo()) << sampleInfoBytes();
    QTest::newRow("ReceiveFileDto with absent fields") << StoreValue::of(bareFile()) << bareFileBytes();
    QTest::newRow("ReceiveFileDto with every field") << StoreValue::of(fullFile()) << fullFileBytes();
    QTest::newRow("ReceiveRecordDto") << StoreValue::of(sampleRecord()) << sampleRecordBytes();
  }
  void writesExactBytes() {
    QFETCH(StoreValue, value);
    QFETCH(QByteArray, bytes);
    // Compared as spaced hex so that a failure prints both byte strings readably. The expected
    // bytes, not the encoded ones, are then decoded, so the reader is checked independently of the
    // writer.
    QCOMPARE(encode(value).toHex(' '), bytes.toHex(' '));
    QVERIFY(decode(bytes) == value);
  }

  // An absent optional has to come back as no value at all, not as an empty string or false.
  void absentFieldsReadBackAsNone() {
    const StoreValue value = decode(encode(StoreValue::of(sampleRecord())));
    QVERIFY(value.is<ReceiveRecordDto>());
    const ReceiveRecordDto record = value.as<ReceiveRecordDto>();
    QCOMPARE(record.files.size(), 2);
    QCOMPARE(record.files[0].first, QStringLiteral("f2")); // the record's order, not sorted
    const ReceiveFileDto &bare = record.files[1].second;
    QVERIFY(!bare.path && !bare.preview && !bare.token && !bare.playAnim);
    QVERIFY(record == sampleRecord());
  }

  void readsFields_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<StoreValue>("expected");
    QTest::newRow("any order") << b({0x23, 3, 2, 0x24, 3, 1}) + text("t") + b({0}) + text("a")
                               << StoreValue::of(sampleInfo());
    // Index 9 carries a whole InfoDto. No field length is stored, so the reader has to parse that
    // value to find where the next field starts.
    QTest::newRow("unknown index ignored")
        << b({0x23, 4, 9}) + sampleInfoBytes() + b({0}) + text("a") + b({1}) + text("t") + b({2, 0x24, 3})
        << StoreValue::of(sampleInfo());
    QTest::newRow("repeated index keeps the last")
        << b({0x23, 4, 0}) + text("x") + b({1}) + text("t") + b({2, 0x24, 3, 0}) + text("a")
        << StoreValue::of(sampleInfo());
    ReceiveFileDto missingOptional = bareFile();
    // The last byte of a group may already be the next field's index: in {3, 0x25, 4, 4} the first
    // 4 is finished and the second is index 4, the size that follows. Six fields are counted, and
    // the four optional ones are not written at all.
    QByteArray withoutOptional = b({0x22, 6, 0}) + text("f1") + b({1}) + text("a.txt") + b({3, 0x25, 4, 4}) +
                                 integer(5) + b({5, 0x26, 4, 8}) + integer(7);
    QTest::newRow("optional fields missing") << withoutOptional << StoreValue::of(missingOptional);
    QTest::newRow("DeviceType 9 reads android") << b({0x24, 9}) << StoreValue::of(DeviceType::android);
    QTest::newRow("DeviceType 5 reads android") << b({0x24, 5}) << StoreValue::of(DeviceType::android);
    QTest::newRow("FileType 20 reads other") << b({0x26, 20}) << StoreValue::of(FileType::other);
    // 17, textLink, is the last valid FileType, so 18 is the first number that has to fall back.
    QTest::newRow("FileType 18 reads other") << b({0x26, 18}) << StoreValue::of(FileType::other);
    QTest::newRow("FileStatus 7 reads queue") << b({0x25, 7}) << StoreValue::of(FileStatus::queue);
    QTest::newRow("FileStatus 255 reads queue") << b({0x25, 255}) << StoreValue::of(FileStatus::queue);
    QTest::newRow("boolean 7 reads true") << b({3, 7}) << StoreValue::of(true);
    QTest::newRow("fraction truncates") << b({1}) + f64(2.75) << StoreValue::of(2);
    // Converting a double outside the range of qint64 is undefined in C++, so the reader has to
    // pin it to the nearest limit.
    QTest::newRow("huge integer pinned") << b({1}) + f64(1e300) << StoreValue::of(std::numeric_limits<qint64>::max());
    QTest::newRow("huge negative pinned") << b({1}) + f64(-1e300) << StoreValue::of(std::numeric_limits<qint64>::min());
    QTest::newRow("invalid utf-8 replaced") << b({4, 1, 0, 0, 0, 0xFF}) << StoreValue::of(QStringLiteral("\ufffd"));
  }
  void readsFields() {
    QFETCH(QByteArray, bytes);
    QFETCH(StoreValue, expected);
    ValueReader reader(defaultCodecs(), bytes);
    QVERIFY(reader.readValue() == expected);
    // Nothing may be left over: a skipped or repeated field that was consumed only in part would
    // shift every value stored after it.
    QCOMPARE(reader.remaining(), 0);
  }

  void refusesBadValues_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing") << QByteArray() << "runs past";
    // 32 and 39 sit just outside the registered bytes 33 to 38, and 255 is the highest a type byte
    // can be. The message has to name the byte.
    for (int type : {5, 6, 7, 8, 9, 10, 12, 13, 16, 17, 18, 31, 32, 39, 255})
      QTest::addRow("type byte %d", type) << b({type, 0, 0, 0, 0}) << QStringLiteral("type byte %1").arg(type);
    QTest::newRow("integer cut short") << b({1, 0, 0, 0}) << "runs past";
    QTest::newRow("NaN integer") << b({1}) + f64(std::nan("")) << "finite";
    QTest::newRow("infinite integer") << b({1}) + f64(INFINITY) << "finite";
    QTest::newRow("text longer than its bytes") << b({4, 100, 0, 0, 0, 'a'}) << "runs past";
    QTest::newRow("text of 4 GiB") << b({4, 0xFF, 0xFF, 0xFF, 0xFF}) << "runs past";
    // The expected word is "claims", not "runs past": the count itself is refused because the two
    // bytes left cannot hold that many entries.
    QTest::newRow("map of 4 G entries") << b({11, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}) << "claims";
    QTest::newRow("record of 255 fields") << b({0x23, 255, 0, 0}) << "claims";
    // A required field that is left out is reported as missing, while one written with type byte
    // 0, as in a row further down, is of the wrong kind.
    QTest::newRow("required field missing")
        << b({0x23, 2, 0}) + text("a") + b({1}) + text("t") << "InfoDto field 2 is missing";
    QTest::newRow("required field of another kind")
        << b({0x23, 3, 0}) + integer(1) + b({1}) + text("t") + b({2, 0x24, 3}) << "InfoDto field 0 has the wrong kind";
    QTest::newRow("absent required field")
        << b({0x23, 3, 0, 0, 1}) + text("t") + b({2, 0x24, 3}) << "InfoDto field 0 has the wrong kind";
    // An optional field accepts its own kind or absent, nothing else; here the path is an integer.
    QTest::newRow("optional field of another kind")
        << b({0x22, 7, 0}) + text("f1") + b({1}) + text("a.txt") + b({2}) + integer(3) + b({3, 0x25, 4, 4}) +
               integer(5) + b({5, 0x26, 4, 8}) + integer(7)
        << "ReceiveFileDto field 2 has the wrong kind";
    QTest::newRow("files keyed by integer")
        << b({0x21, 5, 0}) + text("r") + b({1}) + sampleInfoBytes() + b({3}) + integer(1) + b({4}) + integer(2) +
               b({2, 11}) + u32(1) + integer(1) + bareFileBytes()
        << "no text key";
    // Each level is a map with one entry whose key is absent and whose value is the next level;
    // the final 0 is the innermost value. With shallowNestingReads this places the depth limit
    // between 10 and 40.
    QByteArray deep;
    for (int i = 0; i < 40; ++i)
      deep += b({11}) + u32(1) + b({0});
    deep += b({0});
    QTest::newRow("maps nested 40 deep") << deep << "nested";
  }
  void refusesBadValues() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    try {
      decode(bytes);
      QFAIL("the value was read");
    } catch (const StoreError &error) {
      QVERIFY2(error.message().contains(message), qPrintable(error.message()));
    }
  }

  void shallowNestingReads() {
    QByteArray nested;
    for (int i = 0; i < 10; ++i)
      nested += b({11}) + u32(1) + b({0});
    nested += b({0});
    StoreValue value = decode(nested);
    for (int i = 0; i < 10; ++i) {
      QVERIFY(value.is<StoreMap>());
      // The inner value is made an object of its own before the assignment replaces the map it
      // came from.
      value = StoreValue(value.as<StoreMap>().first().second);
    }
    QVERIFY(value.isAbsent());
  }

  void integersAreBinary64_data() {
    QTest::addColumn<qint64>("written");
    QTest::addColumn<qint64>("read");
    const qint64 two53 = qint64(1) << 53;
    QTest::newRow("zero") << qint64(0) << qint64(0);
    QTest::newRow("minus one") << qint64(-1) << qint64(-1);
    QTest::newRow("millisecond time") << qint64(1700000000123) << qint64(1700000000123);
    QTest::newRow("2^53") << two53 << two53;
    QTest::newRow("-2^53") << -two53 << -two53;
    // Above 2^53 binary64 holds only even integers; 2^53 + 1 lies halfway between two of them and
    // rounds to the one with the even significand, 2^53.
    QTest::newRow("2^53 + 1 rounds") << two53 + 1 << two53;
    QTest::newRow("-(2^53 + 1) rounds") << -(two53 + 1) << -two53;
    // Doubles are 256 apart from 2^60 on, so the 3 is lost.
    QTest::newRow("2^60 + 3 rounds") << (qint64(1) << 60) + 3 << (qint64(1) << 60);
    // 2^63 - 1 rounds up to 2^63 when written, which qint64 cannot hold; reading pins it back to
    // the maximum.
    QTest::newRow("largest pinned") << std::numeric_limits<qint64>::max() << std::numeric_limits<qint64>::max();
  }
  void integersAreBinary64() {
    QFETCH(qint64, written);
    QFETCH(qint64, read);
    const StoreValue value = decode(encode(StoreValue::of(written)));
    QCOMPARE(value.as<qint64>(), read);
  }

  void registryNumbers() {
    CodecRegistry codecs;
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, codecs.add(-1, std::make_unique<FileTypeOnlyCodec>()));
    // The type byte is the number plus 32, so 223 gives 255, the last that fits, and 224 would
    // give 256.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, codecs.add(224, std::make_unique<FileTypeOnlyCodec>()));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, codecs.add(5, nullptr));
    // Nothing writes a FileType yet.
    QVERIFY_THROWS_EXCEPTION(StoreError, encode(StoreValue::of(FileType::pdf), codecs));
    codecs.add(223, std::make_unique<FileTypeOnlyCodec>());
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, codecs.add(223, std::make_unique<FileTypeOnlyCodec>()));
    QCOMPARE(encode(StoreValue::of(FileType::pdf), codecs), b({255, 3}));
    // The first registered codec that claims a value writes it.
    codecs.add(0, std::make_unique<FileTypeOnlyCodec>());
    // Still 255 and not 32: registration order decides, not the lower number.
    QCOMPARE(encode(StoreValue::of(FileType::pdf), codecs), b({255, 3}));
    // Reading goes by type byte instead, so byte 32 finds the codec added second, under number 0.
    QVERIFY(decode(b({32, 4}), codecs) == StoreValue::of(FileType::text));

    RecordStore store(QStringLiteral("unused"));
    store.registerDefaultCodecs();
    // The numbers are already taken, so a second registration must throw rather than replace
    // codecs.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, store.registerDefaultCodecs());
    for (int number = 1; number <= 6; ++number)
      QVERIFY(store.codecs().forTypeByte(number + 32));
    QVERIFY(!store.codecs().forTypeByte(32));
    QVERIFY(!store.codecs().forTypeByte(39));
  }
};

// Supplies a main with a QCoreApplication and no GUI. The moc include after it is needed because a
// class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestStoreCodecs)
#include "tst_store_codecs.moc"
