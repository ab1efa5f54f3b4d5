/*
 * Carries out the trust command: runTrust picks the action and passes on the exit code of the
 * listing, removal or addition. Adding asks the given host for its info answer, has nameAndToken
 * check the JSON, and stores token, name and the certificate fingerprint that came with the
 * response through context.identity(). Nothing is stored until those checks have passed. Listing
 * and removal work on the stored devices alone, without a request.
 */
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/offer_question.h"
#include "config/api_route.h"
#include "config/cache_helper.h"
#include "net/client_error.h"
#include "provider/app_context.h"

#include <QDateTime>
#include <QPointer>

#include <optional>

namespace {

// What is taken from a device's info answer; anything longer is not a device of ours.
constexpr qsizetype kMaxTokenLength = 128;
constexpr qsizetype kMaxNameLength = 256;
// A SHA-256 digest has 256 bits, so 32 bytes; addDevice takes any other size as a certificate that
// was not read.
constexpr qsizetype kFingerprintBytes = 32;

// The name and token an info answer gives; `error` says what is wrong with it.
std::optional<std::pair<QString, QString>> nameAndToken(const ClientResponse &response, QString *error) {
  if (!response.json || !response.json->is_object()) {
    *error = QStringLiteral("its info answer is not a JSON object");
    return std::nullopt;
  }
  const ordered_json &json = *response.json;
  const auto name = json.find("name");
  const auto token = json.find("token");
  // Both must be strings before get<std::string>() below, which throws on any other JSON type.
  if (name == json.end() || !name->is_string() || token == json.end() || !token->is_string()) {
    *error = QStringLiteral("its info answer has no name and token");
    return std::nullopt;
  }
  const QString nameText = fromStd(name->get<std::string>());
  const QString tokenText = fromStd(token->get<std::string>());
  // The token must come through printableText and trimming unchanged, so what is printed is
  // exactly what is stored and can be given back for removal. " ab" is refused because trimming
  // makes it "ab"; 128 characters pass, 129 do not.
  if (tokenText.isEmpty() || tokenText.size() > kMaxTokenLength ||
      printableText(tokenText, kMaxTokenLength) != tokenText || tokenText.trimmed() != tokenText) {
    *error = QStringLiteral("its info answer gives no usable token");
    return std::nullopt;
  }
  // An empty name passes, unlike an empty token: the name is only shown, while the token is the
  // key for lookups.
  if (nameText.size() > kMaxNameLength) {
    *error = QStringLiteral("its info answer gives a name longer than %1 characters").arg(kMaxNameLength);
    return std::nullopt;
  }
  return std::pair{nameText, tokenText};
}

// For display only; the stored name stays as the device gave it. A name of blanks trims to nothing
// and shows as "(no name)".
QString shownName(const KnownDevice &device) {
  const QString name = printableText(device.name).trimmed();
  return name.isEmpty() ? QStringLiteral("(no name)") : name;
}

// Converted first because the suffix is fixed text: 14:30 at +02:00 prints as 12:30 UTC.
QString addedText(const QDateTime &added) {
  return added.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")) + QStringLiteral(" UTC");
}

QCoro::Task<int> addDevice(AppContext &context, const TrustOptions &options) {
  const QString where = QStringLiteral("%1:%2").arg(options.host).arg(options.port);
  // Our own token goes along, so that this instance's own server refuses
  // (400) instead of being trusted as another device.
  const QString ownToken = co_await context.global().cacheHelper().getDeviceToken();
  const QString url = target(ApiRoute::info, options.host, options.port,
                             QList<QPair<QString, QString>>{{QStringLiteral("deviceToken"), ownToken}});
  // Turns null if the context is destroyed while a co_await below is suspended; the reference
  // itself would not show that.
  QPointer<AppContext> guard(&context);
  ClientResponse response;
  try {
    response = co_await context.probeClient().get(url);
  } catch (const ClientError &error) {
    // Without a response, as when no connection came about, error.response() is empty and the
    // general message is used.
    if (error.response() && error.response()->status == 400)
      printError(QStringLiteral("%1 refused the info request; it may be this device itself").arg(where));
    else
      printError(QStringLiteral("%1 gave no info answer: %2").arg(where, error.message()));
    co_return kExitFailure;
  }
  if (!guard)
    co_return kExitFailure;

  QString problem;
  const auto answer = nameAndToken(response, &problem);
  if (!answer) {
    printError(QStringLiteral("%1 cannot be trusted: %2").arg(where, problem));
    co_return kExitFailure;
  }
  if (response.certificateSha256.size() != kFingerprintBytes) {
    printError(QStringLiteral("%1 cannot be trusted: its certificate could not be read").arg(where));
    co_return kExitFailure;
  }
  // Catches this instance when its server answered the request instead of refusing it with 400.
  if (answer->second == ownToken) {
    printError(QStringLiteral("%1 is this device itself").arg(where));
    co_return kExitFailure;
  }

  // The answer pair holds name then token, while the device takes the token first; both are
  // QString, so a swap would compile.
  const KnownDevice device{answer->second, response.certificateSha256, answer->first, QDateTime::currentDateTimeUtc()};
  // Read before the store, while the old fingerprint can still be found for the comparison below.
  const std::optional<KnownDevice> before = context.identity().knownDevice(device.token);
  try {
    co_await context.identity().addKnownDevice(device);
  } catch (const std::exception &error) {
    printError(QStringLiteral("the known device could not be stored: %1").arg(QString::fromLocal8Bit(error.what())));
    co_return kExitFailure;
  }
  if (!guard)
    co_return kExitFailure;
  printLine(QStringLiteral("Name:        %1").arg(shownName(device)));
  printLine(QStringLiteral("Token:       %1").arg(device.token));
  printLine(QStringLiteral("Fingerprint: %1").arg(fingerprintGroups(device.fingerprint)));
  // Silent for a new token and when the same certificate is added again.
  if (before && before->fingerprint != device.fingerprint)
    printLine(
        QStringLiteral("It replaces the fingerprint stored before: %1").arg(fingerprintGroups(before->fingerprint)));
  printLine(QStringLiteral("%1 is now a known device.").arg(shownName(device)));
  co_return kExitOk;
}

int listDevices(AppContext &context, const TrustOptions &options) {
  const QList<KnownDevice> &devices = context.identity().knownDevices();
  // JSON carries the stored name unaltered, even when empty. Without devices it prints an empty
  // array rather than the sentence below, so a script still gets valid JSON.
  if (options.json) {
    ordered_json list = ordered_json::array();
    for (const KnownDevice &device : devices)
      list.push_back(ordered_json{{"name", toStd(device.name)},
                                  {"token", toStd(device.token)},
                                  {"fingerprint", toStd(fingerprintGroups(device.fingerprint))},
                                  {"added", toStd(device.added.toUTC().toString(Qt::ISODate))}});
    printJson(list);
    return kExitOk;
  }
  if (devices.isEmpty()) {
    printLine(QStringLiteral("No known devices."));
    return kExitOk;
  }
  for (const KnownDevice &device : devices) {
    printLine(QStringLiteral("%1  token %2  added %3").arg(shownName(device), device.token, addedText(device.added)));
    printLine(QStringLiteral("  fingerprint %1").arg(fingerprintGroups(device.fingerprint)));
  }
  return kExitOk;
}

QCoro::Task<int> removeDevice(AppContext &context, const TrustOptions &options) {
  // Looked up before forgetting, since the closing message needs the name.
  const std::optional<KnownDevice> device = context.identity().knownDevice(options.token);
  const bool removed = co_await context.identity().forgetKnownDevice(options.token);
  if (!removed) {
    printError(QStringLiteral("no known device has the token %1").arg(options.token));
    co_return kExitFailure;
  }
  printLine(QStringLiteral("Forgot %1 (token %2).")
                .arg(device ? shownName(*device) : QStringLiteral("the device"), options.token));
  co_return kExitOk;
}

} // namespace

// Works beside a running instance and without one: nothing here joins the
// network (no announcer, no server); the known devices file is shared.
QCoro::Task<int> runTrust(AppContext &context, TrustOptions options) {
  // The options are held by value in this coroutine's frame, so the references the helpers take
  // stay valid while they are awaited here.
  switch (options.action) {
  case TrustOptions::Action::list:
    co_return listDevices(context, options);
  case TrustOptions::Action::remove:
    co_return co_await removeDevice(context, options);
  case TrustOptions::Action::add:
    break;
  }
  co_return co_await addDevice(context, options);
}
