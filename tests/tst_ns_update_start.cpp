// The window program's start ends with the silent update check: the
// manifest is asked for only once the network side is up, and a newer
// version shows the notice without a toast. Runs in a network namespace of
// its own (the start announces and serves); the manifest's server is on
// 127.0.0.1 with a certificate of the test's own authority.
#include "page/update_state.h"
#include "page/zephyn_app.h"
#include "provider/update_notifier.h"
#include "support/client_test_servers.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/test_authority.h"
#include "view/dialog/toast_host.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr auto kManifestPath = "/changelogs/linux.json";
constexpr int kStartMs = 30000;

} // namespace

class TstNsUpdateStart final : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void checkRunsLastAtStart_data() {
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("notice");
    QTest::newRow("newer: the notice") << QByteArray("1.1.2") << true;
    QTest::newRow("the same: nothing, no toast") << QByteArray("1.1.1") << false;
  }

  void checkRunsLastAtStart() {
    QFETCH(QByteArray, version);
    QFETCH(bool, notice);

    TestHttpsServer server;
    server.setTlsConfiguration(TestAuthority::instance().serverTls);
    server.setHandler([&version](const TestHttpRequest &request) {
      if (request.path() != kManifestPath)
        return TestHttpResponse::text("not here", 404);
      return TestHttpResponse::json(R"({"version":")" + version + R"(","changelog":"Faster"})");
    });
    QVERIFY(server.listen());
    // The address comes from the environment, read when the program is made.
    qputenv("TOSSLY_UPDATE_URL", server.url(QString()).toUtf8());

    QTemporaryDir root;
    FakePlatform platform(root.path());
    platform.addInterface(QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}, true);
    platform.machineIdentifier = QStringLiteral("update-start");
    ZephynApp app(AppOptions{.platform = &platform, .tray = false, .locale = QLocale(QLocale::English)});
    qunsetenv("TOSSLY_UPDATE_URL");
    app.updateNotifier().addTrustedAuthorities({TestAuthority::instance().authority});

    bool networkUp = false;
    bool askedBeforeNetwork = false;
    connect(&app, &ZephynApp::networkStarted, this, [&networkUp] { networkUp = true; });
    connect(&server, &TestHttpsServer::requestArrived, this,
            [&] { askedBeforeNetwork = askedBeforeNetwork || !networkUp; });
    QStringList toasts;
    connect(&app.toasts(), &ToastHost::requested, this, [&toasts](const QString &message) { toasts.append(message); });
    QSignalSpy finished(&app.updateNotifier(), &UpdateNotifier::checkFinished);

    runTask(app.start(), kStartMs);
    QVERIFY(networkUp);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kStartMs);
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(!askedBeforeNetwork);
    QCOMPARE(app.updates().noticeVisible(), notice);
    QVERIFY(toasts.isEmpty());
  }
};

QTEST_MAIN(TstNsUpdateStart)
#include "tst_ns_update_start.moc"
