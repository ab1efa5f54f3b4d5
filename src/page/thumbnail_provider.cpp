#include "page/thumbnail_provider.h"

#include <QFileInfo>
#include <QImageReader>
#include <QMutex>
#include <QMutexLocker>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

class ThumbnailResponse;

// What a request shares with its job: whether the view dropped it, and the
// response to hand the picture to while it still exists.
struct Pending {
  std::atomic_bool cancelled = false;
  QMutex mutex;
  ThumbnailResponse *response = nullptr;
};

// One request: finished exactly once, on the thread that asked, with the
// picture, an error, or cancelled when the view dropped it.
class ThumbnailResponse final : public QQuickImageResponse {
public:
  ThumbnailResponse() : m_pending(std::make_shared<Pending>()) { m_pending->response = this; }
  ~ThumbnailResponse() override {
    const QMutexLocker lock(&m_pending->mutex);
    m_pending->response = nullptr;
  }

  QQuickTextureFactory *textureFactory() const override {
    return QQuickTextureFactory::textureFactoryForImage(m_image);
  }
  QString errorString() const override { return m_error; }
  // The view lets go of the response once it has finished.
  void cancel() override {
    m_pending->cancelled = true;
    finish({}, QStringLiteral("cancelled"));
  }

  const std::shared_ptr<Pending> &pending() const { return m_pending; }

  void finish(const QImage &image, const QString &error) {
    if (m_done)
      return;
    m_done = true;
    m_image = image;
    m_error = error;
    Q_EMIT finished();
  }

  // Finishes on this response's thread, on its next turn (also from there).
  static void finishLater(const std::shared_ptr<Pending> &pending, const QImage &image, const QString &error) {
    const QMutexLocker lock(&pending->mutex);
    if (ThumbnailResponse *response = pending->response)
      QMetaObject::invokeMethod(
          response, [response, image, error] { response->finish(image, error); }, Qt::QueuedConnection);
  }

private:
  std::shared_ptr<Pending> m_pending;
  QImage m_image;
  QString m_error;
  bool m_done = false;
};

// The square with its corners cut round: transparent outside, premultiplied.
QImage withRoundCorners(const QImage &square, int radius) {
  QImage cut(square.size(), QImage::Format_ARGB32_Premultiplied);
  cut.fill(Qt::transparent);
  QPainter painter(&cut);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QBrush(square));
  painter.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(square.size())), radius, radius);
  painter.end();
  return cut;
}

} // namespace

ThumbnailProvider::ThumbnailProvider()
    : ThumbnailProvider(std::make_shared<ThumbnailCache>(), &ThumbnailProvider::thumbnail, {}) {
  m_pool.setMaxThreadCount(kWorkers);
  m_run = [this](std::function<void()> job) { m_pool.start(std::move(job)); };
}

ThumbnailProvider::ThumbnailProvider(std::shared_ptr<ThumbnailCache> cache, Decoder decode, Runner run)
    : m_cache(std::move(cache)), m_decode(std::move(decode)), m_run(std::move(run)) {}

ThumbnailProvider::~ThumbnailProvider() {
  // Pending decodes are dropped; the running ones end before the pool goes.
  m_pool.clear();
  m_pool.waitForDone();
}

QString ThumbnailProvider::pathOf(const QString &id) {
  return QUrl::fromPercentEncoding(id.section(QLatin1Char('?'), 0, 0).toUtf8());
}

int ThumbnailProvider::radiusOf(const QString &id) {
  const QUrlQuery query(id.section(QLatin1Char('?'), 1));
  return std::clamp(query.queryItemValue(QStringLiteral("radius")).toInt(), 0, kMaxSide / 2);
}

QQuickImageResponse *ThumbnailProvider::requestImageResponse(const QString &id, const QSize &requestedSize) {
  const int asked = std::max(requestedSize.width(), requestedSize.height());
  const ThumbnailCache::Key key{pathOf(id), std::min(asked > 0 ? asked : kDefaultSide, kMaxSide), radiusOf(id)};
  auto *response = new ThumbnailResponse;
  // A cached picture: no disk, no worker.
  if (const std::optional<QImage> cached = m_cache->find(key)) {
    ThumbnailResponse::finishLater(response->pending(), *cached, {});
    return response;
  }
  m_run([pending = response->pending(), key, cache = m_cache, decode = m_decode] {
    // Dropped while waiting for a worker (scrolled away): not decoded.
    if (pending->cancelled)
      return;
    // Another row of the same file may have decoded it meanwhile.
    if (const std::optional<QImage> cached = cache->find(key)) {
      ThumbnailResponse::finishLater(pending, *cached, {});
      return;
    }
    // Taken before reading, so a change during the decoding is seen next time.
    const std::optional<ThumbnailCache::Stamp> stamp = ThumbnailCache::stampOf(key.path);
    QString error;
    const QImage image = decode(key.path, key.side, key.radius, &error);
    if (!image.isNull() && stamp)
      cache->insert(key, *stamp, image);
    ThumbnailResponse::finishLater(pending, image, error);
  });
  return response;
}

void ThumbnailProvider::dropChanged() {
  m_run([cache = m_cache] { cache->dropChanged(&ThumbnailCache::stampOf); });
}

QImage ThumbnailProvider::thumbnail(const QString &path, int side, int radius, QString *error) {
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
  const QImage square = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
  return radius > 0 ? withRoundCorners(square, radius) : square;
}
