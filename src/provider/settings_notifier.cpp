/*
 * Keeps the settings in memory and emits the whole state only when a setter really changes it; the
 * destination folder lookup stands apart and reads only the platform.
 */
#include "provider/settings_notifier.h"

#include "platform/platform.h"

#include <QDir>

#include <stdexcept>

SettingsNotifier::SettingsNotifier(QObject *parent) : QObject(parent) {}

void SettingsNotifier::setDestination(const std::optional<QString> &destination) {
  Settings next = m_state;
  next.destination = destination;
  if (next == m_state)
    return;
  m_state = next;
  Q_EMIT changed(m_state);
}

void SettingsNotifier::setReceivePolicy(ReceivePolicy policy) {
  if (m_state.receivePolicy == policy)
    return;
  m_state.receivePolicy = policy;
  Q_EMIT changed(m_state);
}

// As a coroutine it hands its exception to whoever awaits the task, not to the bare call.
QCoro::Task<QString> getDestinationDir(const Platform &platform) {
  const std::optional<QString> downloads = platform.downloadsDir();
  if (!downloads)
    throw std::runtime_error("the platform reports no Downloads folder");
  QString folder = *downloads;
  // For example, C:\Users\me\Downloads becomes C:/Users/me/Downloads.
  folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
  // A fresh account may have no Downloads folder yet; received files need one.
  if (QDir::isAbsolutePath(folder))
    QDir().mkpath(folder);
  co_return folder;
}
