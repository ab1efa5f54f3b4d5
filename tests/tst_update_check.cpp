// The update check against a local HTTPS server whose certificate comes from
// an authority made here and trusted by this test's notifier only; the
// update notice's buttons, the menu's addresses and their settings.
#include "config/app_addresses.h"
#include "l10n/locale_choice.h"
#include "page/app_links.h"
#include "page/update_state.h"
#include "page/web_opener.h"
#include "provider/update_notifier.h"
#include "support/client_test_servers.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/test_authority.h"
#include "view/dialog/toast_host.h"

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The version each Program claims to be. The rows of check_data are chosen around it: 1.1.2 is
// newer, 1.0.9 older, so changing it means going over those rows too.
constexpr auto kAppVersion = "1.1.1";
// The English wording; it matches because initTestCase installs the English translators.
constexpr auto kLatestToast = "It is currently the latest version";
constexpr auto kDownloadPage = "https://download.example/tossly";
constexpr auto kManifestPath = "/changelogs/linux.json";
// Far more than any manifest: reading it all would take many seconds.
constexpr qint64 kEndlessBytes = qint64(1) << 32;
// 64 MiB, a 64th of the 4 GiB on offer: room for what buffers run ahead, yet far below a full
// read.
constexpr qint64 kCutOffBytes = 64 * 1024 * 1024;

// Pasted together without escaping, so neither argument may hold a quote or a backslash. The
// changelog's \\n reaches the JSON as backslash and n, which its parser turns into the line break
// failureKeepsTheAnnouncement expects.
QByteArray manifest(const QString &version, const QString &downloadUrl = {}) {
  QByteArray text = "{\"version\":\"" + version.toUtf8() + "\",\"changelog\":\"Faster\\nSmaller\"";
  // Without an address the key is left out altogether rather than sent as an empty string.
  if (!downloadUrl.isEmpty())
    text += ",\"downloadUrl\":\"" + downloadUrl.toUtf8() + "\"";
  return text + "}";
}

// One program's update side: the notifier, its QML face and what it showed and opened.
struct Program {
  // Members are built in the order written and destroyed in reverse: updates is handed the
  // notifier, the opener and the toasts, so it has to stay the last of them.
  ToastHost toasts{nullptr};
  QStringList shownToasts;
  QList<QUrl> openedUrls;
  // Stands in for the browser: the address is noted and reported as opened. The lambda holds
  // `this`, so a Program must stay where it was built.
  WebOpener opener{[this](const QUrl &url) {
    openedUrls.append(url);
    return true;
  }};
  UpdateNotifier notifier;
  UpdateState updates;

  explicit Program(const QString &base, bool trustAuthority = true,
                   const QString &downloadPage = QString::fromLatin1(kDownloadPage))
      : notifier(base, QString::fromLatin1(kAppVersion)), updates(notifier, opener, &toasts, downloadPage) {
    // Without the authority the handshake with a ManifestServer fails, which is what unreachable
    // wants from one of its rows.
    if (trustAuthority)
      notifier.addTrustedAuthorities({TestAuthority::instance().authority});
    // Kept as type and text in one string, such as "success:It is currently the latest version",
    // so that one comparison covers both.
    QObject::connect(&toasts, &ToastHost::requested,
                     [this](const QString &message, const QString &type) { shownToasts.append(type + ":" + message); });
  }

  void start() {
    run([this] { updates.checkAtStart(); });
  }
  void menu() {
    run([this] { updates.checkFromMenu(); });
  }

  // The checks run on by themselves: wait for this one's end.
  template <typename F> void run(F begin) {
    // The spy must exist before the check begins, or an end signalled from within begin() would be
    // missed. It is new for each run, so the count starts at 0 and the check's end makes it 1.
    QSignalSpy finished(&notifier, &UpdateNotifier::checkFinished);
    begin();
    // A check that fails has to signal its end as well, or this times out. On a timeout the macro
    // leaves only run(): the test is marked failed, but its remaining lines still execute.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
  }
};

// A server that answers the manifest's path with the given reply.
struct ManifestServer {
  TestHttpsServer server;
  // Read anew for every request, so a test can replace it between two checks of the same program.
  TestHttpResponse response;

  // With fromAuthority false the server keeps the TLS setup it came with; the self-signed row of
  // unreachable relies on that.
  explicit ManifestServer(TestHttpResponse reply, bool fromAuthority = true) : response(std::move(reply)) {
    if (fromAuthority)
      server.setTlsConfiguration(TestAuthority::instance().serverTls);
    // Set before listen(), so that no request can come in without a handler.
    server.setHandler([this](const TestHttpRequest &request) {
      // Any other path gets a 404, so a check that asks for the wrong address ends as a failed one
      // and not as a lucky pass.
      if (request.path() != kManifestPath)
        return TestHttpResponse::text("not here", 404);
      return response;
    });
    // Without a port base() would give an address of no use, and a constructor has no result to
    // report that with.
    if (!server.listen())
      throw std::runtime_error("cannot listen");
  }

  // The address with an empty path; the notifier adds the manifest's path itself.
  QString base() const { return server.url(QString()); }
};

// Logs a marker and waits until it is written, so all lines before it are too.
QByteArray logUpTo(LogCapture &capture) {
  // Numbered across all calls, so that a call cannot take an earlier call's marker for its own.
  static int count = 0;
  const QByteArray marker = "update test marker " + QByteArray::number(++count);
  logger.info(QString::fromLatin1(marker));
  QByteArray text;
  QDeadlineTimer deadline(5000);
  // The lines may arrive in pieces, so the search goes over all that was gathered. Waiting runs
  // the event loop, which also lets work still under way write its lines.
  while (!text.contains(marker) && !deadline.hasExpired()) {
    QTest::qWait(10);
    text += capture.take();
  }
  // The text returned when the marker never came is not empty, so a test expecting silence fails
  // instead of passing on a log it never saw.
  const qsizetype end = text.indexOf(marker);
  if (end < 0)
    return "<the log did not catch up>";
  // Up to the start of the marker's line.
  text.truncate(end);
  // With "A\n" followed by a line that has a time before the marker, the cut at the marker leaves
  // "A\n" and the time; the last line break is at 1, so 2 characters stay: "A\n". With no line
  // before the marker the index is -1, and -1 + 1 leaves an empty text.
  text.truncate(text.lastIndexOf('\n') + 1);
  return text;
}

} // namespace

// Most tests pair a ManifestServer holding one answer with a Program pointed at its base(), run a
// check to its end and look at the notice, the toasts and the opened addresses. The log capture is
// shared by all tests, so one that judges the log first calls logUpTo and drops the result, to
// clear what came before.
class TstUpdateCheck final : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase() {
    m_log = std::make_unique<LogCapture>();
    // Toasts are compared by their English text, so the language must not depend on the machine's.
    installTranslators(*QCoreApplication::instance(), QLocale(QStringLiteral("en")));
    // Asks for the authority once up front: if it could not be made, this says so, rather than a
    // row of failed handshakes later.
    QVERIFY(!TestAuthority::instance().authority.isNull());
  }

  void versionComparison_data() {
    QTest::addColumn<QString>("appVersion");
    QTest::addColumn<QString>("version");
    // The optional result squeezed into one number, as versionComparison does it.
    QTest::addColumn<int>("expected"); // 1 newer, 0 not newer, -1 unreadable

    QTest::newRow("patch newer") << "1.1.1"
                                 << "1.1.2" << 1;
    QTest::newRow("equal") << "1.1.1"
                           << "1.1.1" << 0;
    QTest::newRow("older") << "1.1.1"
                           << "1.1.0" << 0;
    // The dots are dropped and the rest read as one number: 1.1.10 becomes 1110 and 1.2.0 becomes
    // 120, so 1.1.10 counts as newer. The next row is the reverse: 1.2 becomes 12, less than 111.
    QTest::newRow("digits, not parts: 1.1.10 beats 1.2.0") << "1.2.0"
                                                           << "1.1.10" << 1;
    QTest::newRow("digits, not parts: 1.2 loses to 1.1.1") << "1.1.1"
                                                           << "1.2" << 0;
    QTest::newRow("no dots") << "1.1.1"
                             << "112" << 1;
    QTest::newRow("pre-release tag") << "1.1.1"
                                     << "1.2.0-beta" << -1;
    QTest::newRow("leading v") << "1.1.1"
                               << "v1.1.2" << -1;
    QTest::newRow("space") << "1.1.1"
                           << "1.1.2 " << -1;
    QTest::newRow("empty") << "1.1.1"
                           << "" << -1;
    // Without its dots nothing is left to read, the same as the empty row.
    QTest::newRow("dots only") << "1.1.1"
                               << "..." << -1;
    // Unicode counts these as digits too; a version may use 0 to 9 only.
    QTest::newRow("Arabic-Indic digits") << "1.1.1" << QString::fromUtf8("\u0661.\u0661.\u0662") << -1;
    // Twenty nines are about 10^20, while 64 bits end near 1.8 * 10^19: the number must be
    // refused, not wrapped round to a smaller one.
    QTest::newRow("beyond 64 bits") << "1.1.1"
                                    << "99999999999999999999" << -1;
    // Either side can make the comparison unreadable, the program's own version included.
    QTest::newRow("own version unreadable") << "1.1.1-dev"
                                            << "1.1.2" << -1;
  }

  void versionComparison() {
    QFETCH(QString, appVersion);
    QFETCH(QString, version);
    QFETCH(int, expected);
    const std::optional<bool> newer = UpdateNotifier::isNeedUpdate(appVersion, version);
    // No value gives -1; otherwise false becomes 0 and true 1.
    QCOMPARE(newer ? int(*newer) : -1, expected);
  }

  void manifestAddress_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "https://updates.example"
                           << "https://updates.example/changelogs/linux.json";
    QTest::newRow("with a path") << "https://example.org/tossly"
                                 << "https://example.org/tossly/changelogs/linux.json";
    QTest::newRow("trailing slash") << "https://updates.example/"
                                    << "https://updates.example/changelogs/linux.json";
    // No base gives no address, not a bare path; noManifestAddressNoCheck starts from the same
    // empty base.
    QTest::newRow("none") << ""
                          << "";
  }

  void manifestAddress() {
    QFETCH(QString, base);
    QFETCH(QString, expected);
    // The expected addresses end in linux.json, so they hold only where this name does.
    QCOMPARE(UpdateNotifier::platformName(), QStringLiteral("linux"));
    QCOMPARE(UpdateNotifier::manifestUrl(base), expected);
  }

  // What a check shows, at start (silent) and from the menu, for each answer.
  void check_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("fromMenu");
    QTest::addColumn<bool>("notice");
    QTest::addColumn<bool>("toast");

    const QByteArray newer = manifest("1.1.2");
    const QByteArray equal = manifest("1.1.1");
    // Every answer is tried both ways. Rows for an up-to-date program pass fromMenu as the toast
    // column: the menu says so, the start stays silent.
    for (const bool fromMenu : {false, true}) {
      const char *when = fromMenu ? "menu: " : "start: ";
      // The joined name is a temporary, gone after this statement; newRow keeps its own copy.
      auto row = [&](const char *name) -> QTestData & { return QTest::newRow((QByteArray(when) + name).constData()); };
      row("newer") << 200 << newer << fromMenu << true << false;
      row("newer, forced") << 200 << QByteArray(R"({"version":"1.1.2","isForce":true})") << fromMenu << true << false;
      row("newer, not forced") << 200 << QByteArray(R"({"version":"1.1.2","isForce":false})") << fromMenu << true
                               << false;
      row("equal") << 200 << equal << fromMenu << false << fromMenu;
      row("older") << 200 << manifest("1.0.9") << fromMenu << false << fromMenu;
      // A missing version, or null in the next row, is taken as the program's own: nothing newer,
      // so the menu reports the latest version.
      row("no version: own version") << 200 << QByteArray(R"({"changelog":"x"})") << fromMenu << false << fromMenu;
      row("null version: own version") << 200 << QByteArray(R"({"version":null})") << fromMenu << false << fromMenu;
      row("other keys ignored") << 200 << QByteArray(R"({"version":"1.1.2","extra":[1,{"a":2}]})") << fromMenu << true
                                << false;
      // Unreadable is not the same as up to date: even from the menu no toast claims the latest
      // version.
      row("pre-release version") << 200 << manifest("1.2.0-beta") << fromMenu << false << false;
      row("body an array") << 200 << QByteArray(R"([{"version":"1.1.2"}])") << fromMenu << false << false;
      row("body a string") << 200 << QByteArray(R"("1.1.2")") << fromMenu << false << false;
      row("body not JSON") << 200 << QByteArray("<html>1.1.2</html>") << fromMenu << false << false;
      row("body empty") << 200 << QByteArray() << fromMenu << false << false;
      row("version a number") << 200 << QByteArray(R"({"version":112})") << fromMenu << false << false;
      // One field of the wrong type discards the whole manifest, although its version alone would
      // have brought the notice.
      row("changelog a list") << 200 << QByteArray(R"({"version":"1.1.2","changelog":["a"]})") << fromMenu << false
                              << false;
      row("downloadUrl a number") << 200 << QByteArray(R"({"version":"1.1.2","downloadUrl":1})") << fromMenu << false
                                  << false;
      row("isForce a string") << 200 << QByteArray(R"({"version":"1.1.2","isForce":"yes"})") << fromMenu << false
                              << false;
      // The body is a good, newer manifest, so only the status can keep the notice away. The next
      // row has an equal one, which would bring the menu's toast if it were read.
      row("not found") << 404 << newer << fromMenu << false << false;
      row("server error") << 500 << equal << fromMenu << false << false;
      // 201 is a success in HTTP, but only 200 counts here.
      row("created, not OK") << 201 << newer << fromMenu << false << false;
      // Correct JSON in every way but its size: the filler alone takes the whole bound, and the 34
      // bytes around it go over.
      row("larger than a manifest can be") << 200
                                           << QByteArray(R"({"version":"1.1.2","changelog":")") +
                                                  QByteArray(UpdateNotifier::kMaxManifestBytes, 'x') + "\"}"
                                           << fromMenu << false << false;
    }
  }

  void check() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, fromMenu);
    QFETCH(bool, notice);
    QFETCH(bool, toast);

    ManifestServer server(TestHttpResponse::json(body, status));
    Program program(server.base());
    // Clears the log, so that the call further down returns only what this check wrote.
    logUpTo(*m_log);
    QSignalSpy changed(&program.updates, &UpdateState::changed);
    fromMenu ? program.menu() : program.start();

    QVERIFY(!server.server.requests().isEmpty());
    QCOMPARE(server.server.requests().first().path(), QByteArray(kManifestPath));
    QCOMPARE(program.updates.noticeVisible(), notice);
    // The change signal has to come exactly when there is a notice: a check without news must not
    // make the page update.
    QCOMPARE(changed.isEmpty(), !notice);
    QCOMPARE(program.shownToasts, toast ? QStringList{QStringLiteral("success:") + kLatestToast} : QStringList());
    if (notice) {
      QCOMPARE(program.updates.version(), QStringLiteral("1.1.2"));
    } else {
      QCOMPARE(program.updates.version(), QString());
      // A failed or empty check writes nothing.
      QCOMPARE(logUpTo(*m_log), QByteArray());
    }
    QVERIFY(program.openedUrls.isEmpty());
  }

  // What cannot be reached — nobody listening, a certificate no trusted
  // authority signed — shows nothing, from the menu neither.
  void unreachable_data() {
    QTest::addColumn<QString>("server"); // "none", "self-signed", "authority not trusted"
    QTest::newRow("nobody listening") << "none";
    QTest::newRow("self-signed certificate") << "self-signed";
    QTest::newRow("authority not trusted here") << "authority not trusted";
  }

  void unreachable() {
    QFETCH(QString, server);
    std::unique_ptr<ManifestServer> manifestServer;
    QString base;
    // The system picks a free port, and the listener closes at the end of this block. The address
    // is then one where nobody answers.
    if (server == QStringLiteral("none")) {
      QTcpServer closed;
      QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
      base = QStringLiteral("https://127.0.0.1:%1").arg(closed.serverPort());
    } else {
      // Two ways to fail the handshake: a self-signed certificate met by a program that trusts the
      // test authority, and a certificate from that authority met by a program that does not.
      manifestServer = std::make_unique<ManifestServer>(TestHttpResponse::json(manifest("1.1.2")),
                                                        server == QStringLiteral("authority not trusted"));
      base = manifestServer->base();
    }
    Program program(base, server != QStringLiteral("authority not trusted"));
    logUpTo(*m_log);
    program.start();
    program.menu();
    QVERIFY(!program.updates.noticeVisible());
    QVERIFY(program.shownToasts.isEmpty());
    QCOMPARE(logUpTo(*m_log), QByteArray());
    if (manifestServer) // refused during the handshake: no request got through
      QVERIFY(manifestServer->server.requests().isEmpty());
  }

  // An endless answer without a declared length is cut off at the bound,
  // not read to its end.
  void endlessAnswerIsCutOff() {
    TestHttpResponse endless;
    endless.streamedBytes = kEndlessBytes;
    ManifestServer server(endless);
    Program program(server.base());
    // Must also end within the 20 s that run() allows, which reading all 4 GiB is not expected to
    // do.
    program.menu();
    QVERIFY(!program.updates.noticeVisible());
    QVERIFY(program.shownToasts.isEmpty());
    // The bound, plus what sockets and buffers hold ahead of the reader.
    QVERIFY2(server.server.streamedBytesWritten() < kCutOffBytes,
             QByteArray::number(server.server.streamedBytesWritten()).constData());
  }

  void plainHttpIsNotAsked() {
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    Program program(QStringLiteral("http://127.0.0.1:%1").arg(listener.serverPort()));
    program.menu();
    // A connection made while menu() ran the event loop would already be pending; the next line
    // gives a late one another 100 ms.
    QVERIFY(!listener.hasPendingConnections());
    QVERIFY(!listener.waitForNewConnection(100));
    QVERIFY(program.shownToasts.isEmpty());
  }

  void noManifestAddressNoCheck() {
    Program program{QString()};
    logUpTo(*m_log);
    // Called directly and not through menu(), which would insist on a checkFinished signal.
    program.updates.checkFromMenu();
    const QByteArray log = logUpTo(*m_log);
    // One line break is one line: the reason is logged once and nothing else with it.
    QCOMPARE(log.count('\n'), 1);
    QVERIFY2(log.contains("no manifest address"), log.constData());
    QVERIFY(program.shownToasts.isEmpty());
    QVERIFY(!program.updates.noticeVisible());
  }

  // A failing check after an announcement keeps what was announced.
  void failureKeepsTheAnnouncement() {
    ManifestServer server(TestHttpResponse::json(manifest("1.1.2")));
    Program program(server.base());
    program.start();
    QVERIFY(program.updates.noticeVisible());
    // Taken up by the next request, so the same program sees a good answer first and a broken one
    // after.
    server.response = TestHttpResponse::json("not json");
    program.menu();
    QVERIFY(program.updates.noticeVisible());
    QCOMPARE(program.updates.version(), QStringLiteral("1.1.2"));
    QCOMPARE(program.updates.changelog(), QStringLiteral("Faster\nSmaller"));
  }

  // "Update" and "Not Now": what opens, and the notice hidden until the next
  // check; a new program shows it again.
  void noticeButtons_data() {
    // The address is chosen in order: the manifest's download if it is a web address, else the
    // download page, else nothing opens.
    QTest::addColumn<QString>("downloadUrl"); // in the manifest
    QTest::addColumn<QString>("downloadPage");
    QTest::addColumn<bool>("update"); // false: "Not Now"
    QTest::addColumn<QString>("opened");

    const QString page = QString::fromLatin1(kDownloadPage);
    const QString file = QStringLiteral("https://files.example/tossly_1.1.2_amd64.deb");
    QTest::newRow("Update: the manifest's download") << file << page << true << file;
    QTest::newRow("Update: no download, the page") << "" << page << true << page;
    QTest::newRow("Update: no download, no page") << ""
                                                  << "" << true << "";
    QTest::newRow("Update: a local file is refused, the page instead") << "file:///etc/passwd" << page << true << page;
    QTest::newRow("Update: a script is refused") << "javascript:alert(1)"
                                                 << "" << true << "";
    QTest::newRow("Update: plain http is a web page")
        << "http://files.example/t.deb" << page << true << "http://files.example/t.deb";
    QTest::newRow("Not Now") << file << page << false << "";
  }

  void noticeButtons() {
    QFETCH(QString, downloadUrl);
    QFETCH(QString, downloadPage);
    QFETCH(bool, update);
    QFETCH(QString, opened);

    ManifestServer server(TestHttpResponse::json(manifest("1.1.2", downloadUrl)));
    {
      // The inner block ends this program while the server stays, so the one built after it meets
      // the same manifest with a fresh state.
      Program program(server.base(), true, downloadPage);
      program.start();
      QVERIFY(program.updates.noticeVisible());
      update ? program.updates.update() : program.updates.dismiss();
      QVERIFY(!program.updates.noticeVisible());
      QCOMPARE(program.openedUrls, opened.isEmpty() ? QList<QUrl>() : QList<QUrl>{QUrl(opened)});
      // The announcement stays; a later check shows the notice again.
      QCOMPARE(program.updates.version(), QStringLiteral("1.1.2"));
      program.menu();
      QVERIFY(program.updates.noticeVisible());
    }
    Program next(server.base(), true, downloadPage);
    next.start();
    QVERIFY(next.updates.noticeVisible());
  }

  void addressesFromTheEnvironment_data() {
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value"); // "<unset>": not in the environment
    QTest::addColumn<QString>("expected");

    const QList<QByteArray> names = {"TOSSLY_UPDATE_URL", "TOSSLY_DOWNLOAD_URL", "TOSSLY_COMMUNITY_URL",
                                     "TOSSLY_SOCIAL_URL", "TOSSLY_FEEDBACK_URL"};
    for (const QByteArray &name : names) {
      // Again a temporary name that newRow copies.
      QTest::newRow((name + " set").constData())
          << name << QByteArray("https://x.example/a?b=1&c") << "https://x.example/a?b=1&c";
      // Set but blank means no address at all; only an unset variable falls back to the built-in
      // one.
      QTest::newRow((name + " blank").constData()) << name << QByteArray("  ") << "";
      QTest::newRow((name + " unset").constData()) << name << QByteArray("<unset>") << "<built>";
    }
  }

  void addressesFromTheEnvironment() {
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QString, expected);

    // The last return stands for TOSSLY_FEEDBACK_URL. A name added to the rows needs its own
    // branch here, or it is compared with the feedback address.
    auto pick = [&variable](const AppAddresses &addresses) {
      if (variable == "TOSSLY_UPDATE_URL")
        return addresses.updateBase;
      if (variable == "TOSSLY_DOWNLOAD_URL")
        return addresses.downloadPage;
      if (variable == "TOSSLY_COMMUNITY_URL")
        return addresses.community;
      if (variable == "TOSSLY_SOCIAL_URL")
        return addresses.social;
      return addresses.feedback;
    };
    const QByteArray saved = qgetenv(variable.constData());
    // Kept apart from the value, since a variable set to nothing and one not set at all must be
    // put back differently.
    const bool wasSet = qEnvironmentVariableIsSet(variable.constData());
    if (value == "<unset>")
      qunsetenv(variable.constData());
    else
      qputenv(variable.constData(), value);
    const AppAddresses read = AppAddresses::fromEnvironment();
    // Put back before the comparison: a failing QCOMPARE returns at once and would leave the
    // changed variable to the rows that follow.
    wasSet ? qputenv(variable.constData(), saved) : qunsetenv(variable.constData());

    // The built-in addresses are looked up rather than written out, so the test holds whatever
    // they are.
    QCOMPARE(pick(read), expected == QStringLiteral("<built>") ? pick(AppAddresses::built()) : expected);
  }

  // Each entry shows only with its address and opens exactly that.
  void menuLinks() {
    FakePlatform platform;
    ToastHost toasts(nullptr);
    QList<QUrl> opened;
    const WebOpener opener([&opened](const QUrl &url) {
      opened.append(url);
      return true;
    });
    AppAddresses addresses;
    addresses.downloadPage = QStringLiteral("https://d.example/");
    addresses.social = QStringLiteral("https://s.example/");
    AppLinks links(addresses, QStringLiteral("1.1.1"), opener, platform, &toasts);

    QCOMPARE(links.version(), QStringLiteral("1.1.1"));
    QVERIFY(links.hasDownloadPage());
    QVERIFY(!links.hasCommunity());
    QVERIFY(links.hasSocial());
    QVERIFY(!links.hasFeedback());
    QVERIFY(!links.hasUpdateCheck());
    // Called although their entries are hidden: without an address they must open nothing.
    links.openCommunity();
    links.openFeedback();
    QVERIFY(opened.isEmpty());
    links.openDownloadPage();
    links.openSocial();
    QCOMPARE(opened,
             (QList<QUrl>{QUrl(QStringLiteral("https://d.example/")), QUrl(QStringLiteral("https://s.example/"))}));
    addresses.updateBase = QStringLiteral("https://u.example");
    // A new AppLinks is built from the changed addresses; the earlier one is not expected to
    // notice the change.
    QVERIFY(AppLinks(addresses, QStringLiteral("1.1.1"), opener, platform, &toasts).hasUpdateCheck());
  }

  void webOpenerRefusesWhatIsNoWebPage_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("opened");
    QTest::newRow("https") << "https://example.org/x" << true;
    QTest::newRow("http") << "http://example.org/x" << true;
    QTest::newRow("upper-case scheme") << "HTTPS://example.org/" << true;
    // Allowed although it has no host; an https address without one is refused further down.
    QTest::newRow("mail address") << "mailto:feedback@example.org" << true;
    QTest::newRow("desktop scheme") << "vscode://file/etc/passwd" << false;
    QTest::newRow("file") << "file:///home/user/.bashrc" << false;
    QTest::newRow("bare path") << "/usr/bin/xterm" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("smb share") << "smb://host/share" << false;
    QTest::newRow("no host") << "https:///path" << false;
    QTest::newRow("empty") << "" << false;
  }

  void webOpenerRefusesWhatIsNoWebPage() {
    QFETCH(QString, address);
    QFETCH(bool, opened);
    int calls = 0;
    const WebOpener opener([&calls](const QUrl &) {
      ++calls;
      return true;
    });
    QCOMPARE(opener.open(address), opened);
    // The result alone is not enough: a refused address must never reach the opening function, and
    // an accepted one reaches it once.
    QCOMPARE(calls, opened ? 1 : 0);
  }

  // "Share Log": the toast, then the log's folder (not the file) opened.
  void shareLog() {
    logUpTo(*m_log); // the log file exists
    FakePlatform platform;
    ToastHost toasts(nullptr);
    QSignalSpy requested(&toasts, &ToastHost::requested);
    const WebOpener opener([](const QUrl &) { return true; });
    AppLinks links(AppAddresses{}, QStringLiteral("1.1.1"), opener, platform, &toasts);
    links.shareLog();
    QCOMPARE(requested.size(), 1);
    QCOMPARE(requested.first().at(0).toString(), QStringLiteral("Share Log"));
    QCOMPARE(requested.first().at(1).toString(), QStringLiteral("normal"));
    // The folder goes through the platform, not through the WebOpener, which refuses file
    // addresses.
    QCOMPARE(platform.opened, QStringList{logger.folder()});
  }

private:
  std::unique_ptr<LogCapture> m_log;
};

// Gives the tests a QCoreApplication with its event loop but no GUI, so no display is needed.
QTEST_GUILESS_MAIN(TstUpdateCheck)
#include "tst_update_check.moc"
