#pragma once

#include <QImage>
#include <QQuickAsyncImageProvider>
#include <QSize>
#include <QString>
#include <QThreadPool>

// "image://thumbnail/<percent-encoded absolute path>": a still square
// picture of an image file, decoded on worker threads at the size drawn
// (the first frame, scaled to cover the square, its centre cut out). A
// missing, empty or undecodable file fails the image.
class ThumbnailProvider final : public QQuickAsyncImageProvider {
public:
  static constexpr auto kName = "thumbnail";
  // The square's side when the image asks for no size.
  static constexpr int kDefaultSide = 96;
  // Decoding shares the machine with transfers: a couple of workers suffice.
  static constexpr int kWorkers = 2;

  ThumbnailProvider();
  ~ThumbnailProvider() override;

  QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;

  // The decoding itself (any thread): a null image and `error` set on failure.
  static QImage thumbnail(const QString &path, int side, QString *error);
  // The file path an id names.
  static QString pathOf(const QString &id);

private:
  QThreadPool m_pool;
};
