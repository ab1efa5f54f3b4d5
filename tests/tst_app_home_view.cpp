// The home screen's QML pieces on their real C++ state: what a device tile
// shows for each send status and when its status fades, how the row's
// changes reach the tiles, the ripple's pause, the progress border's path and
// the toasts' lifetime.
#include "model/device.h"
#include "model/network_info.h"
#include "model/send_state.h"
#include "page/device_list_model.h"
#include "page/network_state.h"
#include "page/send_state_model.h"
#include "provider/app_context.h"
#include "provider/sleep_notifier.h"
#include "support/fake_platform.h"
#include "view/dialog/toast_host.h"
#include "view/ripple_clock.h"
#include "view/watcher/window_watcher.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <cmath>
#include <functional>
#include <memory>

namespace {

// Long enough for the 800 ms fade and the 2300 ms toast on a loaded machine.
constexpr int kSettleMs = 8000;

Device peer(const QString &token) {
  Device device;
  device.token = token;
  device.name = QStringLiteral("peer ") + token;
  device.ip = {QStringLiteral("127.0.0.1")};
  device.port = 9;
  device.deviceType = DeviceType::android;
  return device;
}

std::optional<SendState> sendState(SessionStatus status, const QString &token) {
  SendState state;
  state.status = status;
  state.target = peer(token);
  return state;
}

SessionStatus statusNamed(const QString &name) {
  static const QHash<QString, SessionStatus> names{
      {QStringLiteral("waiting"), SessionStatus::waiting},
      {QStringLiteral("declined"), SessionStatus::declined},
      {QStringLiteral("sending"), SessionStatus::sending},
      {QStringLiteral("finished"), SessionStatus::finished},
      {QStringLiteral("finishedWithErrors"), SessionStatus::finishedWithErrors},
      {QStringLiteral("canceledBySender"), SessionStatus::canceledBySender},
      {QStringLiteral("canceledByReceiver"), SessionStatus::canceledByReceiver}};
  return names.value(name);
}

} // namespace

class TestAppHomeView : public QObject {
  Q_OBJECT

  QTemporaryDir m_root;
  std::unique_ptr<FakePlatform> m_platform;
  std::unique_ptr<AppContext> m_context;
  std::unique_ptr<SendStateModel> m_sending;
  std::unique_ptr<DeviceListModel> m_ownDevices;
  std::unique_ptr<NetworkState> m_ownNetwork;
  std::unique_ptr<SleepNotifier> m_sleep;
  std::unique_ptr<WindowWatcher> m_window;
  std::unique_ptr<ToastHost> m_ownToasts;
  std::unique_ptr<QQmlEngine> m_engine;
  // The objects the QML side reads, driven directly.
  DeviceListModel *m_devices = nullptr;
  NetworkState *m_network = nullptr;
  ToastHost *m_toasts = nullptr;

  template <typename T> T *qmlSingleton(const char *name) {
    return m_engine->singletonInstance<T *>(qmlTypeId("Tossly", 1, 0, name));
  }
  QTranslator m_translator;

  std::unique_ptr<QObject> make(const QByteArray &body) {
    QQmlComponent component(m_engine.get());
    component.setData("import QtQuick\nimport Tossly\n" + body, QUrl(QStringLiteral("qrc:/test/Item.qml")));
    std::unique_ptr<QObject> object(component.create());
    if (!object)
      qWarning().noquote() << component.errorString();
    return object;
  }

  std::unique_ptr<QObject> tile(const QString &token) {
    return make("DeviceTile { token: \"" + token.toUtf8() + "\"; name: \"peer " + token.toUtf8() + "\" }");
  }

  static double opacityOf(QObject *tile) { return tile->property("statusOpacity").toDouble(); }

private Q_SLOTS:
  void initTestCase() {
    QVERIFY(m_root.isValid());
    // The shipped English table where it is built in; the expectations
    // below go through the same lookup either way.
    if (m_translator.load(QStringLiteral(":/i18n/tossly_en.qm")))
      QCoreApplication::installTranslator(&m_translator);
    m_platform = std::make_unique<FakePlatform>(m_root.path());
    m_context = std::make_unique<AppContext>(*m_platform);
    m_sending = std::make_unique<SendStateModel>(m_context->send(), m_context->ssdp(), m_context->progress());
    m_ownDevices = std::make_unique<DeviceListModel>(nullptr);
    m_ownNetwork = std::make_unique<NetworkState>(nullptr);
    m_sleep = std::make_unique<SleepNotifier>();
    m_window = std::make_unique<WindowWatcher>(*m_sleep);
    m_ownToasts = std::make_unique<ToastHost>(nullptr);
    SendStateModel::setInstance(m_sending.get());
    DeviceListModel::setInstance(m_ownDevices.get());
    NetworkState::setInstance(m_ownNetwork.get());
    WindowWatcher::setInstance(m_window.get());
    ToastHost::setInstance(m_ownToasts.get());
    m_engine = std::make_unique<QQmlEngine>();
    // Where the module keeps its QML files and qmldir.
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QVERIFY(make("Item {}"));
    m_devices = qmlSingleton<DeviceListModel>("Devices");
    m_network = qmlSingleton<NetworkState>("Network");
    m_toasts = qmlSingleton<ToastHost>("Toasts");
    QVERIFY(m_devices && m_network && m_toasts);
    // QML must read the very objects the program feeds, not copies of its own.
    QCOMPARE(m_devices, m_ownDevices.get());
    QCOMPARE(m_network, m_ownNetwork.get());
    QCOMPARE(m_toasts, m_ownToasts.get());
    QCOMPARE(qmlSingleton<SendStateModel>("Sending"), m_sending.get());
  }

  void init() {
    m_sending->setState(std::nullopt);
    m_devices->setDevices({});
  }

  // The status row's text and the ring by status, once the tile shows a status.
  void tileShowsTheStatusOfItsDevice_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("textKey");
    QTest::addColumn<double>("ring");
    QTest::newRow("waiting") << "waiting"
                             << "status_sending" << 0.0;
    QTest::newRow("sending") << "sending"
                             << "status_sending" << 0.5;
    QTest::newRow("declined") << "declined"
                              << "status_decline" << 0.0;
    QTest::newRow("canceledBySender") << "canceledBySender"
                                      << "status_canceled" << 0.0;
    QTest::newRow("canceledByReceiver") << "canceledByReceiver"
                                        << "status_break" << 0.0;
    QTest::newRow("finishedWithErrors") << "finishedWithErrors"
                                        << "status_break" << 0.0;
    QTest::newRow("finished") << "finished"
                              << "" << 1.0;
  }
  void tileShowsTheStatusOfItsDevice() {
    QFETCH(QString, status);
    QFETCH(QString, textKey);
    QFETCH(double, ring);

    auto mine = tile(QStringLiteral("a"));
    auto other = tile(QStringLiteral("b"));
    QVERIFY(mine && other);
    m_context->progress().setProgressAll({QStringLiteral("x"), QStringLiteral("y")}, 0);
    m_context->progress().setProgress(QStringLiteral("x"), 1);

    // A session that started here makes the status visible; the next status keeps it so.
    m_sending->setState(sendState(SessionStatus::sending, QStringLiteral("a")));
    m_sending->setState(sendState(statusNamed(status), QStringLiteral("a")));

    const QString expected = textKey.isEmpty() ? QString() : qtTrId(textKey.toUtf8().constData());
    QCOMPARE(mine->property("status").toString(), status);
    QCOMPARE(mine->property("statusText").toString(), expected);
    QCOMPARE(mine->property("ringValue").toDouble(), ring);
    QCOMPARE(opacityOf(mine.get()), 1.0);
    // The other device's tile shows nothing of it.
    QCOMPARE(other->property("status").toString(), QString());
    QCOMPARE(other->property("ringValue").toDouble(), 0.0);
  }

  // A tile made while a status stands (and every rebuild of the row) shows
  // it only for a running or a sender-cancelled session.
  void newTileShowsOnlyLastingStatuses_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("shown");
    QTest::newRow("waiting") << "waiting" << true;
    QTest::newRow("sending") << "sending" << true;
    QTest::newRow("canceledBySender") << "canceledBySender" << true;
    QTest::newRow("declined") << "declined" << false;
    QTest::newRow("canceledByReceiver") << "canceledByReceiver" << false;
    QTest::newRow("finishedWithErrors") << "finishedWithErrors" << false;
    QTest::newRow("finished") << "finished" << false;
  }
  void newTileShowsOnlyLastingStatuses() {
    QFETCH(QString, status);
    QFETCH(bool, shown);
    m_sending->setState(sendState(statusNamed(status), QStringLiteral("a")));
    auto fresh = tile(QStringLiteral("a"));
    QVERIFY(fresh);
    QCOMPARE(opacityOf(fresh.get()) > 0, shown);
  }

  // A finished send keeps the check mark and the full ring for a moment, then
  // fades out for good; a new session on the same tile shows again.
  void finishedStatusFadesOut() {
    auto mine = tile(QStringLiteral("a"));
    QVERIFY(mine);
    m_sending->setState(sendState(SessionStatus::waiting, QStringLiteral("a")));
    m_sending->setState(sendState(SessionStatus::sending, QStringLiteral("a")));
    m_sending->setState(sendState(SessionStatus::finished, QStringLiteral("a")));
    QCOMPARE(opacityOf(mine.get()), 1.0);
    QTRY_COMPARE_WITH_TIMEOUT(opacityOf(mine.get()), 0.0, kSettleMs);
    QCOMPARE(mine->property("ringValue").toDouble(), 1.0);

    m_sending->setState(sendState(SessionStatus::waiting, QStringLiteral("a")));
    QCOMPARE(opacityOf(mine.get()), 1.0);
  }

  // Every change of the device list counts as a rebuild: a declined status
  // goes, a sender's cancel stays, and the remaining tiles keep their delegates.
  void rowChangesReEvaluateTheTiles_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("shownAfter");
    QTest::newRow("declined hides") << "declined" << false;
    QTest::newRow("canceled stays") << "canceledBySender" << true;
  }
  void rowChangesReEvaluateTheTiles() {
    QFETCH(QString, status);
    QFETCH(bool, shownAfter);
    m_devices->setDevices({peer(QStringLiteral("a")), peer(QStringLiteral("b"))});
    auto row = make("DeviceRow { width: 1000 }");
    QVERIFY(row);
    // The tiles are items of the list, not necessarily its QObject children.
    std::function<QObject *(QQuickItem *, const QString &)> find = [&](QQuickItem *item,
                                                                       const QString &token) -> QObject * {
      for (QQuickItem *child : item->childItems()) {
        if (child->property("token").toString() == token && child->property("statusOpacity").isValid())
          return child;
        if (QObject *found = find(child, token))
          return found;
      }
      return nullptr;
    };
    auto tileOf = [&](const QString &token) { return find(qobject_cast<QQuickItem *>(row.get()), token); };
    // Without a window nothing polishes the list: lay it out by hand.
    auto layout = [&] {
      for (QQuickItem *child : qobject_cast<QQuickItem *>(row.get())->childItems())
        QMetaObject::invokeMethod(child, "forceLayout");
    };
    layout();
    QVERIFY(tileOf(QStringLiteral("b")));
    QPointer<QObject> tileB = tileOf(QStringLiteral("b"));

    m_sending->setState(sendState(SessionStatus::sending, QStringLiteral("b")));
    m_sending->setState(sendState(statusNamed(status), QStringLiteral("b")));
    QCOMPARE(opacityOf(tileB), 1.0);

    m_devices->setDevices({peer(QStringLiteral("b"))});
    layout();
    QVERIFY(tileB);
    QVERIFY(!tileOf(QStringLiteral("a")));
    QCOMPARE(tileOf(QStringLiteral("b")), tileB.data());
    QCOMPARE(opacityOf(tileB) > 0, shownAfter);
  }

  // The ripple runs only while connected and while the window is not hidden.
  void rippleRunsOnlyWhenShownAndConnected() {
    auto ripple = make("ScanRipple { width: 800; height: 600; paused: !Network.connected }");
    QVERIFY(ripple);
    NetworkInfo online;
    online.connected = true;
    m_network->setInfo(online);
    QCOMPARE(ripple->property("active").toBool(), true);
    m_sleep->set(true);
    QCOMPARE(ripple->property("active").toBool(), false);
    m_sleep->set(false);
    QCOMPARE(ripple->property("active").toBool(), true);
    m_network->setInfo(NetworkInfo{});
    QCOMPARE(ripple->property("active").toBool(), false);
  }

  // Steps space out as the circle fades, so that each changes the screen
  // about as much, within the shortest and the longest wait.
  void rippleStepsSpaceOutAsItFades_data() {
    QTest::addColumn<qreal>("t");
    QTest::addColumn<int>("stepMs");
    QTest::addColumn<int>("wait");
    QTest::newRow("brightest") << qreal(0) << RippleClock::kStepMs << RippleClock::kStepMs;
    QTest::newRow("half faded") << qreal(0.5) << RippleClock::kStepMs << 2 * RippleClock::kStepMs;
    QTest::newRow("nearly gone") << qreal(0.9) << RippleClock::kStepMs << RippleClock::kLongestStepMs;
    QTest::newRow("gone") << qreal(1) << RippleClock::kStepMs << RippleClock::kLongestStepMs;
    QTest::newRow("before the start") << qreal(-1) << RippleClock::kStepMs << RippleClock::kStepMs;
    QTest::newRow("fast test clock") << qreal(0.5) << 6 << 12;
    QTest::newRow("fast test clock, capped")
        << qreal(0.99) << 6 << 6 * RippleClock::kLongestStepMs / RippleClock::kStepMs;
  }
  void rippleStepsSpaceOutAsItFades() {
    QFETCH(qreal, t);
    QFETCH(int, stepMs);
    QFETCH(int, wait);
    QCOMPARE(RippleClock::stepAfter(t, stepMs), wait);
  }

  // The ripple's clock: t follows the time since the run began, the run
  // ends at 1 and rests, and nothing is stepped during the rest or while
  // stopped (so the window draws nothing then).
  void rippleClockRunsRestsAndStops() {
    qint64 now = 1000;
    RippleClock clock;
    clock.setClock([&now] { return now; });
    clock.setStepMs(1);
    clock.setRestMs(3600000);
    QCOMPARE(clock.waiting(), false);

    clock.setRunning(true);
    QVERIFY(clock.growing());
    QCOMPARE(clock.t(), 0.0);
    now += RippleClock::kGrowMs / 2;
    QTRY_COMPARE(clock.t(), 0.5);
    now += RippleClock::kGrowMs;
    QTRY_VERIFY(!clock.growing());
    QCOMPARE(clock.t(), 1.0);
    // Resting: only the wait for the next run is left (not growing: no steps).
    QVERIFY(clock.waiting());

    // Stopped, nothing waits; started again, a fresh run from 0.
    clock.setRunning(false);
    QCOMPARE(clock.waiting(), false);
    QCOMPARE(clock.t(), 0.0);
    clock.setRunning(true);
    now += 1000;
    QTRY_COMPARE(clock.t(), 1000.0 / RippleClock::kGrowMs);
    now += RippleClock::kGrowMs;
    QTRY_VERIFY(!clock.growing());
    // The rest over, the next run begins from 0.
    clock.setRestMs(1);
    QTRY_VERIFY(clock.growing());
    QCOMPARE(clock.t(), 0.0);
  }

  // The circle: 64 px at the start of a run, 700 px at its end, at 0.1 of
  // its colour fading to nothing; drawn only while the clock steps.
  void rippleCircleFollowsTheClock() {
    NetworkInfo online;
    online.connected = true;
    m_network->setInfo(online);
    auto ripple = make("ScanRipple { width: 800; height: 600; centerX: 300; centerY: 200 }");
    QVERIFY(ripple);
    auto *clock = ripple->property("clock").value<RippleClock *>();
    QVERIFY(clock);
    auto *circle = ripple->findChild<QQuickItem *>();
    QVERIFY(circle);
    // Centre, diameter and opacity as drawn.
    const auto expectDrawn = [circle](double diameter, double opacity) {
      const QRectF box = circle->mapRectToItem(circle->parentItem(), circle->boundingRect());
      QCOMPARE(box.center(), QPointF(300, 200));
      QCOMPARE(box.width(), diameter);
      QCOMPARE(box.height(), diameter);
      QCOMPARE(circle->opacity(), opacity);
    };
    QVERIFY(clock->growing());
    QVERIFY(circle->isVisible());
    expectDrawn(64, 0.1);
    if (QTest::currentTestFailed())
      return;

    qint64 now = 0;
    clock->setClock([&now] { return now; });
    clock->setRunning(false);
    QVERIFY(!circle->isVisible());
    clock->setStepMs(1);
    clock->setRunning(true);
    now = RippleClock::kGrowMs / 2;
    QTRY_COMPARE(clock->t(), 0.5);
    expectDrawn(64 + 636 * 0.5, 0.05);
    if (QTest::currentTestFailed())
      return;
    now = RippleClock::kGrowMs;
    QTRY_VERIFY(!clock->growing());
    QVERIFY(!circle->isVisible());
  }

  // The receiving border: drawn from a quarter of the outline (the middle of
  // the top edge for a wide button) for p of its length, wrapping past the
  // start of the outline (the lower end of the left edge) beyond 0.75.
  void progressBorderFollowsTheOutline_data() {
    QTest::addColumn<double>("progress");
    QTest::addColumn<int>("pieces");
    QTest::newRow("none") << 0.0 << 0;
    QTest::newRow("half") << 0.5 << 1;
    QTest::newRow("three quarters") << 0.75 << 1;
    QTest::newRow("wraps") << 0.9 << 2;
    QTest::newRow("full") << 1.0 << 2;
  }
  void progressBorderFollowsTheOutline() {
    QFETCH(double, progress);
    QFETCH(int, pieces);
    auto border = make("ProgressBorder { width: 200; height: 40; cornerRadius: 18 }");
    QVERIFY(border);
    QVariant path;
    QMetaObject::invokeMethod(border.get(), "_progressPath", Q_RETURN_ARG(QVariant, path),
                              Q_ARG(QVariant, border->property("_outline")), Q_ARG(QVariant, progress));
    const QString d = path.toString();
    QCOMPARE(d.count(QLatin1Char('M')), pieces);
    if (pieces == 0)
      return;

    const QRegularExpression number(QStringLiteral("-?\\d+(\\.\\d+)?(e-?\\d+)?"));
    // The drawing has room for the half of the stroke outside the button.
    const double margin = border->property("_margin").toDouble();
    QVERIFY(margin >= 3);
    QList<double> values;
    for (auto it = number.globalMatch(d); it.hasNext();)
      values.append(it.next().captured().toDouble() - margin);
    // Starts on the top edge near its middle.
    QVERIFY2(std::abs(values[1]) < 0.5, qPrintable(d.left(40)));
    QVERIFY2(std::abs(values[0] - 100) < 10, qPrintable(d.left(40)));
    // Three quarters end back at the start of the outline: the left edge's lower end.
    if (progress == 0.75) {
      QVERIFY(std::abs(values[values.size() - 2]) < 0.5);
      QVERIFY(std::abs(values.last() - 22) < 0.5);
    }
  }

  // Toasts lie over each other, never take the pointer and are gone a moment later.
  void toastsStackAndGo() {
    auto host = make("ToastHostView { width: 1000; height: 700 }");
    QVERIFY(host);
    auto toastsOf = [&] {
      QList<QObject *> toasts;
      for (QObject *child : host->findChildren<QObject *>(Qt::FindDirectChildrenOnly)) {
        if (child->property("message").isValid())
          toasts.append(child);
      }
      return toasts;
    };
    m_toasts->show(QStringLiteral("Exception: first"), QStringLiteral("error"));
    m_toasts->show(QStringLiteral("second"));
    const auto toasts = toastsOf();
    QCOMPARE(toasts.size(), 2);
    QCOMPARE(toasts[0]->property("message").toString(), QStringLiteral("first"));
    QCOMPARE(toasts[0]->property("type").toString(), QStringLiteral("error"));
    QCOMPARE(toasts[1]->property("type").toString(), QStringLiteral("normal"));
    for (QObject *toast : toasts) {
      QCOMPARE(toast->property("enabled").toBool(), false);
      QCOMPARE(toast->property("y").toDouble(), toasts[0]->property("y").toDouble());
    }
    QTRY_COMPARE_WITH_TIMEOUT(toastsOf().size(), 0, kSettleMs);
  }
};

QTEST_MAIN(TestAppHomeView)
#include "tst_app_home_view.moc"
