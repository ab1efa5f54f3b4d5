/*
 * Fetches a JSON manifest over HTTPS, compares the version it names with the program's own and
 * signals when that version is newer. checkUpdateInfo wraps check, which awaits fetchManifest,
 * parses the body and is the one place that writes m_state. These steps are coroutines, so the
 * notifier may be destroyed while they wait; a QPointer is tested before members are touched
 * again. Each fetch builds its TLS setup anew, so added authorities count from the next fetch on.
 */
#include "provider/update_notifier.h"

#include "utils/logger.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <exception>

namespace {

constexpr auto kManifestFolder = "/changelogs/";
constexpr int kHttpOk = 200;

// The number a version stands for: its digits with the dots left out.
std::optional<qint64> versionNumber(const QString &version) {
  QString digits;
  for (const QChar c : version) {
    if (c == QLatin1Char('.'))
      continue;
    if (c < QLatin1Char('0') || c > QLatin1Char('9'))
      return std::nullopt;
    digits += c;
  }
  // "1.2.3" gives 123. An empty string or dots alone leave no digits, and too many digits overflow
  // qint64; both make the conversion fail and yield none.
  bool ok = false;
  const qint64 number = digits.toLongLong(&ok);
  if (!ok)
    return std::nullopt;
  return number;
}

} // namespace

UpdateNotifier::UpdateNotifier(QString base, QString appVersion, QObject *parent)
    : QObject(parent), m_manifestUrl(manifestUrl(base)), m_appVersion(std::move(appVersion)) {}

UpdateNotifier::~UpdateNotifier() = default;

QString UpdateNotifier::manifestUrl(const QString &base) {
  if (base.isEmpty())
    return {};
  QString trimmed = base;
  // A base ending in "//" gives the same address as one without slashes, so the folder's own
  // leading slash is never doubled.
  while (trimmed.endsWith(QLatin1Char('/')))
    trimmed.chop(1);
  return trimmed + QLatin1String(kManifestFolder) + platformName() + QStringLiteral(".json");
}

QString UpdateNotifier::platformName() {
#if defined(Q_OS_WIN)
  return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("macos");
#else
  return QStringLiteral("linux");
#endif
}

std::optional<bool> UpdateNotifier::isNeedUpdate(const QString &appVersion, const QString &version) {
  const std::optional<qint64> own = versionNumber(appVersion);
  const std::optional<qint64> offered = versionNumber(version);
  // None is kept apart from false, so check ends quietly on an unreadable version instead of
  // reporting that the program is up to date.
  if (!own || !offered)
    return std::nullopt;
  return *own < *offered;
}

void UpdateNotifier::hideNotice() {
  if (!m_noticeVisible)
    return;
  m_noticeVisible = false;
  Q_EMIT changed();
}

void UpdateNotifier::addTrustedAuthorities(const QList<QSslCertificate> &authorities) {
  m_extraAuthorities += authorities;
}

QCoro::Task<> UpdateNotifier::checkUpdateInfo(bool isHome) {
  QPointer<UpdateNotifier> self(this);
  co_await check(isHome);
  if (self)
    Q_EMIT checkFinished();
}

QCoro::Task<> UpdateNotifier::check(bool isHome) {
  if (m_manifestUrl.isEmpty()) {
    logger.info(QStringLiteral("Update check skipped: no manifest address is set"));
    co_return;
  }
  QPointer<UpdateNotifier> self(this);
  // Whatever goes wrong ends the check without a word.
  std::optional<QByteArray> body;
  try {
    body = co_await fetchManifest();
  } catch (const std::exception &) {
    co_return;
  }
  if (!self || !body)
    co_return;
  UpdateInfo info;
  try {
    info = UpdateInfo::fromJson(*body);
  } catch (const std::exception &) {
    co_return;
  }
  // A manifest without a version is compared as the program's own version, so it counts as nothing
  // newer.
  const std::optional<bool> newer = isNeedUpdate(m_appVersion, info.version.value_or(m_appVersion));
  if (!newer)
    co_return;
  if (*newer) {
    // State and flag are set before the signal, so a slot that reads them sees the new values.
    m_state = std::move(info);
    m_noticeVisible = true;
    Q_EMIT changed();
  } else if (!isHome) {
    Q_EMIT latestVersion();
  }
}

QCoro::Task<std::optional<QByteArray>> UpdateNotifier::fetchManifest() {
  const QUrl url(m_manifestUrl);
  // Only a server that proves who it is may announce a download.
  if (url.scheme() != QStringLiteral("https") || url.host().isEmpty())
    co_return std::nullopt;
  if (!m_manager)
    m_manager = new QNetworkAccessManager(this);

  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  // Setting any list ends the on-demand loading of the system's roots: name
  // them too (read once; only tests add authorities).
  if (!m_extraAuthorities.isEmpty()) {
    static const QList<QSslCertificate> systemRoots = QSslConfiguration::systemCaCertificates();
    tls.setCaCertificates(systemRoots + m_extraAuthorities);
  }
  QNetworkRequest request(url);
  request.setSslConfiguration(tls);
  // Since the first address is HTTPS, a redirect to plain HTTP is refused and ends as a reply
  // error.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setMaximumRedirectsAllowed(kMaxRedirects);
  request.setTransferTimeout(kStallTimeoutMs);
  // Unpacked bodies could outgrow the bound unseen: ask for the plain text.
  request.setRawHeader("Accept-Encoding", "identity");

  // Checks are rare: each starts on a fresh connection, so nothing a failed
  // one left behind decides the next.
  m_manager->clearConnectionCache();
  const QPointer<QNetworkReply> reply = m_manager->get(request);
  // The total is -1 while the length is unknown, so the bytes received are tested too. An abort
  // sets the reply's error, which the check after the wait turns into none.
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
    if (received > kMaxManifestBytes || total > kMaxManifestBytes)
      reply->abort();
  });
  QTimer::singleShot(kFetchTimeoutMs, reply, [reply] { reply->abort(); });
  co_await qCoro(reply.data()).waitForFinished();
  // Gone with the notifier.
  if (!reply)
    co_return std::nullopt;
  reply->deleteLater();

  if (reply->error() != QNetworkReply::NoError)
    co_return std::nullopt;
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != kHttpOk)
    co_return std::nullopt;
  // Nothing has read from the reply yet, so this counts the whole body and catches an excess that
  // no progress signal reported.
  if (reply->bytesAvailable() > kMaxManifestBytes)
    co_return std::nullopt;
  co_return reply->readAll();
}
