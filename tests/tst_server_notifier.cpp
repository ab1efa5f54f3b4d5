#include "config/api_route.h"
#include "config/app_global.h"
#include "model/info_dto.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "provider/device_info_notifier.h"
#include "provider/server_notifier.h"
#include "provider/ssdp_notifier.h"
#include "support/coro_wait.h"
#include "support/http_test_helpers.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// One instance's server side, on a fake platform.
struct Instance {
  QTemporaryDir dir;
  FakePlatform platform{dir.path()};
  AppGlobal global{platform};
  DeviceInfoNotifier deviceInfo{global};
  HttpClient probe{ClientConfig::probe()};
  SSDPNotifier ssdp{deviceInfo, probe};
  ServerNotifier server{deviceInfo, ssdp};

  Instance() {
    platform.addInterface(QStringLiteral("eth0"), {QStringLiteral("192.0.2.10")});
    runTask(global.init());
  }
};

} // namespace

class TestServerNotifier : public QObject {
  Q_OBJECT
  LogCapture m_log;
  std::unique_ptr<Instance> m_instance;
  HttpClient m_client{ClientConfig::probe()};
  int m_port = 0;

  QString url(ApiRoute route, std::optional<QList<QPair<QString, QString>>> query = std::nullopt) const {
    return target(route, QStringLiteral("127.0.0.1"), m_port, query);
  }

  ClientResponse call(bool post, const QString &url, HttpRequestOptions options = {}) {
    return ::call(m_client, post, url, std::move(options));
  }

private Q_SLOTS:
  void initTestCase() {
    m_instance = std::make_unique<Instance>();
    QSignalSpy changed(&m_instance->server, &ServerNotifier::changed);
    const auto state = runTask(m_instance->server.startServer());
    QVERIFY(state);
    QCOMPARE(changed.count(), 1);
    m_port = state->port;
    QVERIFY(m_port >= 12100 && m_port < 12110);
    QCOMPARE(state->deviceName, QStringLiteral("test-host"));
    QVERIFY(state->httpServer);
    const QByteArray log = m_log.take();
    QVERIFY(log.contains("Starting server..."));
    QVERIFY(log.contains("Server started. (Port: " + QByteArray::number(m_port) + ")"));
  }

  void secondStartChangesNothing() {
    const auto before = m_instance->server.state();
    QCOMPARE(runTask(m_instance->server.startServer()), std::nullopt);
    QCOMPARE(m_instance->server.state(), before);
    QVERIFY(m_log.take().contains("Server already running"));
  }

  void anotherInstanceTakesTheNextPort() {
    Instance other;
    const auto state = runTask(other.server.startServer());
    QVERIFY(state);
    QVERIFY(state->port > m_port);
  }

  void ping() {
    const ClientResponse response = call(false, url(ApiRoute::ping));
    QCOMPARE(response.status, 200);
    QVERIFY(response.body.isEmpty());
    QVERIFY(response.header("content-type").isEmpty());
  }

  void infoAnswersTheStartSnapshot() {
    const Device local = m_instance->deviceInfo.state();
    m_instance->deviceInfo.updateDeviceWithNetwork({QStringLiteral("198.51.100.1")});
    const ClientResponse response = call(false, url(ApiRoute::info, QList<QPair<QString, QString>>{{"deviceToken", "other"}}));
    QCOMPARE(response.status, 200);
    QVERIFY(response.json);
    QCOMPARE(keysOf(*response.json), (QStringList{"name", "token", "deviceType"}));
    QCOMPARE(InfoDto::fromJson(*response.json), (InfoDto{local.name, local.token, local.deviceType}));
    QVERIFY(response.header("content-type").startsWith("application/json"));
    QCOMPARE(call(false, url(ApiRoute::info)).status, 200);
  }

  void infoWithOwnTokenIsBadRequest() {
    const QString token = m_instance->deviceInfo.state().token;
    const ClientResponse response = call(false, url(ApiRoute::info, QList<QPair<QString, QString>>{{"deviceToken", token}}));
    QCOMPARE(response.status, 400);
    QCOMPARE(response.body, QByteArray("Bad Request"));
    QVERIFY(response.header("content-type").startsWith("text/plain"));
  }

  void unknownRoutes_data() {
    QTest::addColumn<bool>("post");
    QTest::addColumn<int>("route");
    QTest::newRow("POST ping") << true << int(ApiRoute::ping);
    QTest::newRow("GET send-request") << false << int(ApiRoute::sendRequest);
    QTest::newRow("GET device") << false << int(ApiRoute::device);
    QTest::newRow("POST info") << true << int(ApiRoute::info);
  }
  void unknownRoutes() {
    QFETCH(bool, post);
    QFETCH(int, route);
    const ClientResponse response = call(post, url(ApiRoute(route)));
    QCOMPARE(response.status, 404);
    QCOMPARE(response.body, QByteArray("Route not found"));
  }

  void deviceRouteRejectsBadBodies_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("not JSON") << QByteArray("hello");
    QTest::newRow("array") << QByteArray("[1,2]");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("missing token") << QByteArray(R"({"ip":[],"port":1,"name":"n","deviceType":"android"})");
    QTest::newRow("port as text") << QByteArray(R"({"ip":[],"port":"1","name":"n","deviceType":"android","token":"t"})");
    QTest::newRow("unknown type") << QByteArray(R"({"ip":[],"port":1,"name":"n","deviceType":"linux","token":"t"})");
  }
  void deviceRouteRejectsBadBodies() {
    QFETCH(QByteArray, body);
    HttpRequestOptions options;
    options.bytes = body;
    const ClientResponse response = call(true, url(ApiRoute::device), options);
    QCOMPARE(response.status, 400);
    QCOMPARE(response.body, QByteArray("Bad Request"));
    QVERIFY(response.header("content-type").startsWith("text/plain"));
    QVERIFY(m_instance->ssdp.state().isEmpty());
  }

  void deviceRouteWithOwnTokenLeavesRegistryAlone() {
    HttpRequestOptions options;
    options.json = m_instance->deviceInfo.state().toJson();
    const ClientResponse response = call(true, url(ApiRoute::device), options);
    QCOMPARE(response.status, 400);
    QCOMPARE(response.body, QByteArray("Bad Request"));
    QVERIFY(m_instance->ssdp.state().isEmpty());
  }

  void deviceRouteIntroducesAPeer() {
    Device posted;
    posted.ip = {QStringLiteral("10.3.0.7"), QStringLiteral("10.3.0.8")};
    posted.port = 12100;
    posted.name = QStringLiteral("phone");
    posted.deviceType = DeviceType::iOS;
    posted.token = QStringLiteral("phone-token");
    posted.realIp = QStringLiteral("10.3.0.8");
    HttpRequestOptions options;
    options.json = posted.toJson();
    const ClientResponse response = call(true, url(ApiRoute::device), options);
    QCOMPARE(response.status, 200);
    QVERIFY(response.json);
    QCOMPARE(keysOf(*response.json), (QStringList{"ip", "port", "name", "deviceType", "token", "aliveDuration",
                                                  "cacheControl", "realIp"}));
    // The current local device, not the start snapshot.
    QCOMPARE(Device::fromJson(*response.json), m_instance->deviceInfo.state());

    QCOMPARE(m_instance->ssdp.state().size(), 1);
    const Device listed = m_instance->ssdp.state().first();
    QCOMPARE(listed.token, posted.token);
    QCOMPARE(listed.ip, posted.ip);
    QCOMPARE(listed.realIp, std::optional<QString>(QStringLiteral("127.0.0.1")));
    QCOMPARE(listed.cacheControl, std::optional<qint64>(15));
  }
};

QTEST_GUILESS_MAIN(TestServerNotifier)
#include "tst_server_notifier.moc"
