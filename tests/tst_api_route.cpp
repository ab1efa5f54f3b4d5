/*
 * Checks how an ApiRoute turns into text: apiRoutePath gives the bare path, and target puts
 * scheme, host, port and an optional query around it. The slots ending in _data fill tables, and
 * Qt Test runs the slot of the same name once per row. The expected strings are spelled out in
 * full, so changing a path, the pair order or the handling of special characters shows up as a
 * failed row.
 */
#include "config/api_route.h"

#include <QtTest>

using Query = std::optional<QList<QPair<QString, QString>>>;
// QFETCH finds columns by metatype, so both types are declared. Query needs its alias because the
// commas in the full type would split the macro's argument.
Q_DECLARE_METATYPE(ApiRoute)
Q_DECLARE_METATYPE(Query)

namespace {
// Makes an optional that holds a list, even an empty one; Query() holds none.
Query query(QList<QPair<QString, QString>> entries) { return entries; }
} // namespace

class TestApiRoute final : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void paths_data() {
    QTest::addColumn<ApiRoute>("route");
    QTest::addColumn<QString>("path");
    QTest::newRow("ping") << ApiRoute::ping << "/api/zephyn/v1/ping";
    QTest::newRow("info") << ApiRoute::info << "/api/zephyn/v1/info";
    QTest::newRow("device") << ApiRoute::device << "/api/zephyn/v1/device";
    QTest::newRow("sendRequest") << ApiRoute::sendRequest << "/api/zephyn/v1/send-request";
    QTest::newRow("send") << ApiRoute::send << "/api/zephyn/v1/send";
    QTest::newRow("cancel") << ApiRoute::cancel << "/api/zephyn/v1/cancel";
  }
  void paths() {
    QFETCH(ApiRoute, route);
    QFETCH(QString, path);
    QCOMPARE(apiRoutePath(route), path);
  }

  void target_data() {
    QTest::addColumn<ApiRoute>("route");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<Query>("query");
    QTest::addColumn<QString>("expected");
    // No list means no question mark, while the empty list in the next row still leaves a trailing
    // one.
    QTest::newRow("no query") << ApiRoute::ping << "127.0.0.1" << 53317 << Query()
                              << "https://127.0.0.1:53317/api/zephyn/v1/ping";
    QTest::newRow("empty query list") << ApiRoute::cancel << "127.0.0.1" << 1 << query({})
                                      << "https://127.0.0.1:1/api/zephyn/v1/cancel?";
    QTest::newRow("info with device token")
        << ApiRoute::info << "192.168.1.5" << 12100 << query({{"deviceToken", "abc"}})
        << "https://192.168.1.5:12100/api/zephyn/v1/info?deviceToken=abc";
    QTest::newRow("send keeps the order")
        << ApiRoute::send << "127.0.0.2" << 443 << query({{"requestId", "r1"}, {"fileId", "f2"}, {"token", "t3"}})
        << "https://127.0.0.2:443/api/zephyn/v1/send?requestId=r1&fileId=f2&token=t3";
    QTest::newRow("reverse order stays reversed")
        << ApiRoute::send << "h" << 2 << query({{"token", "t"}, {"fileId", "f"}, {"requestId", "r"}})
        << "https://h:2/api/zephyn/v1/send?token=t&fileId=f&requestId=r";
    // Names and values go in verbatim: nothing is escaped, and an existing %20 stays as it is.
    QTest::newRow("unencoded ampersand and space")
        << ApiRoute::sendRequest << "127.0.0.1" << 8080 << query({{"name", "a&b c"}, {"k y", "%20"}})
        << "https://127.0.0.1:8080/api/zephyn/v1/send-request?name=a&b c&k y=%20";
    QTest::newRow("host as given") << ApiRoute::device << "My-PC.local" << 5 << Query()
                                   << "https://My-PC.local:5/api/zephyn/v1/device";
  }
  void target() {
    QFETCH(ApiRoute, route);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(Query, query);
    QFETCH(QString, expected);
    // The leading :: is needed because this slot hides the free function of the same name.
    QCOMPARE(::target(route, host, port, query), expected);
  }

  void defaultQueryIsNone() {
    QCOMPARE(::target(ApiRoute::info, QStringLiteral("127.0.0.1"), 9), QStringLiteral("https://127.0.0.1:9/api/zephyn/v1/info"));
  }
};

QTEST_GUILESS_MAIN(TestApiRoute)
#include "tst_api_route.moc"
