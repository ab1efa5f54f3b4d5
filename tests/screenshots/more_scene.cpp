// The scenes of the more menu's area for ui_screenshots: each opens its part
// the way a person would, over the home screen, and lets it settle.
#include "page/home_actions.h"
#include "page/zephyn_app.h"
#include "support/ui/ui_lab.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

namespace {

// Longer than any of these parts' fades.
constexpr int kSettleMs = 600;

void clickOn(QQuickWindow *window, QQuickItem *item) {
  const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
}

} // namespace

extern const QStringList kMoreScenes{QStringLiteral("more"), QStringLiteral("how-send"), QStringLiteral("tips"),
                                     QStringLiteral("update")};

bool prepareMoreScene(ZephynApp &app, const QString &scene, QString *why) {
  QQuickWindow *window = app.window();
  QQuickItem *content = window->contentItem();
  if (scene == QStringLiteral("more") || scene == QStringLiteral("how-send")) {
    app.home().openMore();
    QTest::qWait(kSettleMs);
    if (scene == QStringLiteral("how-send")) {
      // The entry's title in either language.
      QQuickItem *entry = nullptr;
      for (const QString &title : {QStringLiteral("How to send on desktop"), QStringLiteral("如何在电脑端发送")}) {
        if (!entry)
          entry = ui_lab::itemNamed(content, QAccessible::MenuItem, title);
      }
      if (!entry) {
        *why = QStringLiteral("no \"How to send on desktop\": ") + ui_lab::namedItems(content);
        return false;
      }
      clickOn(window, entry);
      QTest::qWait(kSettleMs);
    }
  } else if (scene == QStringLiteral("tips")) {
    app.home().showFindTips();
    QTest::qWait(kSettleMs);
  } else if (scene == QStringLiteral("update")) {
    *why = QStringLiteral("not yet");
    return false;
  }
  return true;
}
