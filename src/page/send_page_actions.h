#pragma once

#include "model/cross_file.h"
#include "model/device.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <type_traits>

class PasteState;
class QJSEngine;
class QQmlEngine;
class SSDPNotifier;
class SendNotifier;
class ToastHost;

// The send page's device and what the page sends to it: a typed text and
// picked files. The device is taken when the page opens and kept while it
// is open, also when the registry loses it.
class SendPageActions final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(SendActions)
  QML_SINGLETON
  Q_PROPERTY(bool open READ isOpen NOTIFY changed)
  Q_PROPERTY(QString token READ token NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString deviceType READ deviceType NOTIFY changed)
public:
  // Starts a session; `onSendFinished` runs when its uploads have ended.
  using Starter =
      std::function<QCoro::Task<>(QList<CrossFile> items, Device target, std::function<void()> onSendFinished)>;
  // Returns the files a person picked, in order, instead of the system's dialog.
  using PickHook = std::function<QStringList()>;

  SendPageActions(SendNotifier &send, SSDPNotifier &registry, PasteState &paste, QObject *parent = nullptr);

  bool isOpen() const { return m_device.has_value(); }
  QString token() const { return m_device ? m_device->token : QString(); }
  QString name() const { return m_device ? m_device->name : QString(); }
  QString deviceType() const;

  // The page opens for the registry's device `token` (false: no such device).
  Q_INVOKABLE bool openFor(const QString &token);
  // The page has closed.
  Q_INVOKABLE void close();

  // Enter in the field. Returns the send's number (0: nothing sent); when it
  // finishes, sendFinished tells whether the field empties.
  Q_INVOKABLE int sendText(const QString &text);
  // The pick button: the system's file dialog (fileDialogRequested), or the hook.
  Q_INVOKABLE void pickFiles();
  // What the dialog gave, in its order; none: it was closed without a file.
  Q_INVOKABLE void sendPicked(const QList<QUrl> &urls);

  void setStarter(Starter starter) { m_starter = std::move(starter); }
  void setPickHook(PickHook hook) { m_pickHook = std::move(hook); }
  // Where failures to start a session are shown; none: only logged.
  void setToasts(ToastHost *toasts) { m_toasts = toasts; }

  // Picked paths as items, in order; what is no file is left out. Runs on
  // any thread: it touches nothing shared.
  static QList<CrossFile> convertPicked(const QStringList &paths);

  static void setInstance(SendPageActions *instance);
  static SendPageActions *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void changed();
  void fileDialogRequested();
  // Send `request` has ended its uploads; a plain text empties the field.
  void sendFinished(int request, bool clearField);

private:
  QCoro::Task<> send(QList<CrossFile> items, Device target, int request);
  QCoro::Task<> sendPaths(QStringList paths, Device target);

  SSDPNotifier &m_registry;
  PasteState &m_paste;
  Starter m_starter;
  PickHook m_pickHook;
  QPointer<ToastHost> m_toasts;
  std::optional<Device> m_device;
  int m_lastRequest = 0;
  static QPointer<SendPageActions> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<SendPageActions>);
