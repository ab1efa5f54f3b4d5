/*
 * Starts one server on a fake platform and drives it over loopback, checking what the ping, info
 * and device routes answer and what they refuse. The setup slot stores the port the server got,
 * and the later requests build their address from it. The tests share that one instance, its peer
 * list and its log capture, and Qt Test runs slots in declaration order. So the tests that expect
 * an empty peer list must stay above the first one that posts an acceptable device.
 */
#include "config/api_route.h"
#include "config/app_global.h"
#include "model/info_dto.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "provider/device_info_notifier.h"
#include "provider/server_notifier.h"
#include "provider/ssdp_notifier.h"
#include "ssdp/ssdp_datagram.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/http_test_helpers.h"
#include "support/log_capture.h"
#include "support/tls_test_client.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// One instance's server side, on a fake platform.
struct Instance {
  // Member order matters: each object takes references to ones declared above it, so they are
  // built from the directory down to the server and destroyed in reverse, the directory last.
  QTemporaryDir dir;
  FakePlatform platform{dir.path()};
  AppGlobal global{platform};
  DeviceInfoNotifier deviceInfo{global};
  HttpClient probe{ClientConfig::probe()};
  SSDPNotifier ssdp{deviceInfo, probe};
  ServerNotifier server{deviceInfo, ssdp};

  Instance() {
    // The address belongs to a range reserved for documentation, so it matches no real host.
    platform.addInterface(QStringLiteral("eth0"), {QStringLiteral("192.0.2.10")});
    runTask(global.init());
  }
};

} // namespace

class TestServerNotifier : public QObject {
  Q_OBJECT
  LogCapture m_log;
  // Filled in initTestCase. The log capture is declared before it and therefore outlives it.
  std::unique_ptr<Instance> m_instance;
  HttpClient m_client{ClientConfig::probe()};
  // Zero until initTestCase has started the server. It can't be a constant, because the port
  // depends on which ones are free.
  int m_port = 0;

  QString url(ApiRoute route, std::optional<QList<QPair<QString, QString>>> query = std::nullopt) const {
    return target(route, QStringLiteral("127.0.0.1"), m_port, query);
  }

  ClientResponse call(bool post, const QString &url, HttpRequestOptions options = {}) {
    // The leading :: is required: inside the class the plain name finds this member, which hides
    // the free helper.
    return ::call(m_client, post, url, std::move(options));
  }

private Q_SLOTS:
  // Qt Test runs this slot first and skips the other tests if it fails, so they can rely on
  // m_instance and m_port.
  void initTestCase() {
    m_instance = std::make_unique<Instance>();
    // Attached before the start, otherwise the signal would be missed.
    QSignalSpy changed(&m_instance->server, &ServerNotifier::changed);
    const auto state = runTask(m_instance->server.startServer());
    QVERIFY(state);
    QCOMPARE(changed.count(), 1);
    m_port = state->port;
    // Ten ports are acceptable, 12100 to 12109, since another process may already hold the lower
    // ones.
    QVERIFY(m_port >= 12100 && m_port < 12110);
    QCOMPARE(state->deviceName, QStringLiteral("test-host"));
    QVERIFY(state->httpServer);
    const QByteArray log = m_log.take();
    QVERIFY(log.contains("Starting server..."));
    QVERIFY(log.contains("Server started. (Port: " + QByteArray::number(m_port) + ")"));
  }

  void secondStartChangesNothing() {
    const auto before = m_instance->server.state();
    // An empty result means that no new server was started; the running one keeps its state, port
    // included.
    QCOMPARE(runTask(m_instance->server.startServer()), std::nullopt);
    QCOMPARE(m_instance->server.state(), before);
    QVERIFY(m_log.take().contains("Server already running"));
  }

  void anotherInstanceTakesTheNextPort() {
    Instance other;
    const auto state = runTask(other.server.startServer());
    QVERIFY(state);
    // The first server still holds m_port, so the second must move up. With 12100 taken it gets
    // 12101, or a higher one if that is in use too, hence no exact value.
    QVERIFY(state->port > m_port);
  }

  void ping() {
    const ClientResponse response = call(false, url(ApiRoute::ping));
    QCOMPARE(response.status, 200);
    QVERIFY(response.body.isEmpty());
    QVERIFY(response.header("content-type").isEmpty());
  }

  void infoAnswersTheStartSnapshot() {
    // A copy made before the address update below, so it keeps the values from before that change.
    const Device local = m_instance->deviceInfo.state();
    m_instance->deviceInfo.updateDeviceWithNetwork({QStringLiteral("198.51.100.1")});
    // A token other than the server's own is accepted; the last check shows that the parameter may
    // also be left out.
    const ClientResponse response = call(false, url(ApiRoute::info, QList<QPair<QString, QString>>{{"deviceToken", "other"}}));
    QCOMPARE(response.status, 200);
    QVERIFY(response.json);
    // The members every peer knows, in their order, then the one that offers
    // folders, which peers that do not know it ignore.
    QCOMPARE(keysOf(*response.json), (QStringList{"name", "token", "deviceType", "relativePaths"}));
    QVERIFY((*response.json)["relativePaths"] == true);
    QCOMPARE(InfoDto::fromJson(*response.json), (InfoDto{local.name, local.token, local.deviceType}));
    QVERIFY(response.header("content-type").startsWith("application/json"));
    QCOMPARE(call(false, url(ApiRoute::info)).status, 200);
  }

  // A device that reaches itself is recognised by its own token in the query and refused, while a
  // foreign token gets the normal answer.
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
  // Ping, info and device do answer under the other method in this class, so here the method alone
  // makes them unknown, and the status is 404 rather than 405.
  void unknownRoutes() {
    QFETCH(bool, post);
    QFETCH(int, route);
    const ClientResponse response = call(post, url(ApiRoute(route)));
    QCOMPARE(response.status, 404);
    QCOMPARE(response.body, QByteArray("Route not found"));
  }

  // The sender is at fault: 400. The limits are those of announcements, and
  // no log line holds what the peer sent at length.
  void deviceRouteRejectsBadBodies_data() {
    QTest::addColumn<QByteArray>("body");
    // Builds a body through the real serializer, so that a row differs from an acceptable device
    // just in the value it spoils. Rows with missing or mistyped members are written as raw JSON
    // instead.
    const auto device = [](const QString &name, const QStringList &ips, const QString &token = QStringLiteral("t")) {
      Device posted;
      posted.ip = ips;
      posted.name = name;
      posted.token = token;
      return QByteArray::fromStdString(posted.toJson().dump());
    };
    // One character over the limit; deviceRouteTakesTheLongestName covers the limit itself.
    const QString longName(ssdp::kMaxValueLength + 1, QLatin1Char('x'));
    QStringList manyAddresses;
    for (int i = 0; i <= ssdp::kMaxAddresses; ++i)
      manyAddresses.append(QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1));
    QTest::newRow("not JSON") << QByteArray("hello");
    QTest::newRow("array") << QByteArray("[1,2]");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("missing token") << QByteArray(R"({"ip":[],"port":1,"name":"n","deviceType":"android"})");
    QTest::newRow("port as text") << QByteArray(R"({"ip":[],"port":"1","name":"n","deviceType":"android","token":"t"})");
    QTest::newRow("unknown type") << QByteArray(R"({"ip":[],"port":1,"name":"n","deviceType":"linux","token":"t"})");
    // The long run of x is what the log check in the test looks for. The body has to stay below
    // the size cap, or the answer would be 413 instead of 400.
    QTest::newRow("long unknown type") << QByteArray(R"({"ip":[],"port":1,"name":"n","deviceType":")" +
                                                     QByteArray(8000, 'x') + R"(","token":"t"})");
    QTest::newRow("name too long") << device(longName, {});
    QTest::newRow("token too long") << device(QStringLiteral("n"), {}, longName);
    QTest::newRow("empty token") << device(QStringLiteral("n"), {}, QString());
    QTest::newRow("too many addresses") << device(QStringLiteral("n"), manyAddresses);
    QTest::newRow("address as a number") << device(QStringLiteral("n"), {QStringLiteral("1")});
    QTest::newRow("address out of range") << device(QStringLiteral("n"), {QStringLiteral("10.0.0.256")});
    QTest::newRow("IPv6 address") << device(QStringLiteral("n"), {QStringLiteral("fe80::1")});
    QTest::newRow("address with a name") << device(QStringLiteral("n"), {QStringLiteral("10.0.0.1 x")});
  }
  void deviceRouteRejectsBadBodies() {
    QFETCH(QByteArray, body);
    HttpRequestOptions options;
    options.bytes = body;
    // Drops what earlier rows and tests logged, so the check at the end sees this request's lines
    // alone.
    m_log.take();
    const ClientResponse response = call(true, url(ApiRoute::device), options);
    QCOMPARE(response.status, 400);
    QCOMPARE(response.body, QByteArray("Bad Request"));
    QVERIFY(response.header("content-type").startsWith("text/plain"));
    QVERIFY(m_instance->ssdp.state().isEmpty());
    const QByteArray log = m_log.take();
    // A short excerpt of the input may be logged, but not 100 x in a row. On failure the last 300
    // bytes of the log are shown.
    QVERIFY2(!log.contains(QByteArray(100, 'x')), log.right(300).constData());
  }

  // Refused from its length alone, before a byte of it is read.
  void deviceRouteBodyIsCapped() {
    // Written by hand on a TLS socket so that the header can announce a length while no body
    // follows. A server that waited for the body would leave readResponse without an answer.
    TlsTestClient client{quint16(m_port)};
    QVERIFY(client.connectEncrypted());
    client.send("POST " + apiRoutePath(ApiRoute::device).toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                QByteArray::number(kMaxDeviceBodyBytes + 1) + "\r\n\r\n");
    const auto response = client.readResponse();
    QVERIFY(response);
    QCOMPARE(response->status, 413);
    QCOMPARE(response->body, QByteArray("Payload Too Large"));
    QVERIFY(m_instance->ssdp.state().isEmpty());
  }

  void deviceRouteWithOwnTokenLeavesRegistryAlone() {
    HttpRequestOptions options;
    // The body is the server's own description, well formed in itself, so the refusal comes from
    // whose it is.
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

    // Exactly one entry, which also relies on the earlier posts having been refused.
    QCOMPARE(m_instance->ssdp.state().size(), 1);
    const Device listed = m_instance->ssdp.state().first();
    QCOMPARE(listed.token, posted.token);
    QCOMPARE(listed.ip, posted.ip);
    QCOMPARE(listed.realIp, std::optional<QString>(QStringLiteral("127.0.0.1")));
    QCOMPARE(listed.cacheControl, std::optional<qint64>(15));
  }

  // Finds its entry by token instead of position, because the peer from the previous test may
  // still be listed.
  void deviceRouteTakesTheLongestName() {
    Device posted;
    posted.ip = {QStringLiteral("10.3.0.9")};
    posted.name = QString(ssdp::kMaxValueLength, QLatin1Char('n'));
    posted.token = QStringLiteral("long-name-token");
    HttpRequestOptions options;
    options.json = posted.toJson();
    QCOMPARE(call(true, url(ApiRoute::device), options).status, 200);
    const auto listed = std::find_if(m_instance->ssdp.state().cbegin(), m_instance->ssdp.state().cend(),
                                     [&](const Device &device) { return device.token == posted.token; });
    QVERIFY(listed != m_instance->ssdp.state().cend());
    QCOMPARE(listed->name, posted.name);
  }
};

// Runs on a QCoreApplication, which gives the sockets an event loop without needing a display.
QTEST_GUILESS_MAIN(TestServerNotifier)
#include "tst_server_notifier.moc"
