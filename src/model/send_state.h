#pragma once

#include "model/device.h"
#include "model/file_dto.h"
#include "model/id_map.h"
#include "model/patch.h"
#include "net/cancel_token.h"
#include "net/http_client_log.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// One outgoing item of the send session.
struct SendingFile {
  // What is offered for this item.
  FileDto file;
  FileStatus status = FileStatus::queue;
  // The upload token the receiver issued; none until accepted.
  std::optional<QString> token;
  // The local file to upload.
  std::optional<QString> path;
  // The content itself when there is no file (a text, a pasted picture).
  std::optional<QByteArray> bytes;

  bool operator==(const SendingFile &) const = default;

  struct Changes {
    Patch<FileStatus> status;
    Patch<QString> token;
  };
  SendingFile copyWith(const Changes &changes) const {
    SendingFile copy = *this;
    copy.status = changes.status.apply(status);
    copy.token = changes.token.apply(token);
    return copy;
  }

  // Tokens are secrets: only their first characters are shown; bytes only by count.
  QString toString() const {
    return QStringLiteral("SendingFile(id: ") + file.id + QStringLiteral(", fileName: ") + file.fileName +
           QStringLiteral(", size: ") + QString::number(file.size) + QStringLiteral(", fileType: ") +
           fileTypeName(file.fileType) + QStringLiteral(", status: ") + fileStatusName(status) +
           QStringLiteral(", token: ") + (token ? http_client_log::shortenSecret(*token) : QStringLiteral("null")) +
           QStringLiteral(", path: ") + path.value_or(QStringLiteral("null")) + QStringLiteral(", bytes: ") +
           (bytes ? QString::number(bytes->size()) : QStringLiteral("null")) + QLatin1Char(')');
  }
};

// The one send session of the process.
struct SendState {
  SessionStatus status = SessionStatus::waiting;
  // The receiving peer, as the registry knew it at the start.
  Device target;
  // The address every call of this session uses; "" until chosen.
  QString realIp;
  // Keyed by item id, in the order the items were given.
  IdMap<SendingFile> files;
  // Milliseconds since the epoch when the uploads began.
  std::optional<qint64> startTime;
  // Milliseconds since the epoch when the session ended.
  std::optional<qint64> endTime;
  // Aborts the call in progress: the send request, later the running upload.
  std::shared_ptr<CancelToken> cancelToken;

  bool operator==(const SendState &) const = default;

  struct Changes {
    Patch<SessionStatus> status;
    Patch<Device> target;
    Patch<QString> realIp;
    Patch<IdMap<SendingFile>> files;
    Patch<qint64> startTime;
    Patch<qint64> endTime;
    Patch<std::shared_ptr<CancelToken>> cancelToken;
  };
  SendState copyWith(const Changes &changes) const {
    SendState copy;
    copy.status = changes.status.apply(status);
    copy.target = changes.target.apply(target);
    copy.realIp = changes.realIp.apply(realIp);
    copy.files = changes.files.apply(files);
    copy.startTime = changes.startTime.apply(startTime);
    copy.endTime = changes.endTime.apply(endTime);
    copy.cancelToken = changes.cancelToken.apply(cancelToken);
    return copy;
  }

  // That item with the new status; its token, path and bytes stay.
  SendState withFileStatus(const QString &id, FileStatus fileStatus) const {
    SendState copy = *this;
    for (auto &entry : copy.files) {
      if (entry.first == id)
        entry.second = entry.second.copyWith({.status = fileStatus});
    }
    return copy;
  }

  QString toString() const {
    QStringList items;
    for (const auto &[id, file] : files)
      items.append(id + QStringLiteral(": ") + file.toString());
    const auto orNull = [](const std::optional<qint64> &value) {
      return value ? QString::number(*value) : QStringLiteral("null");
    };
    return QStringLiteral("SendState(status: ") + sessionStatusName(status) + QStringLiteral(", target: ") +
           target.toString() + QStringLiteral(", realIp: ") + realIp + QStringLiteral(", files: {") +
           items.join(QStringLiteral(", ")) + QStringLiteral("}, startTime: ") + orNull(startTime) +
           QStringLiteral(", endTime: ") + orNull(endTime) + QLatin1Char(')');
  }
};
