// The C++ behind "Who can send to me": the ask dialog's wording, the list
// of known devices, and the receive setting as the panel reads and sets it.
#include "l10n/locale_choice.h"
#include "page/known_device_list_model.h"
#include "page/offer_prompt.h"
#include "page/receive_setting_state.h"
#include "page/shown_name.h"
#include "provider/app_context.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QPersistentModelIndex>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

using namespace Qt::StringLiterals;

// Lets a data table column hold an IncomingOffer, since addColumn and QFETCH go through Qt's
// meta-type system. The macro stands outside the unnamed namespace because it specialises a
// template in the global one.
Q_DECLARE_METATYPE(IncomingOffer)

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * kKiB;

void removeTranslators() {
  // A translator leaves the application's list when it is destroyed.
  const QList<QTranslator *> translators = QCoreApplication::instance()->findChildren<QTranslator *>();
  // findChildren returned a list of its own, so a deleted translator dropping out of the
  // application's children does not disturb the loop.
  for (QTranslator *translator : translators)
    delete translator;
}

// An offer from `sender` of `count` files, each `size` bytes, with a text if given.
IncomingOffer offer(const QString &sender, int count, qint64 size, std::optional<QString> text = std::nullopt) {
  IncomingOffer result;
  result.serial = 7;
  result.sender.name = sender;
  result.sender.ip = {QStringLiteral("10.77.0.12")};
  // The list stops at kListedFiles, while the count and the total below cover the whole offer. The
  // rows for six and seven files need that gap: the rest is what moreFilesOf has to report.
  for (int i = 0; i < count; ++i) {
    if (i < IncomingOffer::kListedFiles)
      result.files.append({QStringLiteral("file%1.bin").arg(i + 1), size});
  }
  result.fileCount = count;
  result.totalBytes = count * size;
  result.text = std::move(text);
  return result;
}

// The same token and name give an equal device on each call, because the time is fixed and the
// fingerprint comes from the token: "a" gives 32 bytes of 0x61. The token must not be empty, as
// its first character is read.
KnownDevice known(const QString &token, const QString &name = {}) {
  KnownDevice device;
  device.token = token;
  device.name = name.isEmpty() ? QStringLiteral("device ") + token : name;
  device.fingerprint = QByteArray(32, char(token.at(0).unicode()));
  device.added = QDateTime(QDate(2026, 1, 2), QTime(3, 4), Qt::UTC);
  return device;
}

// Each character becomes the token of one device, so "cab" gives c, a and b in that order.
// Characters must not repeat, or the row checks could not tell two devices apart.
QList<KnownDevice> knownList(const QString &tokens) {
  QList<KnownDevice> list;
  for (const QChar token : tokens)
    list.append(known(QString(token)));
  return list;
}

// The reverse of knownList: it reads the tokens back in row order, so the model can be compared
// with the string it was set from.
QString tokensOf(const KnownDeviceListModel &model) {
  QString tokens;
  for (int row = 0; row < model.rowCount(); ++row)
    tokens += model.data(model.index(row), KnownDeviceListModel::TokenRole).toString();
  return tokens;
}

} // namespace

class TestAppTrust : public QObject {
  Q_OBJECT
private Q_SLOTS:
  // Points the standard paths at Qt's test folders, so a run does not touch the user's own
  // settings and data.
  void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
  // Runs after each data row as well as after each test, so a row in en_US does not inherit the
  // zh_CN translators of the row before it.
  void cleanup() { removeTranslators(); }

  void offerWording_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<IncomingOffer>("offer");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("more");
    // The added byte puts the total just above 12.4 MB: 3 × 4334115 = 13002345, where 12.4 MiB is
    // 13002342.4. The title then reads 12.4 whether the size is rounded or cut to one decimal.
    const qint64 third = qint64(12.4 * kMiB / 3) + 1;
    QTest::newRow("files") << "en_US" << offer(QStringLiteral("host2"), 3, third)
                           << u"host2 wants to send you 3 files (12.4\u00A0MB)"_s << QString();
    QTest::newRow("files, zh") << "zh_CN" << offer(QStringLiteral("host2"), 3, third)
                               << u"host2 想向你发送 3 个文件（12.4\u00A0MB）"_s << QString();
    // 1.2 × 1024 is 1228.8, cut to 1228; one more byte gives 1229, just over 1.2 KB.
    QTest::newRow("one file by its name") << "en_US" << offer(QStringLiteral("host2"), 1, qint64(1.2 * kKiB) + 1)
                                          << u"host2 wants to send you file1.bin (1.2\u00A0KB)"_s << QString();
    QTest::newRow("one file, zh") << "zh_CN" << offer(QStringLiteral("host2"), 1, qint64(1.2 * kKiB) + 1)
                                  << u"host2 想向你发送 file1.bin（1.2\u00A0KB）"_s << QString();
    QTest::newRow("a text alone") << "en_US" << offer(QStringLiteral("host2"), 0, 0, QStringLiteral("hello"))
                                  << "host2 wants to send you a text" << QString();
    QTest::newRow("a text alone, zh") << "zh_CN" << offer(QStringLiteral("host2"), 0, 0, QStringLiteral("hello"))
                                      << u"host2 想向你发送一段文字"_s << QString();
    // The text is shown below the list; the title counts the files.
    QTest::newRow("files and a text") << "en_US" << offer(QStringLiteral("host2"), 2, kMiB, QStringLiteral("hi"))
                                      << u"host2 wants to send you 2 files (2.0\u00A0MB)"_s << QString();
    // Exactly as many files as the list holds, so the line about further files must stay empty;
    // the next row is the first to need it.
    QTest::newRow("five listed, none more") << "en_US" << offer(QStringLiteral("host2"), 5, kKiB)
                                            << u"host2 wants to send you 5 files (5.0\u00A0KB)"_s << QString();
    QTest::newRow("six: one more") << "en_US" << offer(QStringLiteral("host2"), 6, kKiB)
                                   << u"host2 wants to send you 6 files (6.0\u00A0KB)"_s << "and 1 more";
    QTest::newRow("seven: two more, zh") << "zh_CN" << offer(QStringLiteral("host2"), 7, kKiB)
                                         << u"host2 想向你发送 7 个文件（7.0\u00A0KB）"_s << u"还有 2 个"_s;
    // Markers in a name the sender chose are not filled in again.
    QTest::newRow("markers in the name") << "en_US" << offer(QStringLiteral("%2 %3"), 2, kKiB)
                                         << u"%2 %3 wants to send you 2 files (2.0\u00A0KB)"_s << QString();
    // A line break cannot push the rest of the title away, and a direction
    // override cannot turn the name around.
    QTest::newRow("controls in the name") << "en_US" << offer(u"evil\n\u202Ehost"_s, 1, 10)
                                          << u"evil host wants to send you file1.bin (10\u00A0B)"_s << QString();
    QTest::newRow("no name: the address")
        << "en_US" << offer(QString(), 0, 0, QStringLiteral("x")) << "10.77.0.12 wants to send you a text" << QString();
  }
  void offerWording() {
    QFETCH(QString, locale);
    QFETCH(IncomingOffer, offer);
    QFETCH(QString, title);
    QFETCH(QString, more);
    // The translators go in before either call, because both build their text in the language
    // installed at that moment.
    installTranslators(*QCoreApplication::instance(), QLocale(locale));
    QCOMPARE(OfferPrompt::titleOf(offer), title);
    QCOMPARE(OfferPrompt::moreFilesOf(offer), more);
  }

  void shownNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "Lin's laptop"
                           << "Lin's laptop";
    // The emoji takes two UTF-16 units, so the filter must not drop or split surrogate pairs.
    QTest::newRow("CJK and emoji kept") << u"小林的电脑 💻"_s << u"小林的电脑 💻"_s;
    // Carriage return and line feed each become a space and runs are not joined, hence two spaces
    // between a and b.
    QTest::newRow("line breaks and tabs become spaces") << "a\r\nb\tc"
                                                        << "a  b c";
    // With the override left in, the name would be displayed as photoexe.png. The character is
    // dropped, with no space in its place.
    QTest::newRow("direction override goes") << u"photo\u202Egnp.exe"_s << "photognp.exe";
    QTest::newRow("zero width goes") << u"a\u200Bb"_s << "ab";
    QTest::newRow("surrounding space trimmed") << "  pc  "
                                               << "pc";
    QTest::newRow("cut long") << QString(5000, u'x') << QString(200, u'x');
  }
  void shownNames() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(shownName(name), shown);
  }

  // Rows follow by token: a row that stays keeps its index object (and so
  // its delegate and the keyboard focus on it).
  void knownDeviceRowsFollowByToken_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("added at the end") << "ab"
                                      << "abc";
    QTest::newRow("forgotten in the middle") << "abc"
                                             << "ac";
    QTest::newRow("all forgotten") << "abc"
                                   << "";
    // c moves to the front and a and b shift down by one; all three indexes must survive.
    QTest::newRow("moved") << "abc"
                           << "cab";
    // b keeps its row while a and c go and d and e come. The count is three before and after, so
    // countChanged must stay silent.
    QTest::newRow("replaced and added") << "abc"
                                        << "dbe";
  }
  void knownDeviceRowsFollowByToken() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    KnownDeviceListModel model;
    // Checks the model's signals against its rows on each change and reports a mismatch as a test
    // failure. It is attached before the first setDevices, so that filling the empty model is
    // checked too.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setDevices(knownList(before));
    QList<QPersistentModelIndex> rows;
    for (int row = 0; row < model.rowCount(); ++row)
      rows.append(QPersistentModelIndex(model.index(row)));
    // Both spies start after the first setDevices, so they count the signals of the second one
    // alone.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy counts(&model, &KnownDeviceListModel::countChanged);

    model.setDevices(knownList(after));
    QCOMPARE(tokensOf(model), after);
    QCOMPARE(resets.size(), 0);
    // One signal for the whole update, however many rows it touches: "abc" to "" removes three
    // rows and still reports once.
    QCOMPARE(counts.size(), before.size() == after.size() ? 0 : 1);
    for (int i = 0; i < before.size(); ++i) {
      // Row i held the token at position i of `before`, so its position in `after` is the row it
      // must have now. For "abc" to "cab", a goes from 0 to 1. A result of -1 means forgotten, and
      // the index must then be invalid.
      const qsizetype now = after.indexOf(before.at(i));
      QCOMPARE(rows.at(i).isValid(), now >= 0);
      if (now >= 0)
        QCOMPARE(rows.at(i).row(), int(now));
    }
  }

  void knownDeviceRowShowsNameAndFingerprintStart() {
    KnownDeviceListModel model;
    KnownDevice device = known(QStringLiteral("t"), u"Lin\u202E's"_s);
    // Sixteen hex digits and 48 zeros make the 32 bytes of a fingerprint. The role shows the first
    // eight bytes, in upper case and in groups of four digits.
    device.fingerprint = QByteArray::fromHex("3f2a91c077de0a1b" + QByteArray(48, '0'));
    model.setDevices({device});
    const QModelIndex row = model.index(0);
    QCOMPARE(model.data(row, KnownDeviceListModel::NameRole).toString(), QStringLiteral("Lin's"));
    QCOMPARE(model.data(row, KnownDeviceListModel::FingerprintRole).toString(), QStringLiteral("3F2A 91C0 77DE 0A1B"));
    QCOMPARE(model.data(row, KnownDeviceListModel::TokenRole).toString(), QStringLiteral("t"));

    // A rename is a change of the row, not a new one.
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    device.name = QStringLiteral("Lin's laptop");
    // The token is the same, so the row stays and `row`, a plain index, can still be read
    // afterwards.
    model.setDevices({device});
    QCOMPARE(changes.size(), 1);
    QCOMPARE(model.data(row, KnownDeviceListModel::NameRole).toString(), QStringLiteral("Lin's laptop"));
  }

  // The panel's choices set the setting and store it for the next start
  // (and for `tossly serve`); the list follows the known devices.
  void receiveSettingChoosesAndLists() {
    // Declared first so that the folder outlives the platform and both contexts that use it.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    FakePlatform platform(root.path());
    platform.machineIdentifier = QStringLiteral("tst-app-trust");
    platform.hostName = QStringLiteral("Desk");
    {
      // The inner scope destroys the state and then the context before a second context opens on
      // the same platform.
      AppContext context(platform);
      runTask(context.init(), 10000);
      ReceiveSettingState state(context);
      QCOMPARE(state.policy(), QStringLiteral("everyone"));
      QCOMPARE(state.ownName(), QStringLiteral("Desk"));

      QSignalSpy changed(&state, &ReceiveSettingState::changed);
      state.choose(QStringLiteral("ask"));
      QCOMPARE(context.settings().state().receivePolicy, ReceivePolicy::ask);
      QCOMPARE(state.policy(), QStringLiteral("ask"));
      QVERIFY(changed.size() >= 1);
      // A word that names no setting changes nothing.
      state.choose(QStringLiteral("friends"));
      QCOMPARE(state.policy(), QStringLiteral("ask"));

      // The model belongs to the state, so the reference must not be used beyond this scope.
      KnownDeviceListModel &list = *state.knownDevices();
      QCOMPARE(list.count(), 0);
      runTask(context.identity().addKnownDevice(known(QStringLiteral("a"), QStringLiteral("host2"))), 10000);
      QTRY_COMPARE(list.count(), 1);
      QCOMPARE(list.data(list.index(0), KnownDeviceListModel::NameRole).toString(), QStringLiteral("host2"));
      // forget gives back nothing to wait for, so the list is polled until the row has gone.
      state.forget(QStringLiteral("a"));
      QTRY_COMPARE(list.count(), 0);
      QVERIFY(!context.identity().knownDevice(QStringLiteral("a")));
    }
    // A new context on the same platform has just the stored files to go by, so finding `ask` here
    // shows that the choice was written out.
    AppContext again(platform);
    runTask(again.init(), 10000);
    QCOMPARE(again.settings().state().receivePolicy, ReceivePolicy::ask);
  }
};

QTEST_GUILESS_MAIN(TestAppTrust)
#include "tst_app_trust.moc"
