#include "provider/send_notifier.h"

#include "config/api_route.h"
#include "model/info_dto.h"
#include "model/send_request_dto.h"
#include "net/client_error.h"
#include "net/http_client.h"
#include "net/http_client_log.h"
#include "provider/device_identity.h"
#include "provider/device_info_notifier.h"
#include "provider/progress_notifier.h"
#include "provider/ssdp_notifier.h"
#include "utils/disk_full_error.h"
#include "utils/file_path_ext.h"
#include "utils/logger.h"

#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_set>

namespace {

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

qint64 now() { return QDateTime::currentMSecsSinceEpoch(); }

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// The answer for the log, with the upload tokens shortened: they are secrets.
// One pass over the answer's members, a hash lookup each: the answer comes
// from the peer, and so does its size.
QString answerForLog(const ClientResponse &response, const IdMap<SendingFile> &files) {
  if (!response.json)
    return QString::fromUtf8(response.body);
  const ordered_json &answer = *response.json;
  if (!answer.is_object())
    return fromStd(answer.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  std::unordered_set<std::string> ids;
  for (const auto &entry : files)
    ids.insert(toStd(entry.first));
  ordered_json shown = ordered_json::object();
  auto &members = static_cast<ordered_json::object_t::Container &>(*shown.get_ptr<ordered_json::object_t *>());
  members.reserve(answer.size());
  for (const auto &[key, value] : answer.get_ref<const ordered_json::object_t &>()) {
    if (value.is_string() && ids.count(key) > 0)
      members.emplace_back(key, toStd(http_client_log::shortenSecret(fromStd(value.get_ref<const std::string &>()))));
    else
      members.emplace_back(key, value);
  }
  return fromStd(shown.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

// Why an upload failed, for the log and the user. A receiver whose disk is
// full says so in its answer; that reason is passed on, and nothing else a
// peer writes.
QString uploadFailure(const ClientError &error) {
  const std::optional<ClientResponse> &response = error.response();
  if (response && response->body == kNoSpaceLeftMessage)
    return error.toString() + QStringLiteral(": ") + QLatin1String(kNoSpaceLeftMessage);
  return error.toString();
}

// Text items travel whole in the offer; a link is offered as a plain text.
FileDto offerOf(const QString &id, const CrossFile &item) {
  const bool textItem = item.fileType == FileType::textPreview || item.fileType == FileType::textLink;
  FileDto dto;
  dto.id = id;
  dto.fileName = item.name;
  dto.size = item.size;
  dto.fileType = item.fileType == FileType::textLink ? FileType::textPreview : item.fileType;
  if (textItem && item.bytes)
    dto.preview = QString::fromUtf8(*item.bytes);
  return dto;
}

// The item under its own name, without the folders it was offered in.
FileDto flat(FileDto dto) {
  dto.fileName = FilePathStringExt::fileName(dto.fileName);
  return dto;
}

} // namespace

SendNotifier::SendNotifier(DeviceInfoNotifier &deviceInfo, SSDPNotifier &ssdp, HttpClient &transferClient,
                           HttpClient &probeClient, ProgressNotifier &progress, QObject *parent)
    : QObject(parent), m_deviceInfo(deviceInfo), m_ssdp(ssdp), m_transferClient(transferClient),
      m_probeClient(probeClient), m_progress(progress) {}

SendNotifier::~SendNotifier() = default;

void SendNotifier::publish(std::optional<SendState> state) {
  m_state = std::move(state);
  Q_EMIT changed();
}

QCoro::Task<> SendNotifier::startSession(QList<CrossFile> items, Device target, std::function<void()> onSendFinished) {
  if (items.isEmpty())
    co_return;

  // The registry may know the peer better by now (a confirmed address).
  for (const Device &device : m_ssdp.state()) {
    if (device.token == target.token)
      target = device;
  }
  // Once a peer has proved its token, only the server that proved it is sent
  // anything: another host at one of its addresses cannot take the files.
  QByteArray certificate = m_ssdp.identity().pinFor(target.token);

  IdMap<SendingFile> files;
  QStringList ids;
  for (const CrossFile &item : std::as_const(items)) {
    const QString id = newUuid();
    ids.append(id);
    files.append({id, SendingFile{offerOf(id, item), FileStatus::queue, std::nullopt, item.path, item.bytes}});
  }

  const SendState initial{.status = SessionStatus::waiting,
                          .target = target,
                          .files = files,
                          .cancelToken = std::make_shared<CancelToken>()};

  const Device local = m_deviceInfo.state();
  SendRequestDto request;
  request.info = InfoDto{local.name, local.token, local.deviceType};
  for (const auto &[id, file] : std::as_const(files))
    request.files.append({id, file.file});
  request.requestId = newUuid();

  const bool busy = m_state && (m_state->status == SessionStatus::sending || m_state->status == SessionStatus::waiting);
  if (!busy)
    publish(initial);
  logger.info(QStringLiteral("send: request [") + ids.join(QStringLiteral(", ")) + QStringLiteral("] 是否正在发送:") +
              boolText(busy));

  QPointer<SendNotifier> self(this);
  // Item ids are new for every session: the state is this session's while it holds them.
  const auto ownsState = [this, firstId = ids.first()] {
    return m_state && !m_state->files.isEmpty() && m_state->files.first().first == firstId;
  };
  try {
    QString address;
    // The info answer of the chosen address, when it was asked for one.
    std::optional<ClientResponse> info;
    bool answered = false;
    if (target.realIp && !target.realIp->isEmpty()) {
      address = *target.realIp;
      logger.info(QStringLiteral("send sendRequest: real IP-->") + address);
    } else {
      for (const QString &candidate : std::as_const(target.ip)) {
        const QString url = ::target(ApiRoute::info, candidate, target.port,
                                     QList<QPair<QString, QString>>{{QStringLiteral("deviceToken"), local.token}});
        HttpRequestOptions probe;
        probe.expectedCertificateSha256 = certificate;
        try {
          const ClientResponse response = co_await m_probeClient.get(url, std::move(probe));
          if (!self)
            co_return;
          if (response.status == 200) {
            logger.info(QStringLiteral("send sendRequest: info success IP：") + candidate + QStringLiteral(" info:") +
                        QString::fromUtf8(response.body));
            m_ssdp.updateDeviceRealIp(target, candidate);
            address = candidate;
            // The rest of the session goes to the server that answered here.
            certificate = response.certificateSha256;
            answered = true;
            info = response;
            break;
          }
        } catch (const ClientError &error) {
          if (!self)
            co_return;
          logger.info(QStringLiteral("send sendRequest: info --> ") + error.toString());
        }
      }
      if (!answered) {
        if (!target.ip.isEmpty()) {
          logger.info(QStringLiteral("send sendRequest: 未找到可用的ip 尝试用第一个ip"));
          address = target.ip.first();
        } else {
          logger.info(QStringLiteral("send sendRequest: 未找到可用的ip"));
        }
      }
    }

    // Folders go only to a receiver that says it takes them; any other gets
    // each file under its own name.
    const bool hasFolders = std::any_of(files.cbegin(), files.cend(), [](const auto &entry) {
      return FilePathStringExt::isRelativePath(entry.second.file.fileName);
    });
    if (hasFolders) {
      if (!info) {
        const QString url = ::target(ApiRoute::info, address, target.port,
                                     QList<QPair<QString, QString>>{{QStringLiteral("deviceToken"), local.token}});
        HttpRequestOptions probe;
        probe.expectedCertificateSha256 = certificate;
        try {
          info = co_await m_probeClient.get(url, std::move(probe));
        } catch (const ClientError &error) {
          logger.info(QStringLiteral("send sendRequest: info --> ") + error.toString());
        }
        if (!self)
          co_return;
      }
      const bool accepts = info && info->status == 200 && info->json && acceptsRelativePaths(*info->json);
      if (!accepts) {
        logger.info(QStringLiteral("send sendRequest: the receiver takes no folders, files go without them"));
        for (auto &[id, file] : files)
          file.file = flat(file.file);
        for (auto &[id, dto] : request.files)
          dto = flat(dto);
        Q_EMIT foldersFlattened();
      }
    }
    const SendState withAddress = initial.copyWith({.realIp = address, .files = files});

    HttpRequestOptions options;
    options.json = request.toJson();
    options.cancelToken = initial.cancelToken;
    options.expectedCertificateSha256 = certificate;
    // The receiver may hold this answer while a session of its own is transferring.
    const ClientResponse response =
        co_await m_transferClient.post(::target(ApiRoute::sendRequest, address, target.port), std::move(options));
    if (!self)
      co_return;

    // A session started while another ran shows only once its receiver has answered.
    if (busy)
      publish(withAddress);
    logger.info(QStringLiteral("send: response: ") + answerForLog(response, files));

    if (!response.json || !response.json->is_object())
      throw JsonFormatError("the answer to the send request is not a JSON object");
    const ordered_json &answer = *response.json;

    if (answer.empty()) {
      publish(std::nullopt);
      co_return;
    }
    if (const auto status = answer.find("status"); status != answer.end() && *status == "declined") {
      publish((m_state ? *m_state : withAddress).copyWith({.status = SessionStatus::declined}));
      logger.info(QStringLiteral("send sendRequest:declined"));
      co_return;
    }

    IdMap<SendingFile> accepted;
    for (const auto &[id, file] : std::as_const(files)) {
      const auto token = answer.find(toStd(id));
      if (token == answer.end()) {
        accepted.append({id, file.copyWith({.status = FileStatus::skipped})});
        continue;
      }
      if (!token->is_string())
        throw JsonFormatError("the upload token of an item is not a text");
      accepted.append({id, file.copyWith({.token = fromStd(token->get<std::string>())})});
    }

    m_progress.reset();
    m_certificate = certificate;
    publish(withAddress.copyWith({.status = SessionStatus::sending, .files = accepted}));
    co_await _send(m_transferClient, address, target, accepted, request.requestId, std::move(onSendFinished));
  } catch (const ClientError &error) {
    if (!self)
      co_return;
    logger.error(QStringLiteral("send startSession error: ") + error.toString());
    if (m_state)
      publish(m_state->copyWith({.status = SessionStatus::finishedWithErrors}));
    Q_EMIT sessionFailed(error.toString());
  } catch (const std::exception &error) {
    // An answer that cannot be used (not a JSON object, a token that is no
    // text): the session is over, and its tile must not wait on "Sending..."
    // until the user cancels. The caller shows the error.
    if (!self)
      co_return;
    logger.error(QStringLiteral("send startSession error: ") + QString::fromLocal8Bit(error.what()));
    if (ownsState())
      publish(std::nullopt);
    throw;
  }
}

QCoro::Task<> SendNotifier::_send(HttpClient &client, QString address, Device target, IdMap<SendingFile> files,
                                  QString requestId, std::function<void()> onSendFinished) {
  if (!m_state)
    co_return;
  publish(m_state->copyWith({.startTime = now()}));

  m_progress.reset();
  QStringList ids;
  ids.reserve(files.size());
  for (const auto &entry : std::as_const(files))
    ids.append(entry.first);
  m_progress.setProgressAll(ids, 0);

  // A session started meanwhile may pin another server; this one keeps its own.
  const QByteArray certificate = m_certificate;
  QPointer<SendNotifier> self(this);
  bool hasError = false;
  for (const auto &[id, file] : std::as_const(files)) {
    if (!file.token)
      continue;

    logger.info(QStringLiteral("Sending ") + file.file.fileName);
    publish(m_state->withFileStatus(id, FileStatus::sending));
    const auto cancelToken = std::make_shared<CancelToken>();
    publish(m_state->copyWith({.cancelToken = cancelToken}));

    HttpRequestOptions options;
    options.headers = {{QByteArrayLiteral("Content-Length"), QByteArray::number(file.file.size)}};
    options.cancelToken = cancelToken;
    options.expectedCertificateSha256 = certificate;
    // clang 14 cannot capture a structured binding; copy it.
    options.onSendProgress = [this, self, itemId = id](qint64 sent, qint64 total) {
      if (self && total > 0)
        m_progress.setProgress(itemId, double(sent) / double(total));
    };
    const QString url = ::target(ApiRoute::send, address, target.port,
                                 QList<QPair<QString, QString>>{{QStringLiteral("requestId"), requestId},
                                                                {QStringLiteral("fileId"), id},
                                                                {QStringLiteral("token"), *file.token}});

    QString failure;
    try {
      // Streamed from the file as it goes out: the file is never read whole.
      std::unique_ptr<QFile> stream;
      if (file.path) {
        stream = std::make_unique<QFile>(*file.path);
        if (!stream->open(QIODevice::ReadOnly))
          throw std::runtime_error(("cannot open " + *file.path + ": " + stream->errorString()).toStdString());
        // The receiver would wait for ever for bytes that were announced but never come.
        if (stream->size() != file.file.size)
          throw std::runtime_error(("the size of " + *file.path + " changed since it was offered").toStdString());
        options.stream = stream.get();
      } else {
        options.bytes = file.bytes.value_or(QByteArray());
      }
      co_await client.post(url, std::move(options));
    } catch (const ClientError &error) {
      failure = uploadFailure(error);
      if (self)
        logger.error(failure);
    } catch (const std::exception &error) {
      failure = QString::fromLocal8Bit(error.what());
      if (self)
        logger.error(QStringLiteral("send _send error ") + failure);
    }
    if (!self)
      co_return;

    if (!failure.isEmpty())
      hasError = true;
    if (m_state)
      publish(m_state->withFileStatus(id, failure.isEmpty() ? FileStatus::finished : FileStatus::failed));
    if (!failure.isEmpty())
      Q_EMIT fileFailed(id, failure);
    if (!self || !m_state)
      co_return;
  }

  if (m_state->status == SessionStatus::canceledBySender) {
    publish(m_state->copyWith({.endTime = now()}));
  } else {
    logger.info(QStringLiteral("Files sent finished hasError: ") + boolText(hasError));
    publish(m_state->copyWith(
        {.status = hasError ? SessionStatus::finishedWithErrors : SessionStatus::finished, .endTime = now()}));
    if (onSendFinished)
      onSendFinished();
    if (!self)
      co_return;
    if (hasError) {
      co_await _cancelAPi();
      if (!self)
        co_return;
    }
  }
  logger.info(QStringLiteral("Files sent successfully. ") +
              (m_state ? sessionStatusName(m_state->status) : QStringLiteral("null")));
}

QCoro::Task<> SendNotifier::_cancelAPi() {
  if (!m_state || m_state->realIp.isEmpty())
    co_return;
  const QString url = ::target(ApiRoute::cancel, m_state->realIp, m_state->target.port);
  QPointer<SendNotifier> self(this);
  HttpRequestOptions options;
  options.expectedCertificateSha256 = m_certificate;
  try {
    co_await m_transferClient.post(url, std::move(options));
    if (self && m_state)
      logger.info(QStringLiteral("send _cancelAPi: ") + m_state->toString());
  } catch (...) {
    // The receiver may be gone; there is nothing left to tell it.
  }
}

QCoro::Task<> SendNotifier::cancelSend() {
  if (!m_state || m_state->realIp.isEmpty())
    co_return;
  if (m_state->cancelToken)
    m_state->cancelToken->cancel();
  publish(m_state->copyWith({.status = SessionStatus::canceledBySender}));
  co_await _cancelAPi();
}

void SendNotifier::resetState() {
  logger.info(QStringLiteral(">>>>>> reset"));
  // A turn later, so the tile's animation callback has returned first.
  QTimer::singleShot(0, this, [this] {
    if (m_state && m_state->status == SessionStatus::finished)
      publish(std::nullopt);
  });
}
