#pragma once

#include "model/update_info.h"

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

class QNetworkAccessManager;

// Learns of newer published versions from the update manifest. Its state is
// the last manifest that announced one; the notice flag says whether the
// update notice shows. Unlike the peers' client, the manifest's server must
// prove itself against the system's trusted authorities.
class UpdateNotifier final : public QObject {
  Q_OBJECT

public:
  // A manifest is a few lines of text.
  static constexpr qint64 kMaxManifestBytes = 1024 * 1024;
  // The whole fetch, and the longest silence within it.
  static constexpr int kFetchTimeoutMs = 15'000;
  static constexpr int kStallTimeoutMs = 10'000;
  static constexpr int kMaxRedirects = 5;

  // base: the manifest's base address ("" when none is set); appVersion:
  // the program's own version, digits and dots.
  UpdateNotifier(QString base, QString appVersion, QObject *parent = nullptr);
  ~UpdateNotifier() override;

  // The manifest's address for this build: base + "/changelogs/<platform>.json";
  // "" when base is empty.
  static QString manifestUrl(const QString &base);
  // "linux", "windows" or "macos".
  static QString platformName();
  // Whether `version` is newer than `appVersion`, the dots removed and the
  // rest read as one decimal number each (so 1.1.10 is newer than 1.2.0);
  // none when either is not digits and dots.
  static std::optional<bool> isNeedUpdate(const QString &appVersion, const QString &version);

  const UpdateInfo &state() const { return m_state; }
  bool noticeVisible() const { return m_noticeVisible; }
  QString manifestUrl() const { return m_manifestUrl; }
  QString appVersion() const { return m_appVersion; }

  // One check. A newer version sets the state and shows the notice; nothing
  // newer emits latestVersion unless isHome. Every failure is silent and
  // leaves state and notice as they were.
  QCoro::Task<> checkUpdateInfo(bool isHome = false);
  void hideNotice();

  // Authorities trusted besides the system's, for this notifier only.
  void addTrustedAuthorities(const QList<QSslCertificate> &authorities);

Q_SIGNALS:
  void changed();
  // A check from the menu found nothing newer.
  void latestVersion();
  // Every check's end, whatever it found.
  void checkFinished();

private:
  QCoro::Task<> check(bool isHome);
  // The manifest's body, or none on any failure.
  QCoro::Task<std::optional<QByteArray>> fetchManifest();

  QString m_manifestUrl;
  QString m_appVersion;
  QList<QSslCertificate> m_extraAuthorities;
  QNetworkAccessManager *m_manager = nullptr;
  UpdateInfo m_state;
  bool m_noticeVisible = false;
};
