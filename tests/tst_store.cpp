/*
 * Drives a record store against real files in a temporary folder and checks both what the store
 * returns and the exact bytes it leaves on disk. The helpers at the top build and parse frames
 * without the store's own codec, so a mistake in the codec cannot hide by being made twice. A test
 * either works through a store or plants a data file first and then opens it; many go on to close
 * the store, replace the RecordStore and open the same file again to see what survived. Store
 * calls are coroutines that start when called, and runTask waits for one and hands back its result
 * or its StoreError. Failed writes are staged through a hook in StoreFile, and golden files fix
 * the byte layout.
 */
#include "store/frame_codec.h"
#include "store/operation_queue.h"
#include "store/record_store.h"
#include "store/store_error.h"
#include "store/store_file.h"
#include "support/coro_wait.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

// Store files on disk: frames, damage, locking, failed writes, compaction,
// the order of queued steps, and golden files that pin the bytes.

namespace {

// Set to rewrite the golden files in tests/data from this build.
constexpr auto kWriteGoldenVariable = "TOSSLY_WRITE_GOLDEN";

// Numbers in the file are little-endian whatever the host, so the bytes are laid out explicitly
// and not copied from memory.
QByteArray u32(quint32 value) {
  char bytes[4];
  qToLittleEndian(value, bytes);
  return QByteArray(bytes, 4);
}
// Plain zlib CRC-32 starting from 0. parseFrames uses it too, to check what the store wrote.
quint32 crcOf(const QByteArray &bytes) {
  return static_cast<quint32>(crc32(0L, reinterpret_cast<const Bytef *>(bytes.constData()), bytes.size()));
}

// A frame around `body` (key kind, key, value) built here, not by the store.
QByteArray rawFrame(const QByteArray &body) {
  // The length counts the whole frame: 4 bytes for itself, the body and 4 for the checksum. The
  // checksum covers the length as well as the body. For textFrame(0, "v0") the body is 5 key bytes
  // plus 7 value bytes, so the length field holds 20 and the checksum is taken over the first 16
  // bytes.
  QByteArray frame = u32(static_cast<quint32>(body.size() + 8)) + body;
  return frame + u32(crcOf(frame));
}
// Key kind 0 followed by four bytes. A frame whose body is this key alone, with no value after it,
// is a deletion.
QByteArray intKey(quint32 key) { return QByteArray(1, '\0') + u32(key); }
// Key kind 1, then a single length byte, so a key built here must fit in 255 UTF-8 bytes. The
// length counts bytes, not characters: "é" gives a length of 2.
QByteArray textKey(const QString &key) {
  const QByteArray utf8 = key.toUtf8();
  return QByteArray(1, '\1') + QByteArray(1, static_cast<char>(utf8.size())) + utf8;
}
// Type byte 4, a four-byte length in UTF-8 bytes, then the text without a terminator.
QByteArray textValue(const QString &text) { return QByteArray(1, '\4') + u32(text.toUtf8().size()) + text.toUtf8(); }
QByteArray textFrame(quint32 key, const QString &text) { return rawFrame(intKey(key) + textValue(text)); }

// The frames of a data file as this test reads them.
struct ParsedFrame {
  qint64 offset = 0;
  // 0 for an integer key; parseFrames takes any other kind as a text key. Only the key field that
  // matches the kind is filled in.
  int kind = -1;
  quint32 integerKey = 0;
  QString textKey;
  QByteArray value; // empty for a deletion frame
};

// Stricter than the store: where opening a store cuts a damaged tail away, this throws. A test
// that gets a list back therefore knows the whole file is made of complete frames with correct
// checksums.
QList<ParsedFrame> parseFrames(const QByteArray &file) {
  QList<ParsedFrame> frames;
  qint64 offset = 0;
  while (offset < file.size()) {
    if (file.size() - offset < 8)
      throw std::runtime_error("trailing bytes");
    // Held in 64 bits so that adding a large length to the offset cannot wrap round and slip past
    // the bounds check.
    const qint64 length = qFromLittleEndian<quint32>(file.constData() + offset);
    if (length < 8 || offset + length > file.size())
      throw std::runtime_error("bad length");
    // The copy makes the positions below relative to the frame: length at 0, key kind at 4, key
    // from 5, checksum in the last four bytes.
    const QByteArray frame = file.mid(offset, length);
    if (crcOf(frame.left(length - 4)) != qFromLittleEndian<quint32>(frame.constData() + length - 4))
      throw std::runtime_error("bad checksum");
    ParsedFrame parsed;
    parsed.offset = offset;
    parsed.kind = frame[4];
    qint64 keyEnd = 0;
    if (parsed.kind == 0) {
      parsed.integerKey = qFromLittleEndian<quint32>(frame.constData() + 5);
      keyEnd = 9;
    } else {
      // The length byte is unsigned; without the cast a key of 128 bytes or more could come out
      // with a negative size.
      const int size = static_cast<quint8>(frame[5]);
      parsed.textKey = QString::fromUtf8(frame.mid(6, size));
      keyEnd = 6 + size;
    }
    // What lies between the key and the checksum. In the 20-byte frame for key 0 and "v0" the key
    // ends at 9, leaving 20 - 4 - 9 = 7 value bytes; a deletion frame leaves 0.
    parsed.value = frame.mid(keyEnd, length - 4 - keyEnd);
    frames.append(parsed);
    offset += length;
  }
  return frames;
}

// A file that cannot be opened reads as an empty array, the same as an empty file. Callers that
// need the file to be there check its existence or that the result is not empty.
QByteArray readFile(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return QByteArray();
  return file.readAll();
}
// By default a failed check here marks the test as failed but returns from this helper only, so
// the caller carries on.
void writeFile(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(file.write(bytes), bytes.size());
}

QList<StoreValue> texts(std::initializer_list<const char *> values) {
  QList<StoreValue> list;
  for (const char *value : values)
    list.append(StoreValue::of(QString::fromUtf8(value)));
  return list;
}

// The fields depend on n alone, with no clock or random input, because the encoded bytes are
// compared with a golden file. Changing a value here means writing the golden files again.
ReceiveFileDto goldenFile(int n) {
  ReceiveFileDto file;
  file.id = QStringLiteral("file-%1").arg(n);
  file.fileName = QStringLiteral("photo %1.jpg").arg(n);
  file.path = QStringLiteral("/home/u/Downloads/photo %1.jpg").arg(n);
  file.status = FileStatus::finished;
  file.size = 204800 + n;
  file.fileType = FileType::image;
  file.token = QStringLiteral("tk%1").arg(n);
  file.time = 1700000000000 + n;
  return file;
}

QList<StoreValue> goldenRecords() {
  ReceiveRecordDto first;
  first.id = QStringLiteral("rec-1");
  first.sender = InfoDto{QStringLiteral("Desk PC"), QStringLiteral("token-a"), DeviceType::windows};
  // Listed with file-2 ahead of file-1, so the golden bytes also pin the order in which the
  // entries are written.
  first.files = {{QStringLiteral("file-2"), goldenFile(2)}, {QStringLiteral("file-1"), goldenFile(1)}};
  first.startTime = 1700000000000;
  first.endTime = 1700000005000;

  // Sets the preview and the animation flag, which goldenFile leaves at their defaults, and leaves
  // out the path and token that goldenFile sets. Between them the two records cover both cases,
  // and the accented letters bring in multi-byte text.
  ReceiveFileDto message;
  message.id = QStringLiteral("msg");
  message.fileName = QStringLiteral("msg.txt");
  message.status = FileStatus::finished;
  message.size = 11;
  message.fileType = FileType::textPreview;
  message.preview = QStringLiteral("h\u00e9llo world");
  message.time = 1700000100000;
  message.playAnim = true;
  ReceiveRecordDto second;
  second.id = QStringLiteral("rec-2");
  second.sender = InfoDto{QStringLiteral("Phone \u00e4"), QStringLiteral("token-b"), DeviceType::android};
  second.files = {{QStringLiteral("msg"), message}};
  second.startTime = 1700000100000;
  second.endTime = 1700000100001;
  return {StoreValue::of(first), StoreValue::of(second)};
}

// Both branches give exactly two values, which goldenFiles relies on when it expects keys 0 and 1
// and two frames.
QList<StoreValue> goldenValues(const QString &name) {
  if (name == QLatin1String("receiveRecord"))
    return goldenRecords();
  return texts({"token-a", "token-b"});
}

} // namespace

// Qt Test runs init and cleanup around each test, and around each row of a test that has a
// matching _data function, so no row sees files left by another.
class TestStore : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> m_dir;
  // Declared after m_dir so that it is destroyed first, while the folder still exists.
  std::unique_ptr<RecordStore> m_store;

  // A subfolder that init does not create. Opening a store has to create it, and tests that plant
  // files beforehand make it themselves.
  QString folder() const { return m_dir->path() + QStringLiteral("/docs"); }
  // The default is in lower case already, because that is how the store turns "receiveRecord" into
  // a file name.
  QString dataPath(const char *name = "receiverecord") const {
    return folder() + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".store");
  }
  // Errors from opening come out of runTask as StoreError, which the tests for locks and
  // unreadable files catch.
  NamedStore *open(const QString &name = QStringLiteral("receiveRecord")) { return runTask(m_store->open(name)); }
  // A second instance of the program, as far as this process can be one.
  void restart() {
    // The new RecordStore is built before the assignment destroys the old one. Pointers obtained
    // from open() belong to the old instance, so fetch them again afterwards and copy any values
    // needed for comparison beforehand.
    m_store = std::make_unique<RecordStore>(folder());
    m_store->registerDefaultCodecs();
  }
  // Has to run before the first open() of the store, since the frames are read when it is opened.
  void prepare(const QByteArray &data) {
    QVERIFY(QDir().mkpath(folder()));
    writeFile(dataPath(), data);
  }

private Q_SLOTS:
  void init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    restart();
  }
  void cleanup() {
    // The store goes before the folder, so that nothing is still using the files when the
    // temporary directory is removed.
    m_store.reset();
    m_dir.reset();
  }

  // All three spellings of the folder have to lead to the same data path, with the separator at
  // the end not doubled or kept.
  void filesAreNamedAfterTheLowerCaseName_data() {
    QTest::addColumn<QString>("folderSuffix");
    QTest::newRow("plain") << "";
    QTest::newRow("trailing slash") << "/";
    QTest::newRow("trailing backslash") << "\\";
  }
  void filesAreNamedAfterTheLowerCaseName() {
    QFETCH(QString, folderSuffix);
    m_store = std::make_unique<RecordStore>(folder() + folderSuffix);
    m_store->registerDefaultCodecs();
    NamedStore *store = open(QStringLiteral("receiveRecord"));
    QCOMPARE(store->dataPath(), dataPath());
    QVERIFY(QFileInfo(dataPath()).isFile()); // the folder was created with its parents
    QCOMPARE(QFileInfo(dataPath()).size(), qint64(0));
    QVERIFY(QFile::exists(folder() + QStringLiteral("/receiverecord.lock")));
    QCOMPARE(store->compactionPath(), dataPath() + QLatin1Char('c'));
    // Names that differ only in case share one file, so they must also share one NamedStore; two
    // of them would keep separate keys and offsets for the same data.
    QCOMPARE(open(QStringLiteral("RECEIVERECORD")), store);
    QCOMPARE(m_store->find(QStringLiteral("ReceiveRecord")), store);
    QVERIFY(!m_store->find(QStringLiteral("trustDevice")));
    // An empty store starts its keys at 0.
    QCOMPARE(store->lastKey(), qint64(-1));
    QCOMPARE(runTask(store->append(texts({"a"}))), QList<quint32>{0});
    runTask(store->close());
    // Closing takes away the lock file and also the store's entry in the RecordStore, so a later
    // open() starts afresh.
    QVERIFY(!QFile::exists(folder() + QStringLiteral("/receiverecord.lock")));
    QVERIFY(!m_store->find(QStringLiteral("receiveRecord")));
  }

  void clearThenAppendsWriteOneFramePerValue() {
    NamedStore *store = open();
    runTask(store->append(texts({"old1", "old2", "old3", "old4"})));
    // Started without awaiting one another: they still run in order.
    auto cleared = store->clear();
    auto first = store->append(texts({"a"}));
    auto second = store->append(texts({"b"}));
    auto third = store->append({goldenRecords().first()});
    QCOMPARE(runTask(std::move(cleared)), 4);
    QCOMPARE(runTask(std::move(first)), QList<quint32>{0});
    QCOMPARE(runTask(std::move(second)), QList<quint32>{1});
    QCOMPARE(runTask(std::move(third)), QList<quint32>{2});

    const QByteArray bytes = readFile(dataPath());
    const QList<ParsedFrame> frames = parseFrames(bytes);
    QCOMPARE(frames.size(), 3);
    for (int i = 0; i < 3; ++i) {
      QCOMPARE(frames[i].kind, 0);
      QCOMPARE(frames[i].integerKey, quint32(i));
    }
    QCOMPARE(frames[0].value, textValue("a"));
    // 0x21 is the type byte at the front of an encoded ReceiveRecordDto.
    QCOMPARE(frames[2].value.at(0), char(0x21));
    // The store tracks its own end of file. If this drifted from the real size, the next append
    // would land in the wrong place.
    QCOMPARE(store->writeOffset(), qint64(bytes.size()));

    // Copied out before closing, because restart() destroys the store they came from.
    const QList<StoreValue> values = store->values();
    runTask(store->close());
    restart();
    QCOMPARE(open()->values(), values);
  }

  void replaceWritesWhatClearAndAppendWould() {
    NamedStore *store = open();
    runTask(store->append(texts({"old1", "old2", "old3", "old4"})));
    // The same list through the old path, in a store of its own.
    RecordStore other(m_dir->path() + QStringLiteral("/other"));
    other.registerDefaultCodecs();
    NamedStore *plain = runTask(other.open(QStringLiteral("receiveRecord")));
    // Gives the clear below something to remove, as in the store under test.
    runTask(plain->append(texts({"x"})));
    QList<StoreValue> values = goldenRecords();
    values.append(StoreValue::of("tail"));
    runTask(plain->clear());
    runTask(plain->append(values));

    // Started without awaiting: a later append still comes after it.
    auto replaced = store->replace(values);
    auto appended = store->append(texts({"next"}));
    QCOMPARE(runTask(std::move(replaced)), (QList<quint32>{0, 1, 2}));
    QCOMPARE(runTask(std::move(appended)), QList<quint32>{3});
    QVERIFY(!QFile::exists(store->compactionPath()));
    // The replaced file has one frame more, for "next", so only the part as long as the other file
    // is compared. It has to match byte for byte.
    QCOMPARE(readFile(dataPath()).left(readFile(plain->dataPath()).size()), readFile(plain->dataPath()));
    QCOMPARE(store->writeOffset(), qint64(readFile(dataPath()).size()));
    QCOMPARE(store->deletedCount(), qint64(0));
    values.append(StoreValue::of("next"));
    QCOMPARE(store->values(), values);

    // Emptied whole, then reopened as the next start would.
    QCOMPARE(runTask(store->replace({})), QList<quint32>());
    QCOMPARE(QFileInfo(dataPath()).size(), qint64(0));
    QCOMPARE(store->lastKey(), qint64(-1));
    QCOMPARE(runTask(store->replace(texts({"a", "b"}))), (QList<quint32>{0, 1}));
    runTask(store->close());
    restart();
    QCOMPARE(open()->values(), texts({"a", "b"}));
  }

  void failedReplaceChangesNothing_data() {
    QTest::addColumn<int>("written");
    QTest::newRow("nothing written") << 0;
    QTest::newRow("part written") << 20;
  }
  void failedReplaceChangesNothing() {
    QFETCH(int, written);
    NamedStore *store = open();
    runTask(store->append(texts({"a", "b"})));
    const QByteArray before = readFile(dataPath());

    // The first argument is how many writes to let through before the failing one, the second how
    // many bytes of that write still reach the disk. The failure happens once: the append and
    // replace further down succeed without any reset.
    StoreFile::failWriteForTest(0, written);
    QVERIFY_THROWS_EXCEPTION(StoreError, runTask(store->replace(goldenRecords())));
    QCOMPARE(readFile(dataPath()), before);
    QVERIFY(!QFile::exists(store->compactionPath()));
    QCOMPARE(store->values(), texts({"a", "b"}));
    QCOMPARE(store->writeOffset(), qint64(before.size()));
    // The store goes on working.
    QCOMPARE(runTask(store->append(texts({"c"}))), QList<quint32>{2});
    QCOMPARE(runTask(store->replace(texts({"z"}))), QList<quint32>{0});
    runTask(store->close());
    restart();
    QCOMPARE(open()->values(), texts({"z"}));
  }

  // Two clear-and-append pairs are started back to back. The first clear finds an empty store and
  // returns 0, the second removes the three "a" entries, and only the "b" set remains, numbered
  // from 0.
  void overlappingRewritesLeaveTheLaterSet() {
    NamedStore *store = open();
    auto clearA = store->clear();
    auto appendA = store->append(texts({"a1", "a2", "a3"}));
    auto clearB = store->clear();
    auto appendB = store->append(texts({"b1", "b2"}));
    // Waiting for the last step first means the earlier ones have finished by then; their results
    // stay in the tasks and can be read afterwards in any order.
    QCOMPARE(runTask(std::move(appendB)), (QList<quint32>{0, 1}));
    QCOMPARE(runTask(std::move(clearA)), 0);
    QCOMPARE(runTask(std::move(appendA)), (QList<quint32>{0, 1, 2}));
    QCOMPARE(runTask(std::move(clearB)), 3);
    QCOMPARE(store->values(), texts({"b1", "b2"}));
    const QList<ParsedFrame> frames = parseFrames(readFile(dataPath()));
    QCOMPARE(frames.size(), 2);
    QCOMPARE(frames[1].value, textValue("b2"));
  }

  void operationQueueRunsStepsInOrder() {
    OperationQueue queue;
    QStringList log;
    // The name is taken by value so that it lives in the coroutine across its suspensions. The
    // queue and log are captured by reference, so they and the lambda itself must outlive all
    // three tasks, as locals of this test do.
    auto step = [&](QString name, int holdMs) -> QCoro::Task<> {
      // The turn is held as a local until the coroutine ends, even while it sleeps. That keeps
      // "quick" from starting during the 30 ms pause of "slow".
      const OperationQueue::Turn turn = co_await queue.enter();
      log.append(name + QStringLiteral(" start"));
      if (holdMs > 0)
        co_await QCoro::sleepFor(std::chrono::milliseconds(holdMs));
      log.append(name + QStringLiteral(" end"));
    };
    auto slow = step(QStringLiteral("slow"), 30);
    QVERIFY(queue.isBusy());
    auto quick = step(QStringLiteral("quick"), 0);
    auto last = step(QStringLiteral("last"), 5);
    QCOMPARE(log, QStringList{QStringLiteral("slow start")}); // the others wait
    runTask(std::move(last));
    QCOMPARE(log, (QStringList{"slow start", "slow end", "quick start", "quick end", "last start", "last end"}));
    QVERIFY(!queue.isBusy());
  }

  void closedStoreRefusesWorkAndReopens() {
    NamedStore *first = open();
    runTask(first->append(texts({"x"})));
    // With the queue empty the close takes effect during the call itself, before anything waits
    // for the task. The name can therefore be opened again straight away, which gives a new
    // NamedStore over the same file.
    auto closing = first->close();
    QVERIFY(first->isClosed()); // nothing was queued before it
    NamedStore *second = open();
    QVERIFY(second != first);
    QCOMPARE(second->values(), texts({"x"}));
    runTask(std::move(closing));
    // The old pointer can still be called after closing, but work on it is refused with a
    // StoreError and does not pass to the store that replaced it.
    QVERIFY_THROWS_EXCEPTION(StoreError, runTask(first->append(texts({"y"}))));
    QVERIFY_THROWS_EXCEPTION(StoreError, runTask(first->clear()));
    runTask(first->close()); // closing twice is harmless
  }

  // Two kinds of trouble are kept apart. A frame that is cut short, has an impossible length or
  // fails its checksum counts as damage: the file is cut back to the frames before it. A frame
  // with a correct checksum but contents that cannot be read makes opening fail and leaves the
  // file as it was.
  void damagedOrUnreadableFiles_data() {
    QTest::addColumn<QByteArray>("data");       // null: no data file
    QTest::addColumn<QByteArray>("compaction"); // null: no compaction file
    QTest::addColumn<QStringList>("values");    // the texts read; empty with an error
    QTest::addColumn<QByteArray>("dataAfter");  // the data file after opening
    QTest::addColumn<QString>("error");

    const QByteArray f0 = textFrame(0, "v0");
    const QByteArray f1 = textFrame(1, "v1");
    const QByteArray f2 = textFrame(2, "v2");
    QByteArray badCrc = f1;
    // Changing bits in the last byte spoils the stored checksum alone, so the length still leads
    // to the next frame. Any value but 0 would do for the XOR.
    badCrc[badCrc.size() - 1] = char(badCrc.at(badCrc.size() - 1) ^ 0x55);
    const QByteArray all = f0 + f1 + f2;
    const QStringList none;
    const QString ok;

    // QByteArray() is null and means no file, while QByteArray("") is empty but not null and means
    // a file of 0 bytes. Opening ends with an empty data file in both cases.
    QTest::newRow("no files") << QByteArray() << QByteArray() << none << QByteArray("") << ok;
    QTest::newRow("empty data file") << QByteArray("") << QByteArray() << none << QByteArray("") << ok;
    QTest::newRow("whole") << all << QByteArray() << QStringList{"v0", "v1", "v2"} << all << ok;
    // The three frames take 60 bytes. Three are missing, so the frame at offset 40 claims 20 bytes
    // where 17 are left, and the file is cut to 40.
    QTest::newRow("last frame cut short") << all.chopped(3) << QByteArray() << QStringList{"v0", "v1"} << f0 + f1 << ok;
    QTest::newRow("only a length's start") << f0 + f1.left(3) << QByteArray() << QStringList{"v0"} << f0 << ok;
    // Reading stops at the first bad frame, so the intact f2 behind it is dropped as well.
    QTest::newRow("wrong checksum in the middle") << f0 + badCrc + f2 << QByteArray() << QStringList{"v0"} << f0 << ok;
    QTest::newRow("length below 8") << f0 + u32(7) + QByteArray(20, 'x') << QByteArray() << QStringList{"v0"} << f0
                                    << ok;
    QTest::newRow("length past the end") << f0 + u32(1000) + f1 << QByteArray() << QStringList{"v0"} << f0 << ok;
    // With no data file present the compaction file takes its place. In the next row both exist,
    // so the data file wins and the compaction file is removed.
    QTest::newRow("only a compaction file") << QByteArray() << f0 + f1 << QStringList{"v0", "v1"} << f0 + f1 << ok;
    QTest::newRow("both files") << f0 << all << QStringList{"v0"} << f0 << ok;

    // These all carry correct checksums. The message expected for each one is in the array below
    // at the same index, so the three arrays have to be kept in step.
    const QByteArray unreadable[] = {
        rawFrame(intKey(3) + QByteArray(1, char(50))),         // no codec under 18
        rawFrame(intKey(3) + QByteArray(1, char(5)) + u32(0)), // a byte list
        rawFrame(QByteArray(1, '\2') + u32(3) + textValue("v")),
        rawFrame(intKey(3) + QByteArray(1, '\4') + u32(100) + "v"),
        rawFrame(QByteArray(1, '\0') + "ab"), // an integer key cut short
        rawFrame(QByteArray()),
        rawFrame(QByteArray(1, '\1') + QByteArray(1, char(9)) + "ab"),
    };
    const char *unreadableNames[] = {"unknown type byte",      "list type byte",     "key kind 2",
                                     "value past its frame",   "key past its frame", "8-byte frame",
                                     "text key past its frame"};
    const char *messages[] = {"type byte 50", "type byte 5", "key kind 2", "runs past",
                              "runs past",    "runs past",   "runs past"};
    for (int i = 0; i < 7; ++i) {
      // The good frame in front puts the unreadable one at offset 20, which the error message has
      // to name. The expected file afterwards is the input unchanged.
      const QByteArray data = f0 + unreadable[i] + f1;
      QTest::newRow(unreadableNames[i]) << data << QByteArray() << none << data << QString::fromLatin1(messages[i]);
    }
  }
  void damagedOrUnreadableFiles() {
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, compaction);
    QFETCH(QStringList, values);
    QFETCH(QByteArray, dataAfter);
    QFETCH(QString, error);
    QVERIFY(QDir().mkpath(folder()));
    // The test is for null and not for empty, so that the rows with an empty array still create a
    // file.
    if (!data.isNull())
      writeFile(dataPath(), data);
    if (!compaction.isNull())
      writeFile(dataPath() + QLatin1Char('c'), compaction);

    if (!error.isEmpty()) {
      try {
        open();
        QFAIL("the store opened");
      } catch (const StoreError &failure) {
        QVERIFY2(failure.message().contains(dataPath()), qPrintable(failure.message()));
        QVERIFY2(failure.message().contains(error), qPrintable(failure.message()));
        QVERIFY2(failure.message().contains(QStringLiteral("offset %1").arg(textFrame(0, "v0").size())),
                 qPrintable(failure.message()));
      }
      QCOMPARE(readFile(dataPath()), dataAfter);
      QVERIFY(!QFile::exists(folder() + QStringLiteral("/receiverecord.lock"))); // released again
      return;
    }
    NamedStore *store = open();
    QList<StoreValue> expected;
    for (const QString &value : values)
      expected.append(StoreValue::of(value));
    QCOMPARE(store->values(), expected);
    QCOMPARE(readFile(dataPath()), dataAfter);
    QVERIFY(!QFile::exists(dataPath() + QLatin1Char('c')));
    QCOMPARE(store->writeOffset(), qint64(dataAfter.size()));
    // Appends go on after the last complete frame.
    QCOMPARE(runTask(store->append(texts({"new"}))), QList<quint32>{quint32(values.size())});
    QCOMPARE(parseFrames(readFile(dataPath())).size(), values.size() + 1);
  }

  // Integer keys come first in numeric order, then text keys by character value: the empty key,
  // "B", "b", "é". The order of the frames in the file does not matter.
  void keysOrderAndDeletions() {
    const QByteArray frames = textFrame(5, "int5") + rawFrame(textKey("b") + textValue("text b")) +
                              textFrame(2, "int2") + rawFrame(textKey("B") + textValue("text B")) +
                              rawFrame(textKey(QStringLiteral("\u00e9")) + textValue("text e-acute")) +
                              rawFrame(textKey("z") + textValue("text z")) + textFrame(9, "int9") +
                              rawFrame(intKey(9)) +        // deletes 9
                              rawFrame(intKey(40)) +       // deletes nothing
                              rawFrame(textKey("z")) +     // deletes "z"
                              textFrame(2, "int2 again") + // replaces 2
                              rawFrame(textKey("") + textValue("empty key"));
    prepare(frames);
    NamedStore *store = open();
    QCOMPARE(store->values(), texts({"int2 again", "int5", "empty key", "text B", "text b", "text e-acute"}));
    QCOMPARE(store->keys().first(), StoreKey::integer(2));
    QCOMPARE(store->keys().last(), StoreKey::text(QStringLiteral("\u00e9")));
    // Counts the frames that no longer matter: 9 deleted, "z" deleted, 2 replaced. Deleting the
    // absent key 40 adds nothing here and does not raise the last key either.
    QCOMPARE(store->deletedCount(), qint64(3));
    QCOMPARE(store->lastKey(), qint64(9)); // a deleted key is still used up
    QCOMPARE(runTask(store->append(texts({"next", "after"}))), (QList<quint32>{10, 11}));
  }

  // An enumeration number with no known meaning does not stop the file from opening, unlike an
  // unknown type byte. The value falls back to the enumeration's first entry and the fields around
  // it are kept.
  void unknownEnumerationNumbersReadAsTheFirst() {
    const QByteArray info = QByteArray::fromHex("23030004010000006101040100000074022409");
    prepare(rawFrame(intKey(0) + info) + rawFrame(intKey(1) + QByteArray::fromHex("2614")) +
            rawFrame(intKey(2) + QByteArray::fromHex("2507")));
    const QList<StoreValue> values = open()->values();
    QCOMPARE(values.size(), 3);
    QVERIFY(values[0] == StoreValue::of(InfoDto{QStringLiteral("a"), QStringLiteral("t"), DeviceType::android}));
    QVERIFY(values[1] == StoreValue::of(FileType::other));
    QVERIFY(values[2] == StoreValue::of(FileStatus::queue));
  }

  void secondInstanceIsLockedOut() {
    NamedStore *store = open();
    // The lock has to hold between two RecordStore objects inside one process too, not just
    // between processes.
    RecordStore other(folder());
    other.registerDefaultCodecs();
    try {
      runTask(other.open(QStringLiteral("receiveRecord")));
      QFAIL("a second instance opened the store");
    } catch (const StoreError &error) {
      QVERIFY2(error.message().contains(QStringLiteral("in use by another instance")), qPrintable(error.message()));
      QVERIFY(error.message().contains(QStringLiteral("receiverecord.lock")));
    }
    // Other names are not held.
    runTask(other.open(QStringLiteral("trustDevice")));
    runTask(store->close());
    QVERIFY(runTask(other.open(QStringLiteral("receiveRecord"))));
  }

  void lockHeldByAnotherProcess() {
    QVERIFY(QDir().mkpath(folder()));
    // Worked out before the fork so that the child has no need of Qt.
    const QByteArray lockPath = QFile::encodeName(folder() + QStringLiteral("/receiverecord.lock"));
    // Two pipes keep the processes in step: the child reports on the first once it has tried for
    // the lock, and waits on the second before letting go.
    int ready[2];
    int release[2];
    QCOMPARE(pipe(ready), 0);
    QCOMPARE(pipe(release), 0);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
      // Only plain system calls here: hold the lock until told to stop.
      const int fd = ::open(lockPath.constData(), O_WRONLY | O_CREAT, 0644);
      char byte = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!write(ready[1], &byte, 1);
      (void)!read(release[0], &byte, 1);
      // Ends the child without running the exit handlers or flushing the output buffers it
      // inherited from the test program. Its end closes the descriptor, which drops the lock.
      _exit(0);
    }
    char byte = 0;
    // Blocks until the child has answered, so open() below is tried while the lock is held.
    QCOMPARE(read(ready[0], &byte, 1), 1);
    QCOMPARE(byte, 'y');
    QString message;
    try {
      open();
    } catch (const StoreError &error) {
      message = error.message();
    }
    // The message is checked only after the child has been released and waited for, since a failed
    // check returns from the test at once. Waiting also ensures the lock is gone before the final
    // open().
    QVERIFY(write(release[1], &byte, 1) == 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
      ::close(fd);
    QVERIFY2(message.contains(QStringLiteral("in use by another instance")), qPrintable(message));
    QVERIFY(open());
  }

  void failedAppendChangesNothing_data() {
    QTest::addColumn<int>("written");
    QTest::newRow("nothing written") << 0;
    QTest::newRow("part written") << 20;
  }
  void failedAppendChangesNothing() {
    QFETCH(int, written);
    NamedStore *store = open();
    runTask(store->append(texts({"a", "b"})));
    const QByteArray before = readFile(dataPath());
    const QList<StoreValue> valuesBefore = store->values();

    StoreFile::failWriteForTest(0, written);
    try {
      // Two values go in as one append, so neither may remain when the write fails, whether 0 or
      // 20 bytes got through. The last key stays at 1 and the next append takes key 2, not 4.
      runTask(store->append({goldenRecords().first(), StoreValue::of("c")}));
      QFAIL("the append succeeded");
    } catch (const StoreError &error) {
      QVERIFY2(error.message().contains(dataPath()), qPrintable(error.message()));
    }
    QCOMPARE(readFile(dataPath()), before);
    QCOMPARE(store->values(), valuesBefore);
    QCOMPARE(store->lastKey(), qint64(1));
    QCOMPARE(store->writeOffset(), qint64(before.size()));

    QCOMPARE(runTask(store->append(texts({"c"}))), QList<quint32>{2});
    runTask(store->close());
    restart();
    QCOMPARE(open()->values(), texts({"a", "b", "c"}));
  }

  void unwritableValueChangesNothing() {
    NamedStore *store = open();
    runTask(store->append(texts({"a"})));
    const QByteArray before = readFile(dataPath());
    RecordStore bare(m_dir->path() + QStringLiteral("/bare")); // no codecs: records cannot be written
    NamedStore *plain = runTask(bare.open(QStringLiteral("trustDevice")));
    // The text could be written on its own, but the FileType has no codec here. The whole append
    // is refused, and the data file stays at 0 bytes.
    QVERIFY_THROWS_EXCEPTION(StoreError, runTask(plain->append({StoreValue::of("ok"), StoreValue::of(FileType::pdf)})));
    QCOMPARE(plain->values(), QList<StoreValue>());
    QCOMPARE(QFileInfo(plain->dataPath()).size(), qint64(0));
    QCOMPARE(readFile(dataPath()), before);
  }

  // Compaction needs both a count and a share. Of the counts tried, 60 is too few and 61 enough,
  // while against 500 live entries 61 (about 12 percent) is too small a share and 80 (16 percent)
  // is enough.
  void compaction_data() {
    QTest::addColumn<int>("live"); // after the append
    QTest::addColumn<int>("replaced");
    QTest::addColumn<bool>("compacts");
    QTest::newRow("60 replaced is not enough") << 10 << 60 << false;
    QTest::newRow("61 replaced of 10") << 10 << 61 << true;
    QTest::newRow("61 replaced of 500 is a small share") << 500 << 61 << false;
    QTest::newRow("80 replaced of 500") << 500 << 80 << true;
    QTest::newRow("all deleted") << 1 << 70 << true;
  }
  void compaction() {
    QFETCH(int, live);
    QFETCH(int, replaced);
    QFETCH(bool, compacts);
    // Earlier frames for key 0 replaced again and again, then live-1 keys.
    QByteArray frames;
    for (int i = 0; i < replaced; ++i)
      frames += textFrame(0, QStringLiteral("old %1").arg(i));
    // Starts again at key 0, which replaces the last "old" frame and brings the replaced count to
    // the full number. It leaves live - 1 entries, and the append below adds the last one.
    for (int key = 0; key < live - 1; ++key)
      frames += textFrame(key, QStringLiteral("value %1").arg(key));
    // With one live entry wanted, the loop above adds nothing. The 70 frames for key 0 then hold
    // 69 replaced ones, and this deletion makes 70 and leaves the store empty before the append.
    if (live == 1)
      frames += rawFrame(intKey(0)); // the last deletion counts too
    prepare(frames);
    NamedStore *store = open();
    QCOMPARE(store->deletedCount(), qint64(replaced));
    // Taken before the append, because compaction must not alter the values or their order.
    QList<StoreValue> expected = store->values();
    expected.append(StoreValue::of("appended"));

    runTask(store->append(texts({"appended"})));
    QCOMPARE(store->values(), expected);
    const QList<ParsedFrame> onDisk = parseFrames(readFile(dataPath()));
    QVERIFY(!QFile::exists(store->compactionPath()));
    if (!compacts) {
      QCOMPARE(store->deletedCount(), qint64(replaced));
      // Without compaction the replaced frames are still in the file beside the live ones.
      QVERIFY(onDisk.size() > live);
      return;
    }
    QCOMPARE(store->deletedCount(), qint64(0));
    QCOMPARE(onDisk.size(), live);
    QCOMPARE(store->writeOffset(), QFileInfo(dataPath()).size());
    // Appends after a compaction land at the new end and survive a reopen.
    runTask(store->append(texts({"later"})));
    expected.append(StoreValue::of("later"));
    runTask(store->close());
    restart();
    NamedStore *reopened = open();
    QCOMPARE(reopened->values(), expected);
    QCOMPARE(reopened->deletedCount(), qint64(0));
  }

  void failedCompactionLeavesTheDataFile() {
    QByteArray frames;
    for (int i = 0; i < 70; ++i)
      frames += textFrame(0, QStringLiteral("old %1").arg(i));
    prepare(frames);
    NamedStore *store = open();
    StoreFile::failWriteForTest(1, 10); // the append's write passes, the compaction's fails
    // The append counts as done once its own write has succeeded. The compaction that fails after
    // it does not surface as an error and leaves the data file, with its 69 replaced frames, in
    // place.
    QCOMPARE(runTask(store->append(texts({"new"}))), QList<quint32>{1});
    const QByteArray afterAppend = frames + textFrame(1, "new");
    QCOMPARE(readFile(dataPath()), afterAppend);
    QVERIFY(!QFile::exists(store->compactionPath()));
    QCOMPARE(store->deletedCount(), qint64(69));
    // The next append retries and succeeds.
    runTask(store->append(texts({"next"})));
    QCOMPARE(store->deletedCount(), qint64(0));
    // One frame each for "old 69", "new" and "next".
    QCOMPARE(parseFrames(readFile(dataPath())).size(), 3);
    QCOMPARE(store->values(), texts({"old 69", "new", "next"}));
  }

  void goldenFiles_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file");
    QTest::newRow("receiveRecord") << "receiveRecord"
                                   << "receiverecord.store";
    QTest::newRow("trustDevice") << "trustDevice"
                                 << "trustdevice.store";
  }
  void goldenFiles() {
    QFETCH(QString, name);
    QFETCH(QString, file);
    NamedStore *store = open(name);
    QCOMPARE(runTask(store->append(goldenValues(name))), (QList<quint32>{0, 1}));
    runTask(store->close());
    const QByteArray written = readFile(store->dataPath());
    // Writing goes to the data folder beside this source file, so regenerated files show up in the
    // source tree.
    const QString goldenPath = QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/data/") + file;
    if (qEnvironmentVariableIsSet(kWriteGoldenVariable))
      writeFile(goldenPath, written);
    const QByteArray golden = readFile(QFINDTESTDATA(QStringLiteral("data/") + file));
    QVERIFY(!golden.isEmpty());
    // Compared as hex so that a mismatch prints as readable bytes.
    QCOMPARE(written.toHex(), golden.toHex());
    QCOMPARE(parseFrames(golden).size(), 2);

    // Read back by a fresh instance from the golden bytes alone.
    QVERIFY(QFile::remove(store->dataPath()));
    writeFile(store->dataPath(), golden);
    restart();
    QCOMPARE(open(name)->values(), goldenValues(name));
  }

  void randomFilesNeverCrash() {
    // A fixed seed gives the same 300 files on each run, so a failure can be repeated. Adding or
    // reordering draws changes all the files that follow.
    QRandomGenerator random(20240607);
    const QByteArray golden = readFile(QFINDTESTDATA("data/receiverecord.store"));
    QVERIFY(!golden.isEmpty());
    // Includes 5 and 50, which the store refuses, so that the error path is taken as well.
    const char typeBytes[] = {0, 1, 2, 3, 4, 11, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 5, 50};
    QVERIFY(QDir().mkpath(folder()));
    int opened = 0;
    for (int round = 0; round < 300; ++round) {
      QByteArray data;
      switch (round % 3) {
      case 0: // noise
        data.resize(random.bounded(200));
        for (char &byte : data)
          byte = char(random.bounded(256));
        break;
      case 1: { // a real file with a few bytes changed and the checksums made right again
        data = golden;
        const qint64 first = qFromLittleEndian<quint32>(data.constData());
        // The limit is drawn again on each pass, which gives between 1 and 4 changes. The index
        // runs from 4 to first - 5, so it stays in the first frame's body and misses its length
        // and checksum.
        for (int i = 0; i < 1 + random.bounded(4); ++i)
          data[4 + random.bounded(int(first) - 8)] = char(random.bounded(256));
        const QByteArray body = data.mid(4, first - 8);
        // Without a fresh checksum the store would drop the frame as damaged and the changed bytes
        // would never reach the value decoders.
        data = rawFrame(body) + data.mid(first);
        break;
      }
      default: // checksummed frames of likely-looking bytes
        for (int frame = 0; frame < 1 + random.bounded(4); ++frame) {
          // With just five possible keys, frames in one file often replace or delete each other.
          QByteArray body = intKey(random.bounded(5));
          for (int i = 0; i < random.bounded(40); ++i)
            body +=
                random.bounded(3) == 0 ? typeBytes[random.bounded(int(sizeof typeBytes))] : char(random.bounded(256));
          data += rawFrame(body);
        }
      }
      writeFile(dataPath(), data);
      restart();
      try {
        NamedStore *store = open();
        ++opened;
        // Opening may cut a damaged tail away but must not make the file longer.
        QVERIFY(QFileInfo(dataPath()).size() <= data.size());
        store->values();
        runTask(store->close());
      } catch (const StoreError &) {
      }
      // Holds on both paths: after a normal close and after a refused open.
      QVERIFY(!QFile::exists(folder() + QStringLiteral("/receiverecord.lock")));
    }
    // Guards against a run in which each file is refused, which would leave reading and closing
    // untested.
    QVERIFY(opened > 0);
  }
};

// Supplies a QCoreApplication without a GUI, which the timers and coroutine waits need for their
// event loop.
QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
