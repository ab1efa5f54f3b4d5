#include "page/zephyn_app.h"

#include "config/app_addresses.h"
#include "config/app_global.h"
#include "config/version.h"
#include "l10n/font_choice.h"
#include "l10n/locale_choice.h"
#include "page/address_book.h"
#include "page/analytics_reporter.h"
#include "page/app_links.h"
#include "page/desktop_file_actions.h"
#include "page/device_list_model.h"
#include "page/history_list_model.h"
#include "page/home_actions.h"
#include "page/network_state.h"
#include "page/offer_prompt.h"
#include "page/paste_state.h"
#include "page/receive_setting_state.h"
#include "page/receive_state_model.h"
#include "page/send_state_model.h"
#include "page/sending_ui.h"
#include "page/text_fonts.h"
#include "page/thumbnail_provider.h"
#include "page/update_state.h"
#include "page/web_opener.h"
#include "platform/descriptor_limit.h"
#include "platform/desktop_platform.h"
#include "platform/memory_tuning.h"
#include "platform/signal_watcher.h"
#include "provider/app_context.h"
#include "provider/update_notifier.h"
#include "utils/logger.h"
#include "view/dialog/dialog_history_prompts.h"
#include "view/dialog/dialog_requests.h"
#include "view/dialog/toast_host.h"
#include "view/keyboard_focus.h"
#include "view/watcher/tray_helper.h"
#include "view/watcher/window_server_ui.h"
#include "view/watcher/window_watcher.h"

#include <QApplication>
#include <QCoroSignal>
#include <QFont>
#include <QFontDatabase>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr auto kNoDisplayMessage = "tossly: no display found; run `tossly serve` for an instance without a window\n";
// The root window's file in the module's resources (set by the build).
constexpr auto kMainQml = TOSSLY_MAIN_QML;
constexpr auto kModuleImportPath = "qrc:/qt/qml";

} // namespace

ZephynApp::ZephynApp(AppOptions options, QObject *parent) : QObject(parent), m_options(std::move(options)) {
  Platform *platform = m_options.platform;
  if (!platform) {
    m_ownPlatform = std::make_unique<DesktopPlatform>();
    platform = m_ownPlatform.get();
  }
  m_serverUi = std::make_unique<WindowServerUi>();
  m_dialogs = std::make_unique<DialogRequests>(nullptr);
  m_prompts = std::make_unique<DialogHistoryPrompts>(*m_dialogs);
  m_fileActions = std::make_unique<DesktopFileActions>();
  m_context = std::make_unique<AppContext>(*platform, m_serverUi.get(), m_prompts.get());
  m_windowWatcher = std::make_unique<WindowWatcher>(m_context->sleep());
  m_devices = std::make_unique<DeviceListModel>(m_context->ssdp());
  m_devices->setRemembered(&m_context->remembered());
  m_network = std::make_unique<NetworkState>(m_context->networkInfo());
  m_sending = std::make_unique<SendStateModel>(m_context->send(), m_context->ssdp(), m_context->progress());
  m_receiving = std::make_unique<ReceiveStateModel>(m_context->server(), m_context->progress());
  m_toasts = std::make_unique<ToastHost>(nullptr);
  m_home = std::make_unique<HomeActions>(nullptr);
  m_addressBook = std::make_unique<AddressBook>(m_context->remembered(), m_toasts.get());
  // The publisher's addresses: the build's, unless the environment says otherwise.
  const AppAddresses addresses = AppAddresses::fromEnvironment();
  const QString version = AppGlobal::versionOf(QStringLiteral(TOSSLY_PRODUCT_VERSION));
  m_webOpener = std::make_unique<WebOpener>();
  m_updateNotifier = std::make_unique<UpdateNotifier>(addresses.updateBase, version);
  m_updates = std::make_unique<UpdateState>(*m_updateNotifier, *m_webOpener, m_toasts.get(), addresses.downloadPage);
  m_links = std::make_unique<AppLinks>(addresses, version, *m_webOpener, *platform, m_toasts.get());
  m_sending->setToasts(m_toasts.get());
  m_serverUi->attach(m_windowWatcher.get(), m_home.get());
  m_history =
      std::make_unique<HistoryListModel>(m_context->editMode(), *m_fileActions, m_toasts.get(), m_dialogs.get());
  m_serverUi->attachHistory(m_history.get());
  connect(m_home.get(), &HomeActions::historyRequested, m_history.get(), &HistoryListModel::showRequested);
  m_sendingUi = std::make_unique<SendingUi>(*m_context, m_toasts.get());
  m_offers = std::make_unique<OfferPrompt>(m_context->server());
  m_receiveSetting = std::make_unique<ReceiveSettingState>(*m_context);
  connect(m_home.get(), &HomeActions::pasteRequested, &m_sendingUi->paste(), &PasteState::pasteHome);
  // Started from a menu, nobody reads the log: a server that cannot start is
  // shown. The window stays, finding peers and sending.
  connect(&m_context->server(), &ServerNotifier::startFailed, this, [this](const ServerStartFailure &failure) {
    const QString message = failure.portsTaken
                                ? qtTrId("server_ports_taken_arg").arg(failure.firstPort).arg(failure.lastPort)
                                : qtTrId("server_not_started");
    m_dialogs->showNotice(qtTrId("server_cannot_receive"), message);
  });

  // The QML singletons of this app; the engine asks for them when it loads.
  WindowWatcher::setInstance(m_windowWatcher.get());
  DeviceListModel::setInstance(m_devices.get());
  NetworkState::setInstance(m_network.get());
  SendStateModel::setInstance(m_sending.get());
  ReceiveStateModel::setInstance(m_receiving.get());
  ToastHost::setInstance(m_toasts.get());
  HomeActions::setInstance(m_home.get());
  AddressBook::setInstance(m_addressBook.get());
  HistoryListModel::setInstance(m_history.get());
  DialogRequests::setInstance(m_dialogs.get());
  UpdateState::setInstance(m_updates.get());
  AppLinks::setInstance(m_links.get());
  // Watches every key and press of the application: the focus ring shows
  // while the keyboard is in use.
  m_keyboardFocus = std::make_unique<KeyboardFocus>(nullptr);
  if (QCoreApplication *application = QCoreApplication::instance())
    m_keyboardFocus->installOn(application);
  KeyboardFocus::setInstance(m_keyboardFocus.get());
  OfferPrompt::setInstance(m_offers.get());
  ReceiveSettingState::setInstance(m_receiveSetting.get());
}

ZephynApp::~ZephynApp() {
  // The QML goes first: its bindings read the objects below.
  m_tray.reset();
  // The watcher lets go of the window first: the window's last events come
  // while it is half destroyed, no longer a QQuickWindow.
  m_windowWatcher->setWindow(nullptr);
  m_engine.reset();
}

QQuickWindow *ZephynApp::window() const { return m_window; }

void ZephynApp::quit(int exitCode) {
  if (m_quitting)
    return;
  m_quitting = true;
  m_context->shutdown([exitCode] { QCoreApplication::exit(exitCode); });
}

ServerUi &ZephynApp::serverUi() { return *m_serverUi; }

QCoro::Task<> ZephynApp::start() {
  QPointer<ZephynApp> self(this);
  co_await m_context->init();
  if (!self)
    co_return;
  logger.info(QStringLiteral("Starting the window program, version " TOSSLY_PRODUCT_VERSION));
  AnalyticsReporter().reportAppLaunch(m_context->global().appVersion());
  const QLocale locale = m_options.locale.value_or(QLocale::system());
  installTranslators(*QCoreApplication::instance(), locale);
  // The text styles' families follow the language of the texts.
  m_fonts = std::make_unique<TextFonts>(textFamilies(chooseLanguage(locale), QFontDatabase::families()));
  TextFonts::setInstance(m_fonts.get());

  m_sendingUi->start();
  loadWindow();
  QQuickWindow *window = m_window;
  m_sendingUi->attachWindow(window);
  if (m_options.tray) {
    m_tray = std::make_unique<TrayHelper>(*m_windowWatcher);
    m_tray->setOnQuit([this] { quit(TrayHelper::kQuitExitCode); });
    m_tray->initTray();
  }
  window->show();
  window->raise();
  window->requestActivate();
  logger.info(QStringLiteral("Window shown"));

  // Nothing is announced or served before the home screen has been drawn
  // once. The frame is reported from the render thread: the rest of the
  // start must go on on the event loop's.
  connect(
      window, &QQuickWindow::frameSwapped, this, [this] { Q_EMIT firstFrame(); },
      Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
  co_await qCoro(this, &ZephynApp::firstFrame);
  if (!self)
    co_return;
  // The stored history is read once the home screen is up (the record
  // store is open since init), before any transfer can add to it.
  m_history->attach(m_context->history());
  logger.info(QStringLiteral("First frame drawn; starting the presence monitor and the network watch"));
  co_await m_context->startNetwork();
  if (!self)
    co_return;
  logger.info(QStringLiteral("Network side started"));
  // Last: whether a newer version is published, silently.
  m_updates->checkAtStart();
  Q_EMIT networkStarted();
}

void ZephynApp::loadWindow() {
  // A transparent window background needs an alpha channel from the start.
  QQuickWindow::setDefaultAlphaBuffer(true);
  // Over a transparent window subpixel smoothing has nothing to blend with
  // and leaves coloured fringes on the glyphs: grey-scale only.
  QFont font = QGuiApplication::font();
  font.setStyleStrategy(QFont::NoSubpixelAntialias);
  QGuiApplication::setFont(font);
  m_engine = std::make_unique<QQmlApplicationEngine>();
  m_engine->addImportPath(QString::fromLatin1(kModuleImportPath));
  // The engine owns its image providers.
  auto *thumbnails = new ThumbnailProvider;
  m_engine->addImageProvider(QString::fromLatin1(ThumbnailProvider::kName), thumbnails);
  // Pictures kept from an earlier opening are checked against their files
  // each time the history opens (off the event loop), not at every row.
  connect(m_history.get(), &HistoryListModel::isOpenChanged, thumbnails, [this, thumbnails] {
    if (m_history->isOpen())
      thumbnails->dropChanged();
  });
  connect(m_engine.get(), &QQmlEngine::warnings, this, [](const QList<QQmlError> &warnings) {
    for (const QQmlError &warning : warnings)
      logger.warning(QStringLiteral("QML: ") + warning.toString());
  });
  m_engine->load(QUrl(QString::fromLatin1(kMainQml)));
  const QList<QObject *> roots = m_engine->rootObjects();
  auto *window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.first());
  if (!window) {
    logger.error(QStringLiteral("The window could not be loaded from ") + QString::fromLatin1(kMainQml));
    throw std::runtime_error("the window could not be loaded");
  }
  m_window = window;
  prepareWindow(*window);
  m_windowWatcher->setWindow(window);
}

void ZephynApp::prepareWindow(QQuickWindow &window) {
  // No system title bar: the frame draws its own strip and buttons. A plain
  // window (not a tool window) keeps its place in the taskbar.
  window.setFlags(Qt::Window | Qt::FramelessWindowHint);
  window.setWindowStates(Qt::WindowNoState);
  window.resize(kWindowWidth, kWindowHeight);
  if (QScreen *screen = window.screen()) {
    QRect frame(QPoint(0, 0), QSize(kWindowWidth, kWindowHeight));
    frame.moveCenter(screen->availableGeometry().center());
    window.setPosition(frame.topLeft());
  }
  window.setMinimumSize(QSize(kWindowWidth, kWindowHeight));
  window.setColor(Qt::transparent);
  window.setTitle(QStringLiteral("Tossly"));
}

namespace {

// Set while the application object is made: a platform plug-in that cannot
// reach a display ends the process through a fatal message, which becomes
// our one line instead of Qt's explanation and an abort.
QtMessageHandler previousHandler = nullptr;
QList<std::tuple<QtMsgType, QString, QString>> heldMessages;

void whileConnecting(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  if (type == QtFatalMsg) {
    std::fputs(kNoDisplayMessage, stderr);
    std::_Exit(1);
  }
  heldMessages.append({type, QString::fromLatin1(context.category ? context.category : "default"), message});
}

bool displayNamed() {
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  const bool needsDisplay = platform.isEmpty() || platform.startsWith("xcb") || platform.startsWith("wayland");
  return !needsDisplay || !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
#else
  return true;
#endif
}

QCoro::Task<> startOrExit(ZephynApp &zephyn) {
  try {
    co_await zephyn.start();
  } catch (const std::exception &e) {
    logger.error(QStringLiteral("Start failed: ") + QString::fromLocal8Bit(e.what()));
    std::fprintf(stderr, "tossly: %s\n", e.what());
    QCoreApplication::exit(1);
  }
}

} // namespace

int runZephynApp(int argc, char **argv, InstanceGuard guard) {
  if (!displayNamed()) {
    std::fputs(kNoDisplayMessage, stderr);
    return 1;
  }
  raiseDescriptorLimit();
  tuneMemoryForTransfers();

  previousHandler = qInstallMessageHandler(whileConnecting);
  QApplication app(argc, argv);
  qInstallMessageHandler(previousHandler);
  // Messages held while connecting only matter once it worked.
  for (const auto &[type, category, message] : std::as_const(heldMessages)) {
    const QByteArray categoryName = category.toUtf8();
    previousHandler(type, QMessageLogContext(nullptr, 0, nullptr, categoryName.constData()), message);
  }
  heldMessages.clear();

  // The same name as the command line's, so both share one history and one identity.
  QCoreApplication::setApplicationName(QStringLiteral("tossly"));
  QCoreApplication::setApplicationVersion(QStringLiteral(TOSSLY_PRODUCT_VERSION));
  // Closing the window hides it into the tray; the program ends from the tray.
  QApplication::setQuitOnLastWindowClosed(false);

  ZephynApp zephyn;
  // A termination from the session or a Ctrl+C ends it as cleanly as "Quit".
  SignalWatcher terminations;
  QObject::connect(&terminations, &SignalWatcher::interrupted, &zephyn, [&zephyn] { zephyn.quit(); });
  if (guard) {
    if (const std::optional<int> exitCode = guard(zephyn.serverUi()))
      return *exitCode;
  }

  // Started from inside the event loop, so that an exit always has a loop to end.
  std::optional<QCoro::Task<>> task;
  QTimer::singleShot(0, &app, [&] { task.emplace(startOrExit(zephyn)); });
  return app.exec();
}
