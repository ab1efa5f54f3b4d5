// The C++ objects the window's QML reads: the device row's model, the send
// and receive state, the toasts, the window's close handling.
#include "model/send_items.h"
#include "page/device_list_model.h"
#include "page/home_actions.h"
#include "page/network_state.h"
#include "page/receive_state_model.h"
#include "page/send_state_model.h"
#include "provider/app_context.h"
#include "provider/sleep_notifier.h"
#include "support/coro_wait.h"
#include "support/fake_platform.h"
#include "support/fake_receiver.h"
#include "support/log_capture.h"
#include "view/dialog/toast_host.h"
#include "view/watcher/tray_helper.h"
#include "view/watcher/window_server_ui.h"
#include "view/watcher/window_watcher.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPersistentModelIndex>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// A device reachable only on paper: loopback, port 9, and no realIp, so DeviceListModel::addressOf
// falls back to the first entry of ip. Tests that talk to a FakeReceiver must set port and realIp
// themselves. An empty name becomes "peer " plus the token, so peer("a") is called "peer a".
Device peer(const QString &token, const QString &name = {}) {
  Device device;
  device.token = token;
  device.name = name.isEmpty() ? QStringLiteral("peer ") + token : name;
  device.ip = {QStringLiteral("127.0.0.1")};
  device.port = 9;
  device.deviceType = DeviceType::android;
  return device;
}

// One device per character, in the order of the string: "abc" gives the tokens a, b and c, and an
// empty string gives an empty list. The characters must differ, because the model tells rows apart
// by token.
QList<Device> peers(const QString &tokens) {
  QList<Device> list;
  for (const QChar token : tokens)
    list.append(peer(QString(token)));
  return list;
}

// The inverse of peers(), read through the model's own data(): the tokens joined in row order.
// Comparing the result with the string given to peers() checks number and order of the rows at
// once, which works because each token there is a single character.
QString tokensOf(const DeviceListModel &model) {
  QString tokens;
  for (int row = 0; row < model.rowCount(); ++row)
    tokens += model.data(model.index(row), DeviceListModel::TokenRole).toString();
  return tokens;
}

// Returns an optional so that the result goes straight into setState(), where std::nullopt stands
// for no session. The state lists no files; the speed test adds its own, since the sizes matter
// there.
std::optional<SendState> sendState(SessionStatus status, const QString &token) {
  SendState state;
  state.status = status;
  state.target = peer(token);
  return state;
}

// The id doubles as the base of the file name: "big" becomes "big.bin". The id is also the key
// under which the tests report progress, so it has to match the key used in the session's files.
FileDto fileOf(const QString &id, qint64 size) {
  return FileDto{id, id + QStringLiteral(".bin"), size, FileType::other, {}};
}

// Each state carries the same id, so a series of them passed to setSession() reads as one session
// going through its statuses.
std::optional<ReceiveState> receiveState(SessionStatus status) {
  ReceiveState state;
  state.id = QStringLiteral("session");
  state.status = status;
  return state;
}

} // namespace

// Each test builds its own models and feeds them through setters such as setDevices(), setState()
// and setSession(), then counts the emitted signals with QSignalSpy. Where the whole path matters,
// an AppContext on a FakePlatform stands behind the model, and a FakeReceiver plays the other
// side. A spy has to exist before the change it counts, and what runs through the event loop is
// waited for with QTRY macros.
class TestAppModels : public QObject {
  Q_OBJECT

private Q_SLOTS:
  // A list change is applied as inserts, removes and moves by token: the
  // rows of devices that stay keep their identity (a tile its delegate).
  void deviceListFollowsTheRegistryByToken_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    // The inserted and removed columns count signals, not rows. Neighbouring rows that leave
    // together are one rowsRemoved, whereas new rows are announced one at a time.
    QTest::addColumn<int>("inserted");
    QTest::addColumn<int>("removed");
    QTest::newRow("first peer") << ""
                                << "a" << 1 << 0;
    QTest::newRow("a peer joins at the end") << "ab"
                                             << "abc" << 1 << 0;
    QTest::newRow("a peer in the middle leaves") << "abc"
                                                 << "ac" << 0 << 1;
    QTest::newRow("neighbours leave in one removal") << "abcd"
                                                     << "ad" << 0 << 1;
    // Three adjacent rows go in a single removal, hence 1 and not 3.
    QTest::newRow("everyone leaves") << "abc"
                                     << "" << 0 << 1;
    QTest::newRow("one leaves, one joins") << "abc"
                                           << "acd" << 1 << 1;
    // Shows both ways of counting in one case: c and d arrive as two insertions, while a and b,
    // being neighbours, leave in one removal.
    QTest::newRow("all replaced") << "ab"
                                  << "cd" << 2 << 1;
    // A pure reordering must come as moves. Taking c out and putting it back in front would give
    // the same tokens but count as one removal and one insertion, and c's tile would lose its
    // delegate.
    QTest::newRow("order changes") << "abc"
                                   << "cab" << 0 << 0;
    QTest::newRow("same list") << "abc"
                               << "abc" << 0 << 0;
  }
  void deviceListFollowsTheRegistryByToken() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(int, inserted);
    QFETCH(int, removed);

    DeviceListModel model(nullptr);
    // The tester follows the model's signals and checks that they agree with its rows, reporting a
    // mismatch as a test failure. It is created before the first setDevices() so that the initial
    // filling is checked too.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setDevices(peers(before));
    QCOMPARE(tokensOf(model), before);

    // A persistent index follows its row through inserts, removes and moves and turns invalid when
    // the row is removed, so it shows whether a device kept its row. The key for a row can be cut
    // out of the string because the comparison above proved that row n holds character n.
    QHash<QString, QPersistentModelIndex> kept;
    for (int row = 0; row < model.rowCount(); ++row)
      kept.insert(before.mid(row, 1), QPersistentModelIndex(model.index(row)));
    // The spies start after the model holds the old list, so they count the second setDevices()
    // alone.
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removes(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy counts(&model, &DeviceListModel::countChanged);

    model.setDevices(peers(after));

    QCOMPARE(tokensOf(model), after);
    QCOMPARE(model.count(), after.size());
    QCOMPARE(inserts.size(), inserted);
    QCOMPARE(removes.size(), removed);
    // A reset would leave the right tokens too, but views drop all their delegates on it, which is
    // what the update by token is there to avoid.
    QCOMPARE(resets.size(), 0);
    // The count is compared before and after the whole update, not at each step. Going from "ab"
    // to "cd" passes through other row counts on the way, yet both ends have two rows, so no
    // countChanged may come.
    QCOMPARE(counts.size(), before.size() == after.size() ? 0 : 1);
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
      // A device that left must have lost its index; one that stayed must have a valid index that
      // still reads its token. From "abc" to "cab" the index of a has to move from row 0 to row 1.
      if (!after.contains(it.key())) {
        QVERIFY(!it.value().isValid());
        continue;
      }
      QVERIFY2(it.value().isValid(), qPrintable(it.key()));
      QCOMPARE(it.value().data(DeviceListModel::TokenRole).toString(), it.key());
    }
  }

  // Only what a tile shows repaints it; a fresh sign of life does not.
  void deviceListChangesOnlyShownFields_data() {
    // The number selects the case in the switch below; 3 has no case of its own and lands in
    // default.
    QTest::addColumn<int>("field");
    QTest::addColumn<bool>("changes");
    QTest::newRow("name") << 0 << true;
    QTest::newRow("type") << 1 << true;
    QTest::newRow("confirmed address") << 2 << true;
    QTest::newRow("sign of life") << 3 << false;
  }
  void deviceListChangesOnlyShownFields() {
    QFETCH(int, field);
    QFETCH(bool, changes);
    DeviceListModel model(nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setDevices(peers(QStringLiteral("abc")));
    QList<Device> next = peers(QStringLiteral("abc"));
    // A reference into next, so the switch edits the list itself. It stays valid to the end of the
    // test because next is not modified afterwards, and the last comparisons take their expected
    // values from it.
    Device &middle = next[1];
    switch (field) {
    case 0:
      middle.name = QStringLiteral("renamed");
      break;
    case 1:
      middle.deviceType = DeviceType::macOS;
      break;
    case 2:
      middle.realIp = QStringLiteral("10.0.0.9");
      break;
    default:
      middle.aliveDuration = 12345;
    }
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.setDevices(next);
    // The lists are built separately but are equal except for the one field, so the model has to
    // compare contents. A change gives a single signal whose first and last index are both row 1;
    // a and c are not repainted.
    QCOMPARE(changed.size(), changes ? 1 : 0);
    if (changes) {
      QCOMPARE(changed.first().at(0).toModelIndex().row(), 1);
      QCOMPARE(changed.first().at(1).toModelIndex().row(), 1);
    }
    const QModelIndex row = model.index(1);
    QCOMPARE(row.data(DeviceListModel::NameRole).toString(), middle.name);
    QCOMPARE(row.data(DeviceListModel::DeviceTypeRole).toString(), deviceTypeName(middle.deviceType));
    QCOMPARE(row.data(DeviceListModel::AddressRole).toString(), DeviceListModel::addressOf(middle));
  }

  // QML delegates find the roles by these names at run time, so a renamed role would still compile
  // and leave the tiles without their data. The end of the test fixes which address is shown: the
  // first known one until an address is confirmed, then the confirmed one, even if it is second in
  // the list.
  void deviceListRoleNamesAreTheQmlNames() {
    DeviceListModel model(nullptr);
    const QHash<int, QByteArray> roles = model.roleNames();
    QCOMPARE(roles.value(DeviceListModel::TokenRole), QByteArray("token"));
    QCOMPARE(roles.value(DeviceListModel::NameRole), QByteArray("name"));
    QCOMPARE(roles.value(DeviceListModel::DeviceTypeRole), QByteArray("deviceType"));
    QCOMPARE(roles.value(DeviceListModel::AddressRole), QByteArray("address"));
    QCOMPARE(roles.value(DeviceListModel::AddedAddressRole), QByteArray("addedAddress"));
    Device unconfirmed = peer(QStringLiteral("a"));
    unconfirmed.ip = {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")};
    QCOMPARE(DeviceListModel::addressOf(unconfirmed), QStringLiteral("10.0.0.1"));
    unconfirmed.realIp = QStringLiteral("10.0.0.2");
    QCOMPARE(DeviceListModel::addressOf(unconfirmed), QStringLiteral("10.0.0.2"));
  }

  // A device added by its address is listed at once and its row says at
  // which address; forgetting it takes the row away.
  void deviceListTellsWhichDevicesWereAddedByAddress() {
    // A directory of its own below m_root, apart from the contexts of the other tests, which work
    // in m_root itself.
    FakePlatform platform(m_root.path() + QStringLiteral("/added"));
    AppContext context(platform);
    runTask(context.init());
    runTask(context.deviceInfo().initDevice());
    FakeReceiver receiver;
    DeviceListModel model(context.ssdp());
    model.setRemembered(&context.remembered());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);

    // The receiver's port is known only at run time, so the address is put together here. The row
    // must give back this exact text, port included, since forget() is called with it as well.
    const QString address = QStringLiteral("127.0.0.1:%1").arg(receiver.port());
    // The result has to hold a device, and the row is checked right after without waiting, so the
    // model must have taken the device in by the time the task is done.
    QVERIFY(runTask(context.remembered().add(address)).device);
    QCOMPARE(model.count(), 1);
    const QModelIndex row = model.index(0);
    QCOMPARE(row.data(DeviceListModel::TokenRole).toString(), receiver->info.token);
    QCOMPARE(row.data(DeviceListModel::AddedAddressRole).toString(), address);

    QVERIFY(context.remembered().forget(address));
    QCOMPARE(model.count(), 0);
  }

  // The tile's fade needs the status the session had before each change.
  void sendStateReportsPreviousAndNewStatus() {
    FakePlatform platform(m_root.path());
    AppContext context(platform);
    SendStateModel model(context.send(), context.ssdp(), context.progress());
    QSignalSpy statuses(&model, &SendStateModel::statusChanged);
    QSignalSpy changes(&model, &SendStateModel::changed);

    model.setState(sendState(SessionStatus::waiting, QStringLiteral("a")));
    model.setState(sendState(SessionStatus::waiting, QStringLiteral("a"))); // no change: no signal
    model.setState(sendState(SessionStatus::sending, QStringLiteral("a")));
    model.setState(sendState(SessionStatus::finished, QStringLiteral("a")));
    // The end of a session is reported like any other change, with an empty new status and an
    // empty token. It also clears the remembered status, so the next session starts from "" and
    // not from "finished".
    model.setState(std::nullopt);
    model.setState(sendState(SessionStatus::declined, QStringLiteral("b")));

    // Each entry is the previous status, the new status and the token. Six calls to setState()
    // give five entries, because the repeated waiting state is dropped.
    const QList<QStringList> expected{{"", "waiting", "a"},
                                      {"waiting", "sending", "a"},
                                      {"sending", "finished", "a"},
                                      {"finished", "", ""},
                                      {"", "declined", "b"}};
    QCOMPARE(statuses.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
      const QStringList got{statuses[i][0].toString(), statuses[i][1].toString(), statuses[i][2].toString()};
      QCOMPARE(got, expected[i]);
    }
    QCOMPARE(changes.size(), expected.size());
    QCOMPARE(model.status(), QStringLiteral("declined"));
    QCOMPARE(model.targetToken(), QStringLiteral("b"));

    // The total progress follows the shared progress map.
    context.progress().setProgressAll({QStringLiteral("x"), QStringLiteral("y")}, 0);
    // Two entries, one complete and one at 0, average to 0.5. The model's current state lists no
    // files, so the figure comes from the map itself.
    context.progress().setProgress(QStringLiteral("x"), 1);
    QCOMPARE(model.progress(), 0.5);
  }

  // Dropped files go to the send session in the order they were dropped,
  // whatever their names; what is not a local file stays behind.
  void sendFilesKeepsTheDropOrder() {
    FakePlatform platform(m_root.path());
    AppContext context(platform);
    SendStateModel model(context.send(), context.ssdp(), context.progress());
    QList<CrossFile> sent;
    Device target;
    int starts = 0;
    // Replaces the real sending: it records what it was given and finishes without suspending, so
    // no network is needed. The co_return makes the lambda a coroutine; without it the body would
    // have to return a Task of its own.
    model.setStarter([&](QList<CrossFile> items, Device device) -> QCoro::Task<> {
      sent = items;
      target = device;
      ++starts;
      co_return;
    });
    // sendFiles() gets just a token and looks the device up among the known ones, so the target
    // has to be registered first.
    context.ssdp().updateDevice(peer(QStringLiteral("t"), QStringLiteral("Target")));
    QCOMPARE(context.ssdp().state().size(), 1);

    QTemporaryDir dir;
    QList<QUrl> urls;
    const QStringList names{QStringLiteral("zeta.txt"), QStringLiteral("alpha.png"), QStringLiteral("mid.pdf")};
    for (const QString &name : names) {
      QFile file(dir.filePath(name));
      QVERIFY(file.open(QIODevice::WriteOnly));
      // Each file holds its own name, so the expected size can be worked out from the name later:
      // zeta.txt must be 8 bytes long.
      file.write(name.toUtf8());
      urls.append(QUrl::fromLocalFile(file.fileName()));
    }
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    // After the two insertions and the append the drop reads zeta, folder, remote, alpha, mid,
    // missing. The folder is empty and so adds no file; the remote address and the missing file
    // are left out. What remains must be zeta, alpha, mid, which is neither alphabetical nor
    // sorted by type.
    urls.insert(1, QUrl::fromLocalFile(dir.filePath(QStringLiteral("folder"))));
    urls.insert(2, QUrl(QStringLiteral("https://example.invalid/remote.txt")));
    urls.append(QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.txt"))));

    // No device has this token, so the call must start nothing. If it did, starts would not stay
    // at 1 through the rest of the test.
    model.sendFiles(QStringLiteral("unknown"), urls);
    model.sendFiles(QStringLiteral("t"), urls);
    QTRY_COMPARE(starts, 1);
    QStringList sentNames;
    for (const CrossFile &item : sent) {
      sentNames.append(item.name);
      QCOMPARE(item.size, qint64(item.name.toUtf8().size()));
      QVERIFY(item.path && QFile::exists(*item.path));
    }
    QCOMPARE(sentNames, names);
    QCOMPARE(target.token, QStringLiteral("t"));

    // Nothing that can be sent: no session.
    model.sendFiles(QStringLiteral("t"), {QUrl::fromLocalFile(dir.filePath(QStringLiteral("folder")))});
    // Nothing signals that a drop was ignored, so the event loop gets 50 ms in which a wrongly
    // started session would show up.
    QTest::qWait(50);
    QCOMPARE(starts, 1);
  }

  // A dropped folder goes as its files, named from the folder's parent; what
  // it holds that is not a regular file is told in a toast, and a drop of
  // more files than may go sends nothing and says why.
  void droppedFoldersGoAsTheirFiles() {
    FakePlatform platform(m_root.path());
    AppContext context(platform);
    SendStateModel model(context.send(), context.ssdp(), context.progress());
    ToastHost toasts(nullptr);
    model.setToasts(&toasts);
    QSignalSpy shown(&toasts, &ToastHost::requested);
    QList<CrossFile> sent;
    int starts = 0;
    model.setStarter([&](QList<CrossFile> items, Device) -> QCoro::Task<> {
      sent = items;
      ++starts;
      co_return;
    });
    context.ssdp().updateDevice(peer(QStringLiteral("t"), QStringLiteral("Target")));
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("Photos/2024"))));
    for (const QString &name : {QStringLiteral("Photos/a.jpg"), QStringLiteral("Photos/2024/b.jpg")}) {
      QFile file(dir.filePath(name));
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // The link is the one entry in the folder that is not a regular file. It must be missing from
    // the sent names and appear as the 1 in the warning.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("Photos/a.jpg")), dir.filePath(QStringLiteral("Photos/link.jpg"))));

    model.sendFiles(QStringLiteral("t"), {QUrl::fromLocalFile(dir.filePath(QStringLiteral("Photos")))});
    QTRY_COMPARE(starts, 1);
    QStringList names;
    for (const CrossFile &item : std::as_const(sent))
      names.append(item.name);
    // The names keep the dropped folder itself as their first part, so the receiver can rebuild
    // it. The order is fixed too: the file in 2024 comes first although it was created second.
    QCOMPARE(names, (QStringList{"Photos/2024/b.jpg", "Photos/a.jpg"}));
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.first(), (QVariantList{qtTrId("send_items_skipped_arg").arg(1), QStringLiteral("warning")}));

    const QString many = dir.filePath(QStringLiteral("many"));
    QVERIFY(QDir().mkpath(many));
    // The loop includes the limit itself and so creates one file more than may go: a limit of 3
    // would give the files 0 to 3, which is four.
    for (int i = 0; i <= int(kMaxSentFiles); ++i) {
      QFile file(many + QStringLiteral("/%1").arg(i));
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    model.sendFiles(QStringLiteral("t"), {QUrl::fromLocalFile(many)});
    // The toast shows that the drop has been dealt with, so starts can be checked right after it.
    // The message names the limit, not the number of files dropped.
    QTRY_COMPARE(shown.size(), 2);
    QCOMPARE(shown.last(),
             (QVariantList{qtTrId("send_too_many_files_arg").arg(kMaxSentFiles), QStringLiteral("error")}));
    QCOMPARE(starts, 1);
  }

  // A receiver that does not say it takes folders gets the files flat, and
  // the toast says so.
  void aReceiverWithoutFoldersIsToldOf() {
    FakeReceiver receiver;
    FakePlatform platform(m_root.path());
    AppContext context(platform);
    SendStateModel model(context.send(), context.ssdp(), context.progress());
    ToastHost toasts(nullptr);
    model.setToasts(&toasts);
    QSignalSpy shown(&toasts, &ToastHost::requested);
    Device target = peer(QStringLiteral("t"));
    // No starter is set here, so the model really sends. Port and confirmed address must therefore
    // lead to the fake receiver instead of the unused port 9 from peer().
    target.port = receiver.port();
    target.realIp = QStringLiteral("127.0.0.1");
    context.ssdp().updateDevice(target);
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("Docs"))));
    QFile file(dir.filePath(QStringLiteral("Docs/a.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("a");
    // Closing writes out what QFile still buffers; otherwise the file could be read as empty while
    // it is being sent.
    file.close();

    model.sendFiles(QStringLiteral("t"), {QUrl::fromLocalFile(dir.filePath(QStringLiteral("Docs")))});
    QTRY_COMPARE(receiver.script().uploads.size(), 1);
    // The offer must already carry the bare name, without "Docs/", because that is where the
    // receiver learns what the file is called.
    QCOMPARE(receiver.script().requests.first().files.first().second.fileName, QStringLiteral("a.txt"));
    QTRY_COMPARE(shown.size(), 1);
    QCOMPARE(shown.first(), (QVariantList{qtTrId("send_folders_flattened"), QStringLiteral("warning")}));
  }

  // A receiver answers a dropped file's offer with something that is no
  // answer to it: the error toast, and the tile back at rest instead of
  // "Sending..." until the user cancels.
  void anUnusableAnswerPutsTheTileBackToRest() {
    FakeReceiver receiver;
    receiver.script().answer = FakeReceiver::Answer::raw;
    receiver.script().rawContentType = "application/json";
    // Valid JSON with the right content type, but an array, so the answer passes as JSON and fails
    // on its shape.
    receiver.script().rawBody = "[]";
    FakePlatform platform(m_root.path());
    AppContext context(platform);
    SendStateModel model(context.send(), context.ssdp(), context.progress());
    ToastHost toasts(nullptr);
    model.setToasts(&toasts);
    QSignalSpy statuses(&model, &SendStateModel::statusChanged);
    QSignalSpy shown(&toasts, &ToastHost::requested);
    Device target = peer(QStringLiteral("t"));
    target.port = receiver.port();
    target.realIp = QStringLiteral("127.0.0.1");
    context.ssdp().updateDevice(target);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("a.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("a");
    file.close();

    model.sendFiles(QStringLiteral("t"), {QUrl::fromLocalFile(file.fileName())});
    QTRY_COMPARE(shown.size(), 1);
    QCOMPARE(shown.first().at(1).toString(), QStringLiteral("error"));
    QCOMPARE(receiver.script().requests.size(), 1);
    // Read without further waiting once the toast is up: the user must not see the error beside a
    // tile that is still sending.
    QCOMPARE(model.status(), QString());
    QCOMPARE(model.targetToken(), QString());
    // Exactly two changes, from nothing to waiting and back to nothing. The session must not pass
    // through sending on the way, and the token is cleared together with the status.
    QCOMPARE(statuses.size(), 2);
    QCOMPARE(statuses[0], (QVariantList{QString(), QStringLiteral("waiting"), QStringLiteral("t")}));
    QCOMPARE(statuses[1], (QVariantList{QStringLiteral("waiting"), QString(), QString()}));
    QVERIFY(receiver.script().uploads.isEmpty());
  }

  // The tile's speed and time left come from the session's bytes on the
  // model's clock, once the upload has run a second, and only while it runs.
  void sendStateTellsSpeedAndTimeLeft() {
    FakePlatform platform(m_root.path());
    AppContext context(platform);
    SendStateModel model(context.send(), context.ssdp(), context.progress());
    qint64 now = 0;
    // The clock reads the local variable by reference, so the test moves time on by assigning to
    // now.
    model.speed().setClock([&now] { return now; });
    model.speed().setInterval(std::chrono::hours(1)); // samples come from the test alone
    QSignalSpy changes(&model, &SendStateModel::speedTextChanged);

    std::optional<SendState> state = sendState(SessionStatus::waiting, QStringLiteral("a"));
    SendingFile big;
    big.file = fileOf(QStringLiteral("big"), 100'000'000);
    SendingFile declined;
    declined.file = fileOf(QStringLiteral("declined"), 900'000'000);
    // The receiver refused this file, so its 900 MB must stay out of the total. If they counted,
    // 980 MB would be left after two seconds, and the tile would say 98 s instead of 8 s.
    declined.status = FileStatus::skipped;
    state->files = {{QStringLiteral("big"), big}, {QStringLiteral("declined"), declined}};
    model.setState(state);
    QVERIFY(!model.speed().running());
    // Progress is set to 0 before the status turns to sending, so that the measurement starts from
    // no bytes.
    context.progress().setProgressAll({QStringLiteral("big"), QStringLiteral("declined")}, 0);
    state->status = SessionStatus::sending;
    model.setState(state);
    QVERIFY(model.speed().running());
    // 10 MB/s.
    for (now = 500; now <= 2000; now += 500) {
      // Progress is a fraction of the file: now milliseconds at 10,000 bytes each, over
      // 100,000,000 bytes. At 500 that is 0.05, or 5 MB, and at 2000 it is 0.2, or 20 MB. The text
      // shows 9.5 because 10,000,000 bytes are about 9.54 times 1024 x 1024.
      context.progress().setProgress(QStringLiteral("big"), double(now) * 10'000 / 100'000'000);
      model.speed().sample();
      if (now < 1000)
        QCOMPARE(model.speedText(), QString());
    }
    // 80 MB left of the 100 the receiver takes: 8 s; sizes as the program writes them.
    QCOMPARE(model.speedText(), u"9.5 MB/s · 8 s left"_s);
    // Once the files have gone the text goes, and a new send starts from nothing.
    state->status = SessionStatus::finished;
    model.setState(state);
    QCOMPARE(model.speedText(), QString());
    QVERIFY(!model.speed().running());
    // The samples at 1000, 1500 and 2000 ms leave 90, 85 and 80 MB, that is 9, 8.5 and 8 s. The
    // middle one rounds to the same text as a neighbour, so the signal follows changes of the text
    // and not samples.
    QCOMPARE(changes.size(), 3); // 9 s left, 8 s left, none
    state->status = SessionStatus::sending;
    model.setState(state);
    // The progress map still holds the 20 MB of the earlier run, and these must not turn into a
    // speed for the new one.
    QCOMPARE(model.speedText(), QString());
  }

  // The receiving indicator's speed, from the items of the receive session.
  void receiveStateTellsSpeedAndTimeLeft() {
    FakePlatform platform(m_root.path());
    AppContext context(platform);
    ReceiveStateModel model(context.server(), context.progress());
    qint64 now = 0;
    model.speed().setClock([&now] { return now; });
    model.speed().setInterval(std::chrono::hours(1));
    std::optional<ReceiveState> session = receiveState(SessionStatus::sending);
    ReceivingFile done;
    done.file = fileOf(QStringLiteral("done"), 30'000'000);
    // Its progress stays at 0 in the map, so the model has to go by the status to count its 30 MB
    // as received. Counting them as newly arrived would give 90 MB in 3 s, or 30 MB/s instead of
    // 20.
    done.status = FileStatus::finished;
    ReceivingFile coming;
    coming.file = fileOf(QStringLiteral("coming"), 400'000'000);
    coming.status = FileStatus::sending;
    session->files = {{QStringLiteral("done"), done}, {QStringLiteral("coming"), coming}};
    context.progress().setProgressAll({QStringLiteral("done"), QStringLiteral("coming")}, 0);
    model.setSession(session);
    QVERIFY(model.speed().running());
    // 20 MB/s on the second item; the finished one counts whole from the start.
    now = 3000;
    // 60 MB in 3 s is 20 MB/s, shown as 19.1 since the units step by 1024. Of the 430 MB in total,
    // 30 were there at the start and 60 have come, which leaves 340.
    context.progress().setProgress(QStringLiteral("coming"), 60'000'000.0 / 400'000'000);
    // One sample is enough because the starting point was taken at now = 0, when setSession() saw
    // the session sending.
    model.speed().sample();
    // 340 MB left at 20 MB/s: 17 s, shown as 15.
    QCOMPARE(model.speedText(), u"19.1 MB/s · 15 s left"_s);
    model.setSession(std::nullopt);
    QCOMPARE(model.speedText(), QString());
  }

  void receiveStateReportsPreviousAndNewStatus() {
    // Without a server the model changes through setSession() alone. Four calls give three
    // signals, as the repeated sending state is dropped; unlike the send side, the signal carries
    // no token.
    ReceiveStateModel model(nullptr);
    QSignalSpy statuses(&model, &ReceiveStateModel::statusChanged);
    model.setSession(receiveState(SessionStatus::sending));
    model.setSession(receiveState(SessionStatus::sending));
    model.setSession(receiveState(SessionStatus::finished));
    model.setSession(std::nullopt);
    QCOMPARE(statuses.size(), 3);
    QCOMPARE(statuses[0], (QVariantList{QString(), QStringLiteral("sending")}));
    QCOMPARE(statuses[1], (QVariantList{QStringLiteral("sending"), QStringLiteral("finished")}));
    QCOMPARE(statuses[2], (QVariantList{QStringLiteral("finished"), QString()}));
  }

  void networkStateChangesOnlyWithWhatTheLineShows() {
    NetworkState state(nullptr);
    QSignalSpy changes(&state, &NetworkState::changed);
    NetworkInfo info{QStringLiteral("Office"), {QStringLiteral("10.0.0.2")}, true, true};
    state.setInfo(info);
    info.localIps = {QStringLiteral("10.0.0.3")};
    state.setInfo(info);
    // The second setInfo() differs in the local address alone, so the one signal counted here
    // comes from the first call.
    QCOMPARE(changes.size(), 1);
    info.connected = false;
    state.setInfo(info);
    QCOMPARE(changes.size(), 2);
    QCOMPARE(state.wifiName(), QStringLiteral("Office"));
    QVERIFY(!state.connected());
    QVERIFY(state.initialized());
  }

  void toastStripsTheExceptionPrefixOnce_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("shownType");
    QTest::newRow("prefix") << "Exception: disk full"
                            << "error"
                            << "disk full"
                            << "error";
    // One occurrence is removed per message, so a nested prefix stays visible.
    QTest::newRow("prefix twice") << "Exception: Exception: x"
                                  << "warning"
                                  << "Exception: x"
                                  << "warning";
    // A message that is empty once stripped is still requested, not swallowed.
    QTest::newRow("prefix only") << "Exception: "
                                 << "normal"
                                 << ""
                                 << "normal";
    // The text is taken out at its first occurrence wherever that is, not just at the front: "Got
    // Exception: x" becomes "Got x".
    QTest::newRow("not at the start") << "Got Exception: x"
                                      << "success"
                                      << "Got x"
                                      << "success";
    // A type the host does not know falls back to "normal", so the QML side need not handle
    // arbitrary names.
    QTest::newRow("unknown type") << "hello"
                                  << "loud"
                                  << "hello"
                                  << "normal";
  }
  void toastStripsTheExceptionPrefixOnce() {
    QFETCH(QString, message);
    QFETCH(QString, type);
    QFETCH(QString, shown);
    QFETCH(QString, shownType);
    ToastHost host(nullptr);
    QSignalSpy requests(&host, &ToastHost::requested);
    host.show(message, type);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0][0].toString(), shown);
    QCOMPARE(requests[0][1].toString(), shownType);
  }

  // With a tray, every kind of close request hides the window first and
  // only then sets the sleep flag; the window coming back clears it. Without
  // one, it minimizes the window, which stays awake in the taskbar.
  void closeHidesToTrayThenSleeps_data() {
    QTest::addColumn<bool>("fromQml");
    QTest::addColumn<bool>("tray");
    QTest::newRow("window system close, tray") << false << true;
    QTest::newRow("close button, tray") << true << true;
    QTest::newRow("window system close, no tray") << false << false;
    QTest::newRow("close button, no tray") << true << false;
  }
  void closeHidesToTrayThenSleeps() {
    QFETCH(bool, fromQml);
    QFETCH(bool, tray);
    SleepNotifier sleep;
    WindowWatcher watcher(sleep);
    QVERIFY(!watcher.trayAvailable());
    watcher.setTrayAvailable(tray);
    QQuickWindow window;
    window.resize(200, 100);
    watcher.setWindow(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!sleep.state());

    QList<bool> visibleWhenSleeping;
    // Notes whether the window was visible at the very moment the sleep flag went up. A single
    // false in the list proves both that hiding came first and that the flag was set once.
    connect(&sleep, &SleepNotifier::changed, this, [&](bool sleeping) {
      if (sleeping)
        visibleWhenSleeping.append(window.isVisible());
    });
    QSignalSpy sleeping(&watcher, &WindowWatcher::sleepingChanged);
    if (fromQml)
      watcher.requestClose();
    else
      QVERIFY(!window.close()); // refused: the window lives on in the tray or the taskbar
    if (tray) {
      QVERIFY(!window.isVisible());
      QVERIFY(sleep.state());
      QVERIFY(watcher.sleeping());
      QCOMPARE(visibleWhenSleeping, QList<bool>{false});
      QCOMPARE(sleeping.size(), 1);
    } else {
      // A minimized window still counts as visible in Qt, so both the visibility and the window
      // state are needed to tell it from a hidden one.
      QVERIFY(window.isVisible());
      QVERIFY(window.windowStates() & Qt::WindowMinimized);
      QVERIFY(!sleep.state());
      QCOMPARE(sleeping.size(), 0);
    }

    // The same call has to undo either outcome: show a hidden window and wake the program, or
    // restore a minimized one.
    watcher.showFromTray();
    QVERIFY(window.isVisible());
    QVERIFY(!(window.windowStates() & Qt::WindowMinimized));
    QVERIFY(!sleep.state());
  }

  // The tray is asked again from time to time: closing follows what it says
  // now, and a tray that goes away gives the hidden window back, minimized.
  void trayThatComesAndGoesDecidesWhatCloseDoes() {
    SleepNotifier sleep;
    WindowWatcher watcher(sleep);
    QQuickWindow window;
    window.resize(200, 100);
    watcher.setWindow(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    bool available = false;
    // The predicate reads the local flag by reference and the helper asks it every 10 ms, so the
    // test adds or removes the tray by assigning to available.
    TrayHelper tray(watcher, TrayOptions{.available = [&available] { return available; },
                                         .recheckInterval = std::chrono::milliseconds(10)});
    QVERIFY(!tray.initTray());
    QVERIFY(!watcher.trayAvailable());
    QVERIFY(!tray.icon());

    // The failed initTray() must not be the end of it: the helper goes on asking and puts up the
    // icon once the tray is there, with no second call.
    available = true;
    QTRY_VERIFY(watcher.trayAvailable());
    QVERIFY(tray.icon());
    QCOMPARE(tray.quitAction()->text(), QStringLiteral("Quit"));
    watcher.requestClose();
    QVERIFY(!window.isVisible());
    QVERIFY(sleep.state());

    // The window is hidden at this point and could be reached through the tray alone. Losing the
    // tray must bring it back and wake the program, or the user would have no way to get at it.
    available = false;
    QTRY_VERIFY(!watcher.trayAvailable());
    QVERIFY(window.isVisible());
    QVERIFY(window.windowStates() & Qt::WindowMinimized);
    QVERIFY(!sleep.state());
    watcher.requestClose();
    QVERIFY(window.isVisible());
    QVERIFY(!sleep.state());

    // Back again: the same icon, no second menu.
    QAction *quit = tray.quitAction();
    available = true;
    QTRY_VERIFY(watcher.trayAvailable());
    QCOMPARE(tray.quitAction(), quit);
  }

  void windowStateToggles() {
    SleepNotifier sleep;
    WindowWatcher watcher(sleep);
    QQuickWindow window;
    watcher.setWindow(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The window system applies these states in its own time, so each toggle is waited for before
    // the next; toggling early would act on the old state.
    watcher.toggleFullScreen();
    QTRY_VERIFY(watcher.fullScreen());
    QVERIFY(!watcher.maximized());
    watcher.toggleFullScreen();
    QTRY_VERIFY(!watcher.fullScreen());
    watcher.toggleMaximized();
    QTRY_VERIFY(watcher.maximized());
    watcher.toggleMaximized();
    QTRY_VERIFY(!watcher.maximized());
  }

  // An incoming transfer asks for the history; until that screen exists it
  // is announced and counts as closed at once, so the next one asks again.
  void serverUiAnnouncesTheHistory() {
    SleepNotifier sleep;
    WindowWatcher watcher(sleep);
    HomeActions home(nullptr);
    WindowServerUi ui;
    // The object is created without its partners, so attach() has to come before openHistory() and
    // showMainWindow(), which work through the watcher and the home actions.
    ui.attach(&watcher, &home);
    QSignalSpy requests(&home, &HomeActions::historyRequested);
    int closed = 0;
    // The callback tells the caller that the history is closed. It has to run before openHistory()
    // returns, as closed is checked without turning the event loop.
    ui.openHistory([&closed] { ++closed; });
    QCOMPARE(requests.size(), 1);
    QCOMPARE(closed, 1);

    QQuickWindow window;
    watcher.setWindow(&window);
    // The flag is set by hand and the window has not been shown yet, so showMainWindow() has to do
    // both: show the window and clear the flag.
    sleep.set(true);
    ui.showMainWindow();
    QVERIFY(window.isVisible());
    QVERIFY(!sleep.state());
  }

  // Where the desktop has no tray the program goes on without one, and the
  // log says why; where it has one, the icon carries the one "Quit" item.
  void trayWithoutATrayIsLoggedNotFatal() {
    // Created before initTray() so that the message logged there is caught.
    LogCapture log;
    SleepNotifier sleep;
    WindowWatcher watcher(sleep);
    TrayHelper tray(watcher);
    // Asks Qt directly what this desktop offers, so the test holds on machines with and without a
    // tray and checks the branch that applies.
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    QCOMPARE(tray.initTray(), available);
    if (!available) {
      QVERIFY(log.take().contains("Failed to init tray"));
      QVERIFY(!tray.icon());
      return;
    }
    QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Tossly"));
    QCOMPARE(tray.quitAction()->text(), QStringLiteral("Quit"));
  }

private:
  // Shared base directory for the fake platforms; QTemporaryDir deletes it when the test object
  // goes.
  QTemporaryDir m_root;
};

// Creates the application object that windows and the event loop need before any test runs. The
// moc file is included after it because a Q_OBJECT class defined in a source file needs its
// generated code in the same unit.
QTEST_MAIN(TestAppModels)
#include "tst_app_models.moc"
