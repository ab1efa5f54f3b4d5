/*
 * Feeds JSON texts to json_read::parse and checks which ones it refuses with JsonFormatError, how
 * quickly, and whether an accepted text gives the tree nlohmann gives. Helpers build the texts
 * from a depth, count or length, and each parse test runs once per row of its _data slot, fetching
 * columns by the names set there. The default limits are tried with huge texts, a tiny set with
 * texts that can be counted by hand. The last test builds its tree in memory and has redactStrings
 * copy it.
 */
#include "model/json_read.h"
#include "net/http_client_log.h"

#include <QElapsedTimer>
#include <QtTest>

#include <functional>

namespace {
// The faults these guard against cost tens of seconds or a crash; this bound
// leaves room for a loaded machine.
constexpr qint64 kFastEnoughMs = 3000;

// The innermost array is empty, so depth 2 gives [[]] and the depth is also the number of values.
QByteArray nestedArrays(qsizetype depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}: the scalar inside adds one value but no level.
QByteArray nestedObjects(qsizetype depth) {
  QByteArray text;
  for (qsizetype i = 0; i < depth; ++i)
    text += "{\"a\":";
  text += "1";
  text += QByteArray(depth, '}');
  return text;
}

// Keys are distinct, so each one really adds a member: 2 gives {"k0":0,"k1":1}.
QByteArray flatObject(qsizetype keys) {
  QByteArray text = "{";
  for (qsizetype i = 0; i < keys; ++i) {
    if (i > 0)
      text += ',';
    text += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i);
  }
  return text + "}";
}

QByteArray flatArray(qsizetype elements) {
  QByteArray text = "[";
  for (qsizetype i = 0; i < elements; ++i)
    text += i > 0 ? ",0" : "0";
  return text + "]";
}

// The length leaves out the two quotes, as the string limits do: quoted(8) is 10 bytes of text and
// passes a limit of 8.
QByteArray quoted(qsizetype length) { return '"' + QByteArray(length, 'x') + '"'; }

// The limits are spaced so that a row can cross one without touching the others: six members, for
// instance, make only 7 of the 20 values, and their keys are 2 bytes long.
JsonLimits small() {
  JsonLimits limits;
  limits.maxDepth = 4;
  limits.maxValues = 20;
  limits.maxMembers = 5;
  limits.maxStringBytes = 8;
  return limits;
}
} // namespace

class TestJsonLimits final : public QObject {
  Q_OBJECT

private Q_SLOTS:
  // What a hostile peer sends: refused (or read, when within the limits)
  // quickly and without a crash.
  void hostileTexts_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("refused");
    QTest::newRow("5,000,000 nested brackets") << nestedArrays(5'000'000) << true;
    QTest::newRow("100,000 nested brackets") << nestedArrays(100'000) << true;
    QTest::newRow("100,000 nested objects") << nestedObjects(100'000) << true;
    QTest::newRow("flat object of 100,000 keys") << flatObject(JsonLimits::kMaxMembers) << false;
    QTest::newRow("flat object of one key too many") << flatObject(JsonLimits::kMaxMembers + 1) << true;
    QTest::newRow("array of one element too many") << flatArray(JsonLimits::kMaxMembers + 1) << true;
    // Each inner array stays under the member limit, so only the total can refuse this: 3 × 90,000
    // numbers, 3 inner arrays and the outer one make 270,004 values.
    QTest::newRow("too many values in all")
        << "[" + flatArray(90'000) + "," + flatArray(90'000) + "," + flatArray(90'000) + "]" << true;
    // Repeats of a key never fill the object, so the refusal has to come from the count of values
    // read, replaced ones included.
    QTest::newRow("one key 300,000 times") << "{" + QByteArray("\"k\":1,").repeated(300'000) + "\"k\":2}" << true;
    QTest::newRow("string past its limit") << quoted(JsonLimits::kMaxStringBytes + 1) << true;
    QTest::newRow("key past its limit") << "{" + quoted(JsonLimits::kMaxStringBytes + 1) + ":1}" << true;
    QTest::newRow("string at its limit") << quoted(JsonLimits::kMaxStringBytes) << false;
  }
  void hostileTexts() {
    QFETCH(QByteArray, text);
    QFETCH(bool, refused);
    QElapsedTimer clock;
    // The text was built in the _data slot, so the clock covers parsing and also freeing the tree,
    // which goes out of scope with the try block.
    clock.start();
    bool threw = false;
    try {
      const ordered_json value = json_read::parse(text);
      QVERIFY(!value.is_null());
    } catch (const JsonFormatError &) {
      threw = true;
    }
    QCOMPARE(threw, refused);
    QVERIFY2(clock.elapsed() < kFastEnoughMs, qPrintable(QString::number(clock.elapsed())));
  }

  // Each limit holds exactly at its value, one past it is refused.
  void limitsAtTheEdge_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("refused");
    QTest::newRow("depth 4") << nestedArrays(4) << false;
    QTest::newRow("depth 5") << nestedArrays(5) << true;
    QTest::newRow("object depth 5") << nestedObjects(5) << true;
    // A scalar opens no level, so a 1 inside four arrays is still at depth 4.
    QTest::newRow("scalar at depth 4") << QByteArray("[[[[1]]]]") << false;
    QTest::newRow("5 members") << flatObject(5) << false;
    QTest::newRow("6 members") << flatObject(6) << true;
    QTest::newRow("5 elements") << flatArray(5) << false;
    QTest::newRow("6 elements") << flatArray(6) << true;
    // Containers count as values too: 1 outer array, 4 inner ones and 15 numbers make 20.
    QTest::newRow("20 values") << QByteArray("[[1,2,3,4],[1,2,3,4],[1,2,3,4],[1,2,3]]") << false;
    QTest::newRow("21 values") << QByteArray("[[1,2,3,4],[1,2,3,4],[1,2,3,4],[1,2,3,4]]") << true;
    QTest::newRow("string of 8") << quoted(8) << false;
    QTest::newRow("string of 9") << quoted(9) << true;
    QTest::newRow("key of 9") << "{" + quoted(9) + ":1}" << true;
    // Six values for one key leave one member, under the limit of 5, and 7 values with the object
    // itself.
    QTest::newRow("duplicates do not fill an object")
        << QByteArray(R"({"a":1,"a":2,"a":3,"a":4,"a":5,"a":6})") << false;
  }
  void limitsAtTheEdge() {
    QFETCH(QByteArray, text);
    QFETCH(bool, refused);
    bool threw = false;
    try {
      json_read::parse(text, small());
    } catch (const JsonFormatError &) {
      threw = true;
    }
    QCOMPARE(threw, refused);
  }

  // Whatever nlohmann itself objects to is a format error, never its own exception.
  void notJson_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("open object") << QByteArray("{");
    QTest::newRow("trailing comma") << QByteArray("[1,]");
    QTest::newRow("trailing text") << QByteArray("{} x");
    QTest::newRow("bad literal") << QByteArray("nul");
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
    QTest::newRow("invalid UTF-8") << QByteArray("\"\xff\xfe\"");
    QTest::newRow("number beyond a double") << QByteArray("1e999");
    QTest::newRow("negative number beyond a double") << QByteArray("[-1e999]");
    QTest::newRow("as a member") << QByteArray(R"({"size":1e400})");
    // The raw literal keeps the backslash, so the parser itself meets the escape for a high
    // surrogate with no low one after it.
    QTest::newRow("unpaired surrogate") << QByteArray(R"("\ud800")");
  }
  void notJson() {
    QFETCH(QByteArray, text);
    QVERIFY_THROWS_EXCEPTION(JsonFormatError, json_read::parse(text));
  }

  // Within the limits it reads exactly as nlohmann's own reader: member order
  // kept, the last of duplicate keys wins in the first one's place.
  void readsAsBefore_data() {
    QTest::addColumn<QByteArray>("text");
    // 18446744073709551615 is 2^64 - 1, the largest integer that fits 64 unsigned bits; a later
    // row goes one past it.
    QTest::newRow("scalars") << QByteArray(R"([null,true,false,-3,18446744073709551615,1.5,"t\u00e9xt"])");
    QTest::newRow("order kept") << QByteArray(R"({"z":1,"a":{"y":[],"b":{}},"m":"x"})");
    // Expected is {"a":3,"b":2}.
    QTest::newRow("duplicate") << QByteArray(R"({"a":1,"b":2,"a":3})");
    QTest::newRow("duplicate container") << QByteArray(R"({"a":[1,2],"b":0,"a":{"x":{"y":1}},"c":1})");
    QTest::newRow("duplicate in nested object") << QByteArray(R"([{"k":1,"k":{"k":2,"k":3}}])");
    QTest::newRow("2^64 becomes a double") << QByteArray("18446744073709551616");
    QTest::newRow("whitespace") << QByteArray(" \n{ \"a\" : [ 1 , 2 ] }\t");
  }
  void readsAsBefore() {
    QFETCH(QByteArray, text);
    const ordered_json expected = ordered_json::parse(text.constBegin(), text.constEnd());
    const ordered_json read = json_read::parse(text);
    // The dump tells 1 from 1.0, which nlohmann's == treats as equal.
    QCOMPARE(read.dump(), expected.dump());
    QVERIFY(read == expected);
  }

  // The log's copy of a tree walks it without recursion, whatever built it.
  void redactStringsOfADeepTree() {
    constexpr int kDepth = 200'000;
    ordered_json root = ordered_json::array();
    ordered_json *innermost = &root;
    // Each pass adds an object and an array, so one pass gives [{"next":[]}] and the whole loop
    // nests 400,000 containers. The pointer stays valid because no container on the path gets a
    // second element, which could move the first.
    for (int i = 0; i < kDepth; ++i) {
      innermost->push_back(ordered_json::object());
      innermost = &innermost->back()["next"];
      *innermost = ordered_json::array();
    }
    innermost->push_back("SECRETTOKEN1234");
    const ordered_json redacted = http_client_log::redactStrings(root);
    // Walks by pointer, since copying a level would make nlohmann recurse through all those below
    // it.
    const ordered_json *walk = &redacted;
    for (int i = 0; i < kDepth; ++i)
      walk = &(*walk)[0]["next"];
    // The first 8 characters stay and the rest of the string becomes a single ellipsis.
    QCOMPARE(QString::fromStdString((*walk)[0].get<std::string>()), QStringLiteral("SECRETTO…"));
  }
};

QTEST_GUILESS_MAIN(TestJsonLimits)
#include "tst_json_limits.moc"
