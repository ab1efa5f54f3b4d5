#pragma once

#include "page/thumbnail_cache.h"

#include <QImage>
#include <QQuickAsyncImageProvider>
#include <QSize>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>

// "image://thumbnail/<percent-encoded absolute path>[?radius=<px>]": a still
// square picture of an image file at the size drawn (the first frame, scaled
// to cover the square, its centre cut out), its corners cut round with
// `radius` pixels (transparent, premultiplied), so that the view draws it as
// a plain image. Decoded on worker threads into one cache with a fixed
// budget; a cached picture is answered without the disk or the workers, and
// a request the view dropped before its turn is never decoded. A missing,
// empty or undecodable file fails the image.
class ThumbnailProvider final : public QQuickAsyncImageProvider {
public:
  // The decoding of one picture (any thread): a null image and `error` set on failure.
  using Decoder = std::function<QImage(const QString &path, int side, int radius, QString *error)>;
  // Runs a job off the caller's thread.
  using Runner = std::function<void(std::function<void()>)>;

  static constexpr auto kName = "thumbnail";
  // The square's side when the image asks for no size.
  static constexpr int kDefaultSide = 96;
  // Decoding shares the machine with transfers: a couple of workers suffice.
  static constexpr int kWorkers = 2;
  // Beyond any square drawn: an id asking for more is cut down to this.
  static constexpr int kMaxSide = 1024;

  ThumbnailProvider();
  // Tests: their own cache, decoder and runner.
  ThumbnailProvider(std::shared_ptr<ThumbnailCache> cache, Decoder decode, Runner run);
  ~ThumbnailProvider() override;

  QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;

  // Forgets the pictures of files that changed or went since they were
  // decoded (looked at off the caller's thread).
  void dropChanged();

  const std::shared_ptr<ThumbnailCache> &cache() const { return m_cache; }

  // The decoding itself (any thread): a null image and `error` set on failure.
  static QImage thumbnail(const QString &path, int side, int radius, QString *error);
  // The file path an id names.
  static QString pathOf(const QString &id);
  // The corner radius an id asks for (0 without one).
  static int radiusOf(const QString &id);

private:
  std::shared_ptr<ThumbnailCache> m_cache;
  Decoder m_decode;
  Runner m_run;
  // Declared last: its jobs end before the members they use go.
  QThreadPool m_pool;
};
