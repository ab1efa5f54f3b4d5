/*
 * Checks how a device keeps its own key, remembers other devices and tests what they claim to be.
 * init() gives each test a new folder, and identity() builds DeviceIdentity objects over it: two
 * at once act as two processes, a later one as a restart. Keys and the device list pass through
 * files there, so tests can damage or read them directly. Claims go over the network to a
 * FakeReceiver, whose certificate is compared with the stored fingerprint, while proofs are tested
 * on an object without a folder.
 */
#include "net/http_client.h"
#include "provider/device_identity.h"
#include "support/coro_wait.h"
#include "support/fake_receiver.h"
#include "support/log_capture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {

constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// QFile::permissions() also reports bits for the current user, which would spoil a direct
// comparison with kOwnerOnly. Masking with these nine bits leaves owner, group and others.
constexpr auto kOwnerBits = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                            QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

// A file that cannot be opened reads as empty, so comparing with non-empty bytes also shows that
// the file exists.
QByteArray readAll(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A short write counts as failure. The file is closed on return, so the bytes are there for
// whoever opens it next.
bool writeAll(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The date is fixed so that two calls with the same arguments give equal entries. The fingerprint
// is 32 bytes, the length of a SHA-256 digest, and another `fill` stands for another key.
KnownDevice device(const QString &token, char fill = 'a') {
  return KnownDevice{token, QByteArray(32, fill), token + QStringLiteral("-name"),
                     QDateTime(QDate(2026, 12, 1), QTime(8, 30), Qt::UTC)};
}

QStringList tokensOf(const QList<KnownDevice> &devices) {
  QStringList tokens;
  for (const KnownDevice &known : devices)
    tokens.append(known.token);
  return tokens;
}

// A port nothing listens on.
int closedPort() {
  // listen() without a port lets the system pick a free one. The server closes when the function
  // returns, so connecting to that number is refused.
  QTcpServer server;
  server.listen(QHostAddress::LocalHost);
  return server.serverPort();
}

// Made on the first call and then shared, so that each use in this run means the same foreign key
// and the cost of making it is paid once.
const SecurityContextResult &otherKey() {
  static const SecurityContextResult made = generateSecurityContext();
  return made;
}

} // namespace

class TestDeviceIdentity : public QObject {
  Q_OBJECT
  LogCapture m_log;
  // Replaced in init(), which also deletes the previous test's folder.
  std::unique_ptr<QTemporaryDir> m_dir;

  // This lies below the temporary folder and does not exist at first. Tests that write files
  // themselves must call mkpath() before.
  QString folder() const { return m_dir->path() + QStringLiteral("/config"); }
  QString keyPath() const { return folder() + QStringLiteral("/identity.pem"); }
  QString listPath() const { return folder() + QStringLiteral("/known_devices.json"); }

  // The short reload delay keeps the waits for another object's change far below their 2000 ms
  // limit. The claim limit is a parameter so that one test can run into it quickly.
  std::unique_ptr<DeviceIdentity> identity(std::chrono::milliseconds claimLimit = 5000ms) {
    return std::make_unique<DeviceIdentity>(
        DeviceIdentityOptions{.configDir = folder(), .reloadDelay = 10ms, .claimCheckLimit = claimLimit});
  }

private Q_SLOTS:
  // Qt Test calls this before each test function and each data row. Taking the log here drops
  // messages left by the row before.
  void init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_log.take();
  }

  // --- this device's key ---------------------------------------------------

  void ownKeyIsKeptAcrossStarts() {
    // The temporary object lives until the end of the full expression, so it outlasts the task
    // that runTask() waits for.
    const SecurityContextResult first = runTask(identity()->loadOwnIdentity());
    QVERIFY(m_log.take().contains("Device key: made a new one, because there was none"));
    QCOMPARE(QFile::permissions(keyPath()) & kOwnerBits, kOwnerOnly);

    auto again = identity();
    const SecurityContextResult second = runTask(again->loadOwnIdentity());
    QCOMPARE(second.privateKeyPem, first.privateKeyPem);
    QCOMPARE(second.certificatePem, first.certificatePem);
    // The fingerprint is taken from the certificate and kept as 32 raw bytes, not as hex text.
    QCOMPARE(again->ownFingerprint(), certificateFingerprint(first.certificatePem));
    QCOMPARE(again->ownFingerprint().size(), 32);
    // The log was emptied after the first start, so this holds the messages of the second one. It
    // is kept in a variable because a further take() would have nothing left for the second check.
    const QByteArray log = m_log.take();
    QVERIFY(log.contains("Device key loaded from"));
    QVERIFY(!log.contains("made a new one"));
  }

  void unusableKeyFileIsReplaced_data() {
    QTest::addColumn<QByteArray>("contents");
    const SecurityContextResult one = generateSecurityContext();
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("garbage") << QByteArray("not a key at all\n");
    QTest::newRow("key without certificate") << one.privateKeyPem;
    // Both parts are well formed on their own, so this is caught only by checking that the
    // certificate belongs to the key.
    QTest::newRow("certificate of another key") << one.privateKeyPem + otherKey().certificatePem;
    QTest::newRow("too large") << QByteArray(100 * 1024, 'k');
  }

  void unusableKeyFileIsReplaced() {
    QFETCH(QByteArray, contents);
    // Opening a file for writing does not create its folder, so that has to exist first.
    QVERIFY(QDir().mkpath(folder()));
    QVERIFY(writeAll(keyPath(), contents));
    const SecurityContextResult made = runTask(identity()->loadOwnIdentity());
    QVERIFY(m_log.take().contains("Device key: made a new one, because the stored one is unreadable"));
    // The file holds the private key and then the certificate, with nothing between them. The rows
    // above join their parts in the same order.
    QCOMPARE(readAll(keyPath()), made.privateKeyPem + made.certificatePem);
    // The bad file was written with default permissions, so the replacement must set its own and
    // not keep what it finds.
    QCOMPARE(QFile::permissions(keyPath()) & kOwnerBits, kOwnerOnly);
  }

  void widenedKeyFileIsNarrowed() {
    const SecurityContextResult first = runTask(identity()->loadOwnIdentity());
    QVERIFY(QFile::setPermissions(keyPath(), kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    m_log.take();
    const SecurityContextResult second = runTask(identity()->loadOwnIdentity());
    // Narrowing must not replace the key: a new certificate would look like another device to all
    // who stored the old fingerprint.
    QCOMPARE(second.privateKeyPem, first.privateKeyPem);
    QCOMPARE(QFile::permissions(keyPath()) & kOwnerBits, kOwnerOnly);
    QVERIFY(m_log.take().contains("was readable by others; now by its owner only"));
  }

  void withoutAFolderNothingIsKept() {
    // Default options name no folder. Each object then keeps a key of its own in memory: the same
    // on a second call, but different between the two objects.
    DeviceIdentity first;
    DeviceIdentity second;
    const SecurityContextResult a = runTask(first.loadOwnIdentity());
    QCOMPARE(runTask(first.loadOwnIdentity()).privateKeyPem, a.privateKeyPem);
    QVERIFY(runTask(second.loadOwnIdentity()).privateKeyPem != a.privateKeyPem);
    QVERIFY(!QFileInfo::exists(folder()));
  }

  // --- known devices -------------------------------------------------------

  void knownDevicesAreSharedWithOtherProcesses() {
    auto window = identity();
    auto commandLine = identity();
    runTask(window->loadKnownDevices());
    runTask(commandLine->loadKnownDevices());
    // Created after the first load, so it counts later changes and not the initial reading.
    QSignalSpy changed(window.get(), &DeviceIdentity::knownDevicesChanged);

    runTask(commandLine->addKnownDevice(device(QStringLiteral("laptop"))));
    // The window is not told to reload. The waiting macro runs the event loop, which lets it
    // notice the changed file and read it after the short delay.
    QTRY_COMPARE_WITH_TIMEOUT(tokensOf(window->knownDevices()), QStringList{QStringLiteral("laptop")}, 2000);
    QCOMPARE(window->knownDevice(QStringLiteral("laptop")), device(QStringLiteral("laptop")));

    QVERIFY(runTask(commandLine->forgetKnownDevice(QStringLiteral("laptop"))));
    QTRY_VERIFY_WITH_TIMEOUT(window->knownDevices().isEmpty(), 2000);
    // The result says whether an entry was removed, so forgetting the same token again gives
    // false.
    QVERIFY(!runTask(commandLine->forgetKnownDevice(QStringLiteral("laptop"))));
    // Rereading an unchanged list tells no one.
    const int changes = int(changed.count());
    runTask(window->loadKnownDevices());
    QCOMPARE(int(changed.count()), changes);

    // A fresh start reads what is stored.
    runTask(commandLine->addKnownDevice(device(QStringLiteral("phone"))));
    auto restarted = identity();
    runTask(restarted->loadKnownDevices());
    // This object was not there when the entry was added, so the list can only have come from the
    // file.
    QCOMPARE(tokensOf(restarted->knownDevices()), QStringList{QStringLiteral("phone")});
  }

  void changesOfTwoProcessesBothHold() {
    auto one = identity();
    auto other = identity();
    runTask(one->loadKnownDevices());
    runTask(other->loadKnownDevices());
    // Neither has seen the other's change when it makes its own.
    runTask(one->addKnownDevice(device(QStringLiteral("a"))));
    runTask(other->addKnownDevice(device(QStringLiteral("b"))));
    // `other` added "b" without knowing of "a". Both are present because a change is applied to
    // what the file holds at that moment; writing out its own list would have dropped "a".
    QCOMPARE(tokensOf(knownDevicesFromJson(readAll(listPath()))), (QStringList{"a", "b"}));
    // Adding a token again replaces its entry.
    runTask(one->addKnownDevice(device(QStringLiteral("a"), 'c')));
    const QList<KnownDevice> stored = knownDevicesFromJson(readAll(listPath()));
    // The replaced entry keeps its place at the front, which the fingerprint check below relies on
    // when it reads first().
    QCOMPARE(tokensOf(stored), (QStringList{"a", "b"}));
    QCOMPARE(stored.first().fingerprint, QByteArray(32, 'c'));
  }

  void unreadableListIsKeptAside() {
    QVERIFY(QDir().mkpath(folder()));
    // The JSON breaks off in the middle, as after an interrupted write. Loading must give an empty
    // list instead of failing.
    QVERIFY(writeAll(listPath(), "{\"version\":1,\"devices\":[{\"token\":"));
    auto one = identity();
    runTask(one->loadKnownDevices());
    QVERIFY(one->knownDevices().isEmpty());
    QVERIFY(m_log.take().contains("is unreadable, none are known"));
    runTask(one->addKnownDevice(device(QStringLiteral("a"))));
    QCOMPARE(tokensOf(knownDevicesFromJson(readAll(listPath()))), QStringList{"a"});
    // Saving a new list would otherwise overwrite the damaged one. Its bytes are kept unchanged
    // under another name, so that the entries could still be recovered by hand.
    QCOMPARE(readAll(listPath() + QStringLiteral(".unreadable")),
             QByteArray("{\"version\":1,\"devices\":[{\"token\":"));
  }

  void storedEntriesAreChecked_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    // 64 hex digits stand for 32 bytes, the length a fingerprint must have.
    const QByteArray hex(64, 'a');
    // Builds a list with one device. Each refused row below that uses it spoils a single field, so
    // the cause of the refusal is clear.
    const auto entry = [&](const QByteArray &token, const QByteArray &fingerprint, const QByteArray &added) {
      return "{\"version\":1,\"devices\":[{\"token\":\"" + token + "\",\"fingerprint\":\"" + fingerprint +
             "\",\"name\":\"n\",\"added\":\"" + added + "\"}]}";
    };
    QTest::newRow("valid") << entry("t", hex, "2026-12-01T08:30:00Z") << true;
    QTest::newRow("upper-case hex") << entry("t", hex.toUpper(), "2026-12-01T08:30:00Z") << true;
    QTest::newRow("empty token") << entry("", hex, "2026-12-01T08:30:00Z") << false;
    // 62 digits are valid hex but give just 31 bytes.
    QTest::newRow("short fingerprint") << entry("t", hex.left(62), "2026-12-01T08:30:00Z") << false;
    // The length is right, but QByteArray::fromHex() skips characters that are not hex digits
    // instead of failing, so they need a check of their own.
    QTest::newRow("not hex") << entry("t", QByteArray(64, 'z'), "2026-12-01T08:30:00Z") << false;
    QTest::newRow("not a date") << entry("t", hex, "yesterday") << false;
    // The device list is valid and empty, which leaves the version number as the reason for
    // refusal.
    QTest::newRow("other version") << QByteArray("{\"version\":2,\"devices\":[]}") << false;
    QTest::newRow("devices not a list") << QByteArray("{\"version\":1,\"devices\":{}}") << false;
  }

  void storedEntriesAreChecked() {
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    try {
      const QList<KnownDevice> devices = knownDevicesFromJson(text);
      // Reaching this line means the text was accepted, so a row that should be refused fails
      // here; the catch block covers the reverse. An exception of another type is not caught and
      // fails the test too.
      QVERIFY(valid);
      QCOMPARE(devices.size(), 1);
      // Writing and reading again must lose nothing. For upper-case hex too, this compares the
      // decoded entries, not the original text.
      QCOMPARE(knownDevicesFromJson(knownDevicesToJson(devices)), devices);
    } catch (const JsonFormatError &) {
      QVERIFY(!valid);
    }
  }

  void fingerprintsAreShownInGroupsOfFour() {
    const QByteArray fingerprint = QByteArray::fromHex("3f2a91c077de0001");
    QCOMPARE(fingerprintGroups(fingerprint), QStringLiteral("3F2A 91C0 77DE 0001"));
    // The second argument counts groups, not bytes: 2 groups of four digits show the first 4 of
    // the 8 bytes.
    QCOMPARE(fingerprintGroups(fingerprint, 2), QStringLiteral("3F2A 91C0"));
    QCOMPARE(fingerprintGroups({}), QString());
  }

  // --- claims --------------------------------------------------------------

  void claimIsCheckedAgainstTheStoredCertificate_data() {
    // The claim under test is for token "T" in each row; this is the token the server gives for
    // itself.
    QTest::addColumn<QString>("answeredToken");
    QTest::addColumn<int>("known"); // 0: not known, 1: known with the server's key, 2: with another key
    QTest::addColumn<bool>("answered");
    QTest::addColumn<bool>("isKnown");
    QTest::addColumn<bool>("mismatch");
    QTest::newRow("new device") << "T" << 0 << true << false << false;
    QTest::newRow("known device") << "T" << 1 << true << true << false;
    // The server does answer as "T", so `answered` holds, but its certificate is not the stored
    // one. That makes it a mismatch instead of a known device.
    QTest::newRow("known token, other key") << "T" << 2 << true << false << true;
    QTest::newRow("answers as another token") << "U" << 0 << false << false << false;
    // The server even holds the stored key here, but it does not answer as "T". For a known token
    // that alone is a mismatch, while the unknown token in the row above is just unanswered.
    QTest::newRow("known token, answers as another") << "U" << 1 << false << false << true;
  }

  void claimIsCheckedAgainstTheStoredCertificate() {
    QFETCH(QString, answeredToken);
    QFETCH(int, known);
    QFETCH(bool, answered);
    QFETCH(bool, isKnown);
    QFETCH(bool, mismatch);
    const SecurityContextResult key = generateSecurityContext();
    // Port 0 lets the system choose, and the receiver presents the certificate of `key`, whose
    // fingerprint the check should see.
    FakeReceiver sender(QStringLiteral("127.0.0.1"), 0, &key);
    sender->info.token = answeredToken;
    sender->info.name = QStringLiteral("host2");
    auto checker = identity();
    if (known > 0) {
      KnownDevice stored = device(QStringLiteral("T"));
      stored.fingerprint = certificateFingerprint(known == 1 ? key.certificatePem : otherKey().certificatePem);
      runTask(checker->addKnownDevice(stored));
    }
    HttpClient client(ClientConfig::probe());
    // The closed port comes first, so the check has to go on after a refused connection to find
    // the sender on the second port.
    const ClaimCheck check = runTask(checker->checkClaim(client, QStringLiteral("127.0.0.1"), QStringLiteral("T"),
                                                         {closedPort(), sender.port()}, QStringLiteral("me")));
    QCOMPARE(check.answered, answered);
    QCOMPARE(check.known, isKnown);
    QCOMPARE(check.knownTokenMismatch, mismatch);
    if (answered) {
      QCOMPARE(check.certificate, certificateFingerprint(key.certificatePem));
      QCOMPARE(check.name, QStringLiteral("host2"));
      QCOMPARE(check.port, int(sender.port()));
    }
    // It asked as itself, so that its own server would not count.
    QCOMPARE(sender->infoDeviceTokens, QStringList{QStringLiteral("me")});
  }

  void silentServerCannotHoldTheCheck() {
    FakeReceiver sender;
    sender->info.token = QStringLiteral("T");
    // The answer would take 30 s, far beyond the 300 ms limit given below, so the check must end
    // without it.
    sender->infoDelayMs = 30000;
    auto checker = identity(300ms);
    HttpClient client(ClientConfig::probe());
    QElapsedTimer elapsed;
    elapsed.start();
    const ClaimCheck check = runTask(checker->checkClaim(client, QStringLiteral("127.0.0.1"), QStringLiteral("T"),
                                                         {sender.port(), sender.port()}, QStringLiteral("me")));
    QVERIFY(!check.answered);
    // The bound is much wider than the limit to allow for slow machines, yet far below the 30 s
    // that waiting for one answer would take.
    QVERIFY2(elapsed.elapsed() < 5000, "the check outlived its limit");
  }

  // --- proofs --------------------------------------------------------------

  void proofsRecordAddressAndCertificate() {
    DeviceIdentity proofs;
    const QByteArray first(32, '1');
    QCOMPARE(proofs.prove("T", "10.0.0.2", first), DeviceIdentity::ProofChange::added);
    // An empty certificate brings no new knowledge: the change counts as `same` and the earlier
    // pin stays, as the next line shows.
    QCOMPARE(proofs.prove("T", "10.0.0.2", {}), DeviceIdentity::ProofChange::same);
    QCOMPARE(proofs.pinFor("T"), first);
    // A different certificate for the same token and address replaces the pin, and the return
    // value tells the caller about it.
    QCOMPARE(proofs.prove("T", "10.0.0.2", QByteArray(32, '2')), DeviceIdentity::ProofChange::newCertificate);
    QCOMPARE(proofs.pinFor("T"), QByteArray(32, '2'));
    proofs.prove("U", "10.0.0.3", first);
    // Entries for which the function returns false are dropped, so "T" loses its proof and its pin
    // together while "U" stays whole.
    proofs.keepProofs([](const QString &token) { return token == "U"; });
    QVERIFY(!proofs.isProven("T"));
    QCOMPARE(proofs.proof("U"), (AddressProof{"10.0.0.3", first}));
    QVERIFY(proofs.pinFor("T").isEmpty());
  }
};

// The sockets and timers used here need an event loop but no display, so a QCoreApplication is
// enough.
QTEST_GUILESS_MAIN(TestDeviceIdentity)
#include "tst_device_identity.moc"
