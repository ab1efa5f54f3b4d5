/*
 * Fetches the info answer of one host and port and prints it, as JSON when the response carries
 * JSON and as plain text otherwise; a ClientError becomes an error line and exit code 1.
 */
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "config/api_route.h"
#include "net/client_error.h"
#include "provider/app_context.h"

QCoro::Task<int> runInfo(AppContext &context, InfoOptions options) {
  const QString url = target(ApiRoute::info, options.host, options.port);
  try {
    const ClientResponse response = co_await context.probeClient().get(url);
    if (response.json)
      printJson(*response.json);
    else
      printLine(QString::fromUtf8(response.body));
    co_return kExitOk;
  } catch (const ClientError &error) {
    printError(QStringLiteral("%1:%2 gave no info answer: %3").arg(options.host).arg(options.port).arg(error.message()));
    co_return kExitFailure;
  }
}
