/*
 * Keeps a tray icon in step with the desktop and tells the window watcher whether a close can go
 * to the tray. initTray() starts a periodic check, and recheck() compares its answer with the
 * watcher's flag, so work happens only on a change. The icon is created once and kept when the
 * tray disappears, then shown again when it returns. Clicks on the icon go to the watcher, which
 * owns the logic of hiding and showing.
 */
#include "view/watcher/tray_helper.h"

#include "utils/logger.h"
#include "view/watcher/window_watcher.h"

#include <QAction>
#include <QCoreApplication>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {

// A plain mark for a build whose resources have no tray artwork.
QIcon fallbackIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x9a, 0xd9, 0x1e));
  // Two pixels stay free on each side, so the smoothed edge is not cut off.
  painter.drawEllipse(2, 2, 60, 60);
  return QIcon(pixmap);
}

} // namespace

TrayHelper::TrayHelper(WindowWatcher &watcher, QObject *parent) : TrayHelper(watcher, TrayOptions{}, parent) {}

TrayHelper::TrayHelper(WindowWatcher &watcher, TrayOptions options, QObject *parent)
    : QObject(parent), m_watcher(watcher), m_available(std::move(options.available)) {
  if (!m_available)
    m_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  m_recheck.setInterval(options.recheckInterval);
  connect(&m_recheck, &QTimer::timeout, this, &TrayHelper::recheck);
}

// The menu is a widget without a parent and setContextMenu() takes no ownership, so it must be
// deleted here; the icon goes with its parent, this object.
TrayHelper::~TrayHelper() { delete m_menu; }

void TrayHelper::recheck() {
  const bool available = m_available();
  if (available == m_watcher.trayAvailable())
    return;
  if (!available) {
    logger.info(QStringLiteral("The tray is gone; closing the window now minimizes it"));
    m_watcher.setTrayAvailable(false);
  } else if (!m_icon) {
    logger.info(QStringLiteral("A tray appeared"));
    initTray();
  } else {
    logger.info(QStringLiteral("The tray is back"));
    m_icon->show();
    m_watcher.setTrayAvailable(true);
  }
}

bool TrayHelper::initTray() {
  // Started before the tray is looked for, so that a failed first try is repeated by recheck().
  m_recheck.start();
  if (m_icon)
    return true;
  if (!m_available()) {
    logger.warning(QStringLiteral("Failed to init tray"));
    m_watcher.setTrayAvailable(false);
    return false;
  }
  const QString iconPath = QString::fromLatin1(kIconPath);
  m_icon = new QSystemTrayIcon(QFile::exists(iconPath) ? QIcon(iconPath) : fallbackIcon(), this);
  m_icon->setToolTip(QStringLiteral("Tossly"));

  m_menu = new QMenu();
  m_quit = m_menu->addAction(QStringLiteral("Quit"));
  connect(m_quit, &QAction::triggered, this, [this] {
    // No confirmation, also in the middle of a transfer: the uploads under
    // way are abandoned, the history's writes finish.
    logger.info(QStringLiteral("Quit from the tray"));
    if (m_onQuit)
      m_onQuit();
    else
      QCoreApplication::exit(kQuitExitCode);
  });
  m_icon->setContextMenu(m_menu);

  connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Trigger is the plain click; other reasons, such as the one for the context menu, do not
    // bring the window back.
    if (reason == QSystemTrayIcon::Trigger)
      showFromTray();
  });
  m_icon->show();
  logger.info(QStringLiteral("Tray icon shown"));
  // Set after the icon is shown: from here on a close request hides the window, and the icon is
  // the way back.
  m_watcher.setTrayAvailable(true);
  return true;
}

void TrayHelper::hideToTray() { m_watcher.hideToTray(); }

void TrayHelper::showFromTray() { m_watcher.showFromTray(); }
