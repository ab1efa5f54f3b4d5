#include "page/thumbnail_provider.h"

#include <QFileInfo>
#include <QImageReader>
#include <QPointer>
#include <QRunnable>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

namespace {

// One request: finished once, from the event loop's thread, after the
// worker has handed over its picture. A response the view dropped is
// cancelled: a decode that has not begun is skipped.
class ThumbnailResponse final : public QQuickImageResponse {
  Q_OBJECT
public:
  ThumbnailResponse() : m_cancelled(std::make_shared<std::atomic_bool>(false)) {}

  QQuickTextureFactory *textureFactory() const override {
    return QQuickTextureFactory::textureFactoryForImage(m_image);
  }
  QString errorString() const override { return m_error; }
  void cancel() override { m_cancelled->store(true); }

  std::shared_ptr<std::atomic_bool> cancelled() const { return m_cancelled; }

  Q_INVOKABLE void deliver(const QImage &image, const QString &error) {
    m_image = image;
    m_error = error;
    Q_EMIT finished();
  }

private:
  std::shared_ptr<std::atomic_bool> m_cancelled;
  QImage m_image;
  QString m_error;
};

class ThumbnailJob final : public QRunnable {
public:
  ThumbnailJob(ThumbnailResponse *response, QString path, int side)
      : m_response(response), m_cancelled(response->cancelled()), m_path(std::move(path)), m_side(side) {}

  void run() override {
    QImage image;
    QString error;
    if (m_cancelled->load())
      error = QStringLiteral("cancelled");
    else
      image = ThumbnailProvider::thumbnail(m_path, m_side, &error);
    // Queued: the response lives on the event loop's thread and may be gone by then.
    QMetaObject::invokeMethod(m_response, "deliver", Qt::QueuedConnection, Q_ARG(QImage, image), Q_ARG(QString, error));
  }

private:
  QPointer<ThumbnailResponse> m_response;
  std::shared_ptr<std::atomic_bool> m_cancelled;
  QString m_path;
  int m_side;
};

} // namespace

ThumbnailProvider::ThumbnailProvider() { m_pool.setMaxThreadCount(kWorkers); }

ThumbnailProvider::~ThumbnailProvider() {
  // Pending decodes are dropped; the running ones end before the pool goes.
  m_pool.clear();
  m_pool.waitForDone();
}

QString ThumbnailProvider::pathOf(const QString &id) { return QUrl::fromPercentEncoding(id.toUtf8()); }

QQuickImageResponse *ThumbnailProvider::requestImageResponse(const QString &id, const QSize &requestedSize) {
  const int side = std::max(requestedSize.width(), requestedSize.height());
  auto *response = new ThumbnailResponse;
  m_pool.start(new ThumbnailJob(response, pathOf(id), side > 0 ? side : kDefaultSide));
  return response;
}

QImage ThumbnailProvider::thumbnail(const QString &path, int side, QString *error) {
  const QFileInfo info(path);
  if (!info.isFile() || info.size() == 0) {
    *error = QStringLiteral("no such image: ") + path;
    return {};
  }
  QImageReader reader(path);
  reader.setAutoTransform(true);
  // Scaled while decoding, so that no full-size picture is ever held: the
  // smaller side just covers the square.
  const QSize size = reader.size();
  if (size.isValid() && !size.isEmpty()) {
    const double scale = std::max(double(side) / size.width(), double(side) / size.height());
    reader.setScaledSize(QSize(std::max(side, int(std::ceil(size.width() * scale))),
                               std::max(side, int(std::ceil(size.height() * scale)))));
  }
  QImage image = reader.read();
  if (image.isNull()) {
    *error = reader.errorString();
    return {};
  }
  if (image.width() < side || image.height() < side || !size.isValid())
    image = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  return image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
}

#include "thumbnail_provider.moc"
