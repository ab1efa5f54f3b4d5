/*
 * Answers the program's questions about folders, network and desktop from Qt's own classes,
 * NetworkManager over D-Bus and small helper programs. Connectivity takes two paths: Qt's network
 * backend is asked first, and a scan of the interfaces stands in when the backend is absent or
 * undecided. The constructor subscribes to the backend, and each reachability change runs the same
 * check again before listeners hear of it. Apart from the loading of that backend, nothing is
 * cached here, so answers follow the system's current state.
 */
#include "platform/desktop_platform.h"

#include "utils/logger.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QFileInfo>
#include <QNetworkInformation>
#include <QNetworkInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>

#include <stdexcept>

namespace {

// Qt's own type settles it when it says Wi-Fi. Otherwise, on Linux, the kernel's wireless entry
// decides: for wlan0 that is /sys/class/net/wlan0/wireless.
bool isWireless(const QNetworkInterface &iface) {
  if (iface.type() == QNetworkInterface::Wifi)
    return true;
#ifdef Q_OS_LINUX
  return QFileInfo::exists(QStringLiteral("/sys/class/net/%1/wireless").arg(iface.name()));
#else
  return false;
#endif
}

// Never yields none: an unknown medium becomes other, so the caller has to rule out a missing
// network first.
Connectivity fromTransport(QNetworkInformation::TransportMedium medium) {
  switch (medium) {
  case QNetworkInformation::TransportMedium::WiFi:
    return Connectivity::wifi;
  case QNetworkInformation::TransportMedium::Ethernet:
    return Connectivity::ethernet;
  case QNetworkInformation::TransportMedium::Cellular:
    return Connectivity::mobile;
  default:
    return Connectivity::other;
  }
}

// Without a connectivity backend (no NetworkManager, a bare namespace) the
// interfaces themselves tell whether there is a usable network.
Connectivity connectivityFromInterfaces() {
  Connectivity result = Connectivity::none;
  for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
    const auto flags = iface.flags();
    // Up alone is not enough: an enabled port without a cable is up but not running.
    if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning) ||
        flags.testFlag(QNetworkInterface::IsLoopBack))
      continue;
    bool hasIpv4 = false;
    for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
      const QHostAddress ip = entry.ip();
      // A link-local address is one the machine gave itself, so it does not count as a usable
      // network.
      if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLinkLocal())
        hasIpv4 = true;
    }
    if (!hasIpv4)
      continue;
    if (isWireless(iface))
      return Connectivity::wifi;
    // Only remembered, not returned, because a wireless interface may still follow: eth0 and then
    // wlan0, both usable, give wifi. Whatever is not wireless counts as ethernet, a virtual bridge
    // included.
    result = Connectivity::ethernet;
  }
  return result;
}

QNetworkInformation *networkInformation() {
  // The static makes this a single attempt per process. A failed load is remembered too, and
  // callers then get null each time and must cope with it.
  static const bool loaded =
      QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability |
                                                 QNetworkInformation::Feature::TransportMedium);
  return loaded ? QNetworkInformation::instance() : nullptr;
}

} // namespace

DesktopPlatform::DesktopPlatform(QObject *parent) : Platform(parent) { watchConnectivity(); }

QString DesktopPlatform::documentsDir() const {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString DesktopPlatform::temporaryDir() const { return QDir::tempPath(); }

QString DesktopPlatform::configDir() const {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/tossly");
}

// Qt reports an undeterminable folder as an empty string; callers get none instead, so they cannot
// mistake it for a path.
std::optional<QString> DesktopPlatform::downloadsDir() const {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (dir.isEmpty())
    return std::nullopt;
  return dir;
}

QString DesktopPlatform::computerName() const { return QSysInfo::machineHostName(); }

// Interfaces that are down or loopback stay in the list with their flags, leaving the choice to
// the caller. Only those without an IPv4 address are dropped; link-local addresses are kept,
// unlike in wifiIp().
QList<NetworkInterfaceInfo> DesktopPlatform::networkInterfaces() const {
  QList<NetworkInterfaceInfo> result;
  for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
    NetworkInterfaceInfo info;
    info.name = iface.name();
    info.isLoopback = iface.flags().testFlag(QNetworkInterface::IsLoopBack);
    info.isUp = iface.flags().testFlag(QNetworkInterface::IsUp);
    for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
      if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
        info.ipv4.append(entry.ip());
    }
    if (!info.ipv4.isEmpty())
      result.append(info);
  }
  return result;
}

// The first match in system order wins. A wireless interface that is up but has no suitable
// address does not end the search.
QCoro::Task<std::optional<QString>> DesktopPlatform::wifiIp() {
  for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
    if (!isWireless(iface) || !iface.flags().testFlag(QNetworkInterface::IsUp))
      continue;
    for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
      const QHostAddress ip = entry.ip();
      if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLinkLocal())
        co_return ip.toString();
    }
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> DesktopPlatform::wifiName() {
  // NetworkManager knows the SSID of the active access point of each Wi-Fi device.
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected())
    co_return std::nullopt;
  const QString service = QStringLiteral("org.freedesktop.NetworkManager");
  QDBusInterface manager(service, QStringLiteral("/org/freedesktop/NetworkManager"), service, bus);
  if (!manager.isValid())
    co_return std::nullopt;
  const QDBusReply<QList<QDBusObjectPath>> devices = manager.call(QStringLiteral("GetDevices"));
  if (!devices.isValid())
    co_return std::nullopt;
  for (const QDBusObjectPath &path : devices.value()) {
    QDBusInterface device(service, path.path(), service + QStringLiteral(".Device"), bus);
    constexpr uint kWifiDeviceType = 2;
    // A failed property read converts to 0, so such a device is skipped like one of another type.
    if (device.property("DeviceType").toUInt() != kWifiDeviceType)
      continue;
    QDBusInterface wireless(service, path.path(), service + QStringLiteral(".Device.Wireless"), bus);
    const auto ap = wireless.property("ActiveAccessPoint").value<QDBusObjectPath>();
    // NetworkManager gives "/" as the path when the device is not connected to an access point.
    if (ap.path().isEmpty() || ap.path() == QStringLiteral("/"))
      continue;
    QDBusInterface accessPoint(service, ap.path(), service + QStringLiteral(".AccessPoint"), bus);
    // An SSID is raw bytes, not text. It is read as UTF-8, and an empty one moves the search on to
    // the next device.
    const QByteArray ssid = accessPoint.property("Ssid").toByteArray();
    if (!ssid.isEmpty())
      co_return QString::fromUtf8(ssid);
  }
  co_return std::nullopt;
}

QCoro::Task<Connectivity> DesktopPlatform::checkConnectivity() {
  if (QNetworkInformation *info = networkInformation()) {
    if (info->reachability() == QNetworkInformation::Reachability::Disconnected)
      co_return Connectivity::none;
    // Any known state other than disconnected is reported by its medium, even if the internet is
    // out of reach: a site-only Ethernet link gives ethernet. An unknown state says nothing, so
    // the interfaces decide.
    if (info->reachability() != QNetworkInformation::Reachability::Unknown)
      co_return fromTransport(info->transportMedium());
  }
  co_return connectivityFromInterfaces();
}

void DesktopPlatform::watchConnectivity() {
  if (QNetworkInformation *info = networkInformation()) {
    // The check runs again instead of translating the signal's value, so listeners get the same
    // answer, fallback included, as a direct caller. Without a backend nothing is connected.
    connect(info, &QNetworkInformation::reachabilityChanged, this,
            [this] { checkConnectivity().then([this](Connectivity c) { Q_EMIT connectivityChanged(c); }); });
  }
}

QCoro::Task<QString> DesktopPlatform::machineId() {
  // The desktop offers no device-identifier service; the token falls back to a UUID.
  throw std::runtime_error("no device identifier service on this platform");
  // Never reached, but it makes this function a coroutine. Without it the exception would leave
  // the call itself instead of being kept in the task and thrown where the task is awaited.
  co_return QString();
}

// True means that the helper program was started, not that the file was opened: the helper runs
// detached and its result is not seen.
bool DesktopPlatform::openWithDefaultApp(const QString &path) {
  // Arguments go to the program directly: no command interpreter sees the path.
#if defined(Q_OS_WIN)
  return QProcess::startDetached(QStringLiteral("explorer.exe"), {QDir::toNativeSeparators(path)});
#elif defined(Q_OS_MACOS)
  return QProcess::startDetached(QStringLiteral("open"), {path});
#else
  return QProcess::startDetached(QStringLiteral("xdg-open"), {path});
#endif
}

bool DesktopPlatform::showInFolder(const QString &path) {
#if defined(Q_OS_WIN)
  // Explorer selects the file itself; the path travels within one argument.
  QProcess explorer;
  explorer.setProgram(QStringLiteral("explorer.exe"));
  // Explorer wants the quotes around the path only, as in /select,"C:\a b\c.txt". Qt's normal
  // quoting would enclose the whole argument, so the text is passed on verbatim.
  explorer.setNativeArguments(QStringLiteral("/select,\"%1\"").arg(QDir::toNativeSeparators(path)));
  return explorer.startDetached();
#elif defined(Q_OS_MACOS)
  return QProcess::startDetached(QStringLiteral("open"), {QStringLiteral("-R"), path});
#else
  // The desktop's file manager selects the file when it offers the
  // freedesktop interface; otherwise the folder opens.
  QDBusInterface manager(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                         QStringLiteral("org.freedesktop.FileManager1"), QDBusConnection::sessionBus());
  if (manager.isValid()) {
    // ShowItems takes URIs rather than plain paths, hence the conversion. An error reply falls
    // through to opening the folder.
    const QDBusMessage reply = manager.call(QStringLiteral("ShowItems"),
                                            QStringList{QUrl::fromLocalFile(path).toString()}, QString());
    if (reply.type() != QDBusMessage::ErrorMessage)
      return true;
  }
  // For /home/me/a.txt this opens /home/me.
  return openWithDefaultApp(QFileInfo(path).absolutePath());
#endif
}

void DesktopPlatform::reportLaunch() { logger.info(QStringLiteral("analytics: app launch")); }
