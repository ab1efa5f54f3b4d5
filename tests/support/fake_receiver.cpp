/*
 * Plays the receiving peer over a real HTTPS server, with each route reading its behaviour from
 * one shared script and recording what arrives in the same place. An accepted send-request issues
 * a token per item, and an upload must present that token to be read. A cancel releases stalled
 * uploads and makes later ones fail. Resetting replaces the script's contents in place and raises
 * its epoch, by which uploads still running notice that their records are gone.
 */
#include "support/fake_receiver.h"

#include "config/api_route.h"
#include "net/security_context.h"

#include <QCoroTimer>
#include <QCryptographicHash>
#include <QUuid>

#include <chrono>
#include <stdexcept>

namespace {

using Script = FakeReceiver::Script;
using namespace std::chrono_literals;

// Pause between checks while an upload is stalled; sleeping through the event loop lets the cancel
// request be handled meanwhile.
constexpr auto kStallStep = 10ms;

// Generated on first use and kept for the life of the process, so receivers without their own
// identity present the same certificate.
const SecurityContextResult &identity() {
  static const SecurityContextResult made = generateSecurityContext();
  return made;
}

// Free coroutines holding the script by value: the router and its lambdas
// may be gone before a handler finishes.
QCoro::Task<HttpResponse> info(std::shared_ptr<Script> script, HttpRequest request) {
  // Recorded before the delay, so a test can see the call while its answer is pending. Status and
  // info are read after the delay and reflect changes made in between.
  ++script->infoCalls;
  script->events.append(QStringLiteral("info"));
  script->infoDeviceTokens.append(request.query.queryItemValue(QStringLiteral("deviceToken")));
  if (script->infoDelayMs > 0)
    co_await QCoro::sleepFor(std::chrono::milliseconds(script->infoDelayMs));
  if (script->infoStatus != 200)
    co_return HttpResponse::text(script->infoStatus, "Bad Request");
  ordered_json answer = script->info.toJson();
  if (script->relativePaths)
    answer[kRelativePathsMember] = true;
  co_return HttpResponse::json(200, answer);
}

QCoro::Task<HttpResponse> sendRequest(std::shared_ptr<Script> script, BodyStream &body) {
  const QByteArray text = co_await body.readAll(1 << 20);
  script->events.append(QStringLiteral("send-request"));
  // The raw text is kept before parsing, so a body that fails to parse still shows up in
  // requestBodies but not in requests.
  script->requestBodies.append(text);
  const SendRequestDto request = SendRequestDto::fromJson(json_read::parse(text));
  script->requests.append(request);
  switch (script->answer) {
  case FakeReceiver::Answer::declined:
    co_return HttpResponse::json(200, ordered_json{{"status", "declined"}});
  case FakeReceiver::Answer::empty:
    co_return HttpResponse::json(200, ordered_json::object());
  case FakeReceiver::Answer::badRequest:
    co_return HttpResponse::text(400, "Bad Request");
  case FakeReceiver::Answer::notJson:
    co_return HttpResponse::text(200, "fine");
  case FakeReceiver::Answer::raw: {
    HttpResponse response = HttpResponse::empty(script->rawStatus);
    if (!script->rawContentType.isEmpty())
      response.addHeader("Content-Type", script->rawContentType);
    response.body = script->rawBody;
    co_return response;
  }
  case FakeReceiver::Answer::badToken: {
    // These numbers are not stored in script->tokens, so an upload that follows such an answer is
    // refused.
    ordered_json numbers = ordered_json::object();
    for (const auto &[key, file] : request.files)
      numbers[file.id.toStdString()] = 7;
    co_return HttpResponse::json(200, numbers);
  }
  case FakeReceiver::Answer::acceptAll:
    break;
  }
  ordered_json tokens = ordered_json::object();
  for (const auto &[key, file] : request.files) {
    // The name is stored before the skip check, so an upload of a skipped item can still be found
    // by name. With items a and b and b in skipNames, the answer holds a token for a only, and
    // sending b gets 400.
    script->names.insert(file.id, file.fileName);
    if (script->skipNames.contains(file.fileName))
      continue;
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    script->tokens.insert(file.id, token);
    tokens[file.id.toStdString()] = token.toStdString();
  }
  co_return HttpResponse::json(200, tokens);
}

QCoro::Task<HttpResponse> upload(std::shared_ptr<Script> script, HttpRequest request, BodyStream &body) {
  FakeReceiver::Upload record;
  record.requestId = request.query.queryItemValue(QStringLiteral("requestId"));
  record.fileId = request.query.queryItemValue(QStringLiteral("fileId"));
  record.token = request.query.queryItemValue(QStringLiteral("token"));
  for (const auto &[key, value] : request.query.queryItems())
    record.queryKeys.append(key);
  record.contentLength = request.header("content-length");
  const QString name = script->names.value(record.fileId);
  script->events.append(QStringLiteral("send ") + name);
  // An index, not a reference: other uploads may append to the list while this coroutine is
  // suspended, which can move its elements.
  const qsizetype index = script->uploads.size();
  script->uploads.append(record);

  // A cancelled session takes no more uploads, and a token admits one.
  const bool admitted =
      script->cancels == 0 && !record.token.isEmpty() && script->tokens.value(record.fileId) == record.token;
  // An unknown or already used file id looks up as an empty string, so the check for an empty
  // token keeps a missing token from matching it.
  if (!admitted) {
    script->uploads[index].status = 400;
    co_return HttpResponse::text(400, "Bad Request");
  }
  // Taken before the first suspension, so a second upload with the same token is refused even
  // while this one is running.
  script->tokens.remove(record.fileId);

  QCryptographicHash hash(QCryptographicHash::Sha256);
  const int epoch = script->epoch;
  try {
    while (const std::optional<QByteArray> chunk = co_await body.next()) {
      // A reset empties the uploads list, so the epoch must be compared before the index is used
      // again.
      if (script->epoch != epoch)
        throw std::runtime_error("the test has moved on");
      FakeReceiver::Upload &current = script->uploads[index];
      hash.addData(*chunk);
      current.received += chunk->size();
      ++current.chunks;
      // A chunk that would pass the limit is dropped whole, while a later, smaller one may still
      // fit. With 1,048,000 bytes kept, a 1,000-byte chunk is left out but a following 500-byte
      // one is added. The hash and received count cover every chunk.
      if (current.body.size() + chunk->size() <= FakeReceiver::kKeptBodyBytes)
        current.body += *chunk;
      while (script->epoch == epoch && script->stallUploads && script->cancels == 0)
        co_await QCoro::sleepFor(kStallStep);
    }
  } catch (const BodyStreamError &) {
    if (script->epoch == epoch)
      script->uploads[index].broken = true;
    throw;
  }
  // Repeated after the loop because a reset may come during the last wait, when no further chunk
  // arrives to trigger the check inside.
  if (script->epoch != epoch)
    throw std::runtime_error("the test has moved on");
  FakeReceiver::Upload &done = script->uploads[index];
  done.complete = true;
  done.sha256 = hash.result();
  // Decided once the whole body is read, so an upload answered 500 still counts as complete and
  // has its hash.
  done.status = script->failNames.contains(name) ? 500 : 200;
  if (done.status != 200)
    co_return HttpResponse::text(done.status, script->failBody);
  co_return HttpResponse::empty(200);
}

QCoro::Task<HttpResponse> cancel(std::shared_ptr<Script> script) {
  ++script->cancels;
  script->events.append(QStringLiteral("cancel"));
  co_return HttpResponse::empty(200);
}

} // namespace

FakeReceiver::FakeReceiver(const QString &address, quint16 port, const SecurityContextResult *ownIdentity)
    : m_address(address), m_script(std::make_shared<Script>()) {
  // The lambdas capture this copy rather than the receiver itself, which keeps the script alive
  // for as long as a handler needs it.
  const std::shared_ptr<Script> script = m_script;
  HttpRouter router;
  router.add("GET", apiRoutePath(ApiRoute::info),
             [script](const HttpRequest &request, BodyStream &) { return info(script, request); });
  router.add("POST", apiRoutePath(ApiRoute::sendRequest),
             [script](const HttpRequest &, BodyStream &body) { return sendRequest(script, body); });
  router.add("POST", apiRoutePath(ApiRoute::send),
             [script](const HttpRequest &request, BodyStream &body) { return upload(script, request, body); });
  router.add("POST", apiRoutePath(ApiRoute::cancel),
             [script](const HttpRequest &, BodyStream &) { return cancel(script); });
  m_server = std::make_unique<HttpsServer>(std::move(router));
  m_server->listen(QHostAddress(address), port, ownIdentity ? *ownIdentity : identity());
}

FakeReceiver::~FakeReceiver() = default;

void FakeReceiver::reset() {
  // The handlers share this very object, so it is overwritten, not replaced by a new pointer. A
  // fresh script starts at epoch 0, hence the carry-over: after epoch 2 comes 3, and an upload
  // that remembered 2 stops.
  const int epoch = m_script->epoch + 1;
  *m_script = Script();
  m_script->epoch = epoch;
}

quint16 FakeReceiver::port() const { return m_server->serverPort(); }

const FakeReceiver::Upload *FakeReceiver::uploadOf(const QString &fileName) const {
  // Finds the earliest upload with that name. The pointer leads into the list, so it should not be
  // kept across a new upload or a reset.
  for (const Upload &upload : m_script->uploads) {
    if (m_script->names.value(upload.fileId) == fileName)
      return &upload;
  }
  return nullptr;
}
