/*
 * Reads request headers by comparing names byte for byte, which works only because the stored
 * names are lower-cased.
 */
#include "net/http_request.h"

QByteArray HttpRequest::header(QByteArrayView lowerName) const {
  for (const auto &[name, value] : headers) {
    if (name == lowerName)
      return value;
  }
  return {};
}

bool HttpRequest::acceptsGzip() const {
  for (const auto &[name, value] : headers) {
    if (name != "accept-encoding")
      continue;
    for (const QByteArray &item : value.split(',')) {
      const QList<QByteArray> parts = item.split(';');
      if (parts.first().trimmed().toLower() != "gzip")
        continue;
      bool refused = false;
      for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts.at(i).trimmed().toLower();
        if (parameter.startsWith("q=")) {
          bool ok = false;
          const double weight = parameter.mid(2).toDouble(&ok);
          // A weight that is not a number refuses too: "gzip;q=0" and "gzip;q=x" are passed over,
          // "gzip;q=0.5" is accepted.
          refused = !ok || weight <= 0.0;
        }
      }
      if (!refused)
        return true;
    }
  }
  return false;
}
