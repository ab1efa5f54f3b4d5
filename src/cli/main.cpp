/*
 * Turns the command line into one command's options struct and runs that command as a coroutine
 * inside the Qt event loop. main() takes the first argument as the command, and the matching
 * branch declares its options, parses the rest through CommandLine, checks the values and hands a
 * copy of the struct to runCommand(). A mistake in the arguments ends the process with exit code 2
 * before a platform or AppContext is built. runCommand() initialises the context, awaits the
 * command and passes its result to the event loop as the exit code, unless the command asks to
 * keep running.
 */
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "config/host_port.h"
#include "config/version.h"
#include "platform/descriptor_limit.h"
#include "platform/desktop_platform.h"
#include "platform/memory_tuning.h"
#include "provider/app_context.h"
#include "utils/logger.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTimer>

#include <functional>
#include <optional>

namespace {

// Shown for help, for a call without a command and for an unknown command. It is written by hand,
// while the help of one command is built from the options its branch declares, so a changed option
// has to be changed in both places.
const char *const kUsage = R"(Usage: tossly COMMAND [OPTIONS]

Sends files and texts between computers on the local network.

Commands:
  serve [--json] [--dir FOLDER] [--accept everyone|ask|known|none]
                            run an instance without a window until interrupted
  peers [--json] [--wait SECONDS]
                            run an instance for a while and list the peers it found
  peers --add HOST[:PORT]   remember the device at HOST, for networks where it is not found
  peers --forget HOST       forget the remembered device at HOST
  info HOST [--port N]      print the info answer of the instance at HOST
  history [--json]          print the received history, newest first
  send --to PEER [--text TEXT] [FILE|FOLDER...] [--json] [--wait SECONDS]
                            send files, folders and a text to a peer (its name, token or address[:port])
  trust HOST[:PORT]         make the device at HOST a known device
  trust --list [--json]     list the known devices
  trust --remove TOKEN      forget a known device

Run "tossly COMMAND --help" for the options of one command,
"tossly --version" for the version.)";

// Parses one command's arguments; on --help or a usage error it prints and
// sets `exitCode`.
struct CommandLine {
  // Kept as a member because the branches in main() read option values from it after the
  // constructor has parsed.
  QCommandLineParser parser;
  // Empty as long as the arguments are acceptable. Branches look at it twice: before reading
  // values, since a failed parse or --help leaves nothing to check, and after their own checks, to
  // leave with the code.
  std::optional<int> exitCode;

  // The declare callback runs inside the constructor, before parsing, because the parser rejects
  // options it has not been told about. It may therefore capture the caller's locals by reference.
  CommandLine(const QString &command, const QString &description, const QStringList &arguments,
              const std::function<void(QCommandLineParser &)> &declare) {
    parser.setApplicationDescription(description);
    parser.addHelpOption();
    declare(parser);
    if (!parser.parse(QStringList{QStringLiteral("tossly ") + command} + arguments)) {
      printError(parser.errorText());
      exitCode = kExitUsage;
    } else if (parser.isSet(QStringLiteral("help"))) {
      printLine(parser.helpText());
      exitCode = kExitOk;
    }
  }

  // For mistakes found after a successful parse. The callers chain their checks with else-if, so
  // the first failing check prints the one message the user sees.
  void usageError(const QString &message) {
    printError(message);
    exitCode = kExitUsage;
  }
};

// Builds the program's context, runs one command in it and returns the process's exit code. The
// order of the locals matters: the context refers to the platform, and the coroutine uses the
// captures stored in the lambda "run", so both are declared before what depends on them and are
// destroyed after it.
int runCommand(QCoreApplication &app, const std::function<QCoro::Task<int>(AppContext &)> &command) {
  DesktopPlatform platform;
  AppContext context(platform);
  auto run = [&]() -> QCoro::Task<> {
    // Failure is the starting value so that an exception from init() or from the command, which
    // skips the assignment below, ends the process with 1.
    int exitCode = kExitFailure;
    try {
      co_await context.init();
      exitCode = co_await command(context);
    } catch (const std::exception &e) {
      printError(QString::fromLocal8Bit(e.what()));
    }
    // With kKeepRunning (-1) the coroutine finishes but the event loop goes on, and the context
    // stays alive with it until something else ends the loop.
    if (exitCode != kKeepRunning)
      app.exit(exitCode);
  };
  // Started from inside the event loop, so that an exit always has a loop to end.
  std::optional<QCoro::Task<>> task;
  // exit() has no effect on a loop that has not started, so a command that finished without
  // suspending before exec() would leave the process hanging. The task is stored outside the
  // timer's lambda to keep it until exec() returns.
  QTimer::singleShot(0, &app, [&] { task.emplace(run()); });
  return app.exec();
}

} // namespace

int main(int argc, char *argv[]) {
  raiseDescriptorLimit();
  tuneMemoryForTransfers();
  // Has to exist before arguments() is called below and before any command starts its event loop.
  QCoreApplication app(argc, argv);
  // Set before a context is built, because Qt derives per-application paths from this name.
  QCoreApplication::setApplicationName(QStringLiteral("tossly"));

  QStringList arguments = QCoreApplication::arguments().mid(1);
  if (arguments.isEmpty()) {
    // A missing command is an error, so the usage goes to stderr with exit code 2; when asked for
    // as help, the same text goes to stdout with 0.
    printError(QStringLiteral("a command is needed\n") + QString::fromUtf8(kUsage));
    return kExitUsage;
  }
  // Removing the command leaves just its own arguments for the parser. The command has to come
  // first: "tossly --json serve" takes "--json" as the command and ends at the unknown command
  // error.
  const QString command = arguments.takeFirst();
  // Whatever follows is ignored here, so "tossly help send" prints the general usage; --version
  // below refuses extra arguments instead.
  if (command == QStringLiteral("--help") || command == QStringLiteral("-h") || command == QStringLiteral("help")) {
    printLine(QString::fromUtf8(kUsage));
    return kExitOk;
  }
  if (command == QStringLiteral("--version")) {
    if (!arguments.isEmpty()) {
      printError(QStringLiteral("--version takes no arguments"));
      return kExitUsage;
    }
    // The version macro has to be a string literal, since it is joined to the text before it at
    // compile time.
    printLine(QStringLiteral("tossly " TOSSLY_PRODUCT_VERSION));
    return kExitOk;
  }

  if (command == QStringLiteral("serve")) {
    // The option objects are named locals because they are used twice: declared to the parser in
    // the callback, then passed to isSet() and value() to look up the result.
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print one JSON object per line per event."));
    const QCommandLineOption dir(QStringLiteral("dir"),
                                 QStringLiteral("Receive into FOLDER instead of the Downloads folder."),
                                 QStringLiteral("FOLDER"));
    const QCommandLineOption accept(
        QStringLiteral("accept"),
        QStringLiteral("Who may send: everyone, ask (known devices; anyone else is asked about on the terminal), "
                       "known (known devices only) or none. For this run only; the saved setting when not given."),
        QStringLiteral("WHO"));
    CommandLine line(command, QStringLiteral("Runs an instance without a window until interrupted."), arguments,
                     [&](QCommandLineParser &parser) {
                       parser.addOption(json);
                       parser.addOption(dir);
                       parser.addOption(accept);
                     });
    ServeOptions options;
    if (!line.exitCode) {
      options.json = line.parser.isSet(json);
      if (line.parser.isSet(dir))
        options.dir = line.parser.value(dir);
      // A word that is no policy leaves accept empty, just as leaving the option out does. The
      // check below therefore asks isSet() as well, to refuse the first case and let the second
      // fall back to the saved setting.
      if (line.parser.isSet(accept))
        options.accept = receivePolicyFromName(line.parser.value(accept));
      if (!line.parser.positionalArguments().isEmpty())
        line.usageError(QStringLiteral("serve takes no arguments"));
      else if (options.dir && options.dir->isEmpty())
        line.usageError(QStringLiteral("--dir needs a folder"));
      else if (line.parser.isSet(accept) && !options.accept)
        line.usageError(QStringLiteral("--accept must be everyone, ask, known or none"));
    }
    if (line.exitCode)
      return *line.exitCode;
    // The options are captured by value and copied again into the command's parameter, so the
    // coroutine owns its copy across suspensions.
    return runCommand(app, [options](AppContext &context) { return runServe(context, options); });
  }

  if (command == QStringLiteral("peers")) {
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print the peers as one JSON array."));
    // The default is text that goes through the same conversion as a typed value, so without
    // --wait the number check still succeeds. It takes the place of the default in PeersOptions,
    // and the two should stay equal.
    const QCommandLineOption wait(QStringLiteral("wait"), QStringLiteral("How long to look for peers (default 3)."),
                                  QStringLiteral("SECONDS"), QStringLiteral("3"));
    const QCommandLineOption add(QStringLiteral("add"),
                                 QStringLiteral("Ask the device at HOST[:PORT] for its info and remember it: it is "
                                                "asked again at every start, also where discovery cannot find it. "
                                                "Ports 12100-12109 are tried when none is given."),
                                 QStringLiteral("HOST[:PORT]"));
    const QCommandLineOption forget(QStringLiteral("forget"),
                                    QStringLiteral("Forget the remembered devices at HOST (or at HOST:PORT only)."),
                                    QStringLiteral("HOST"));
    CommandLine line(command,
                     QStringLiteral("Runs an instance for a while and lists the peers it found and the remembered "
                                    "devices."),
                     arguments, [&](QCommandLineParser &parser) {
                       parser.addOption(json);
                       parser.addOption(wait);
                       parser.addOption(add);
                       parser.addOption(forget);
                     });
    PeersOptions options;
    if (!line.exitCode) {
      bool ok = false;
      options.json = line.parser.isSet(json);
      // Fractions are accepted, such as 2.5. Text that is no number gives 0 with ok false, which
      // is why the check below tests ok and not just the range.
      options.waitSeconds = line.parser.value(wait).toDouble(&ok);
      if (line.parser.isSet(add))
        options.add = line.parser.value(add);
      if (line.parser.isSet(forget))
        options.forget = line.parser.value(forget);
      // Filled by parseHostPort() when it refuses an address. The parse serves as a check here and
      // its result is dropped: runPeers() receives the address as it was typed.
      QString error;
      if (!line.parser.positionalArguments().isEmpty())
        line.usageError(QStringLiteral("peers takes no arguments"));
      else if (!ok || options.waitSeconds < 0 || options.waitSeconds > 3600)
        line.usageError(QStringLiteral("--wait must be a number of seconds from 0 to 3600"));
      else if (options.add && options.forget)
        line.usageError(QStringLiteral("give either --add or --forget"));
      else if (options.add && !parseHostPort(*options.add, &error))
        line.usageError(error);
      else if (options.forget && !parseHostPort(*options.forget, &error))
        line.usageError(error);
      else if (options.forget && options.json)
        line.usageError(QStringLiteral("--json does not go with --forget"));
    }
    if (line.exitCode)
      return *line.exitCode;
    return runCommand(app, [options](AppContext &context) { return runPeers(context, options); });
  }

  if (command == QStringLiteral("history")) {
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print the history as one JSON array."));
    CommandLine line(command, QStringLiteral("Prints the received history, newest first."), arguments,
                     [&](QCommandLineParser &parser) { parser.addOption(json); });
    // history has no option values to check, so stray arguments are the one mistake left after
    // parsing.
    if (!line.exitCode && !line.parser.positionalArguments().isEmpty())
      line.usageError(QStringLiteral("history takes no arguments"));
    if (line.exitCode)
      return *line.exitCode;
    HistoryOptions options{line.parser.isSet(json)};
    return runCommand(app, [options](AppContext &context) { return runHistory(context, options); });
  }

  if (command == QStringLiteral("send")) {
    const QCommandLineOption to(QStringLiteral("to"),
                                QStringLiteral("The peer: its name, its token, or its address a.b.c.d[:port]."),
                                QStringLiteral("PEER"));
    const QCommandLineOption text(QStringLiteral("text"), QStringLiteral("A text to send."), QStringLiteral("TEXT"));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print one JSON object per line per event."));
    const QCommandLineOption wait(QStringLiteral("wait"),
                                  QStringLiteral("How long to look for a peer given by name or token (default 5)."),
                                  QStringLiteral("SECONDS"), QStringLiteral("5"));
    CommandLine line(command, QStringLiteral("Sends files, folders and a text to a peer."), arguments,
                     [&](QCommandLineParser &parser) {
                       parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("A file or folder."),
                                                    QStringLiteral("[FILE|FOLDER...]"));
                       parser.addOption(to);
                       parser.addOption(text);
                       parser.addOption(json);
                       parser.addOption(wait);
                     });
    SendOptions options;
    if (!line.exitCode) {
      options.json = line.parser.isSet(json);
      // Passed on as typed; whether the paths exist is not checked here.
      options.files = line.parser.positionalArguments();
      if (line.parser.isSet(text))
        options.text = line.parser.value(text);
      bool waitOk = false;
      options.waitSeconds = line.parser.value(wait).toDouble(&waitOk);
      // Trimming makes a --to of nothing but spaces count as missing.
      const QString peer = line.parser.value(to).trimmed();
      // An address needs no discovery; anything else names a peer.
      static const QRegularExpression address(QStringLiteral("^(\\d{1,3}(?:\\.\\d{1,3}){3})(?::(\\d{1,5}))?$"));
      const QRegularExpressionMatch match = address.match(peer);
      if (!line.parser.isSet(to) || peer.isEmpty()) {
        line.usageError(QStringLiteral("send needs --to PEER"));
      } else if (options.files.isEmpty() && !options.text) {
        line.usageError(QStringLiteral("send needs at least one FILE or --text"));
      } else if (options.text && options.text->isEmpty()) {
        line.usageError(QStringLiteral("--text must not be empty"));
      } else if (!waitOk || options.waitSeconds < 0 || options.waitSeconds > 3600) {
        line.usageError(QStringLiteral("--wait must be a number of seconds from 0 to 3600"));
      } else if (match.hasMatch()) {
        bool portOk = true;
        options.host = match.captured(1);
        if (match.hasCaptured(2))
          options.port = match.captured(2).toInt(&portOk);
        if (QHostAddress(options.host).protocol() != QAbstractSocket::IPv4Protocol)
          line.usageError(QStringLiteral("%1 is not an IPv4 address").arg(options.host));
        else if (!portOk || options.port < 1 || options.port > 65535)
          line.usageError(QStringLiteral("the port of --to must be a number from 1 to 65535"));
      } else {
        // The host stays empty here, and the peer stays empty in the address branch, so runSend()
        // can tell from the filled field whether it has to look for the peer.
        options.peer = peer;
      }
    }
    if (line.exitCode)
      return *line.exitCode;
    return runCommand(app, [options](AppContext &context) { return runSend(context, options); });
  }

  if (command == QStringLiteral("trust")) {
    const QCommandLineOption list(QStringLiteral("list"), QStringLiteral("List the known devices."));
    const QCommandLineOption remove(QStringLiteral("remove"), QStringLiteral("Forget the known device TOKEN."),
                                    QStringLiteral("TOKEN"));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("With --list: print one JSON array."));
    CommandLine line(command,
                     QStringLiteral("Makes the device at HOST a known device: asks it for its name and token over "
                                    "HTTPS and stores them with the fingerprint of its certificate. Known devices "
                                    "may send with the setting \"known\" and are not asked about with \"ask\"."),
                     arguments, [&](QCommandLineParser &parser) {
                       parser.addPositionalArgument(QStringLiteral("HOST[:PORT]"),
                                                    QStringLiteral("The device's address or host name; port 12100 "
                                                                   "when not given."));
                       parser.addOption(list);
                       parser.addOption(remove);
                       parser.addOption(json);
                     });
    // The action starts as add, so a plain HOST needs no option; --list and --remove replace it.
    TrustOptions options;
    if (!line.exitCode) {
      const QStringList positional = line.parser.positionalArguments();
      options.json = line.parser.isSet(json);
      if (line.parser.isSet(list) && line.parser.isSet(remove)) {
        line.usageError(QStringLiteral("give either --list or --remove"));
      } else if (line.parser.isSet(list) || line.parser.isSet(remove)) {
        options.action = line.parser.isSet(list) ? TrustOptions::Action::list : TrustOptions::Action::remove;
        // Empty with --list, as the option was not given and has no default; the emptiness check
        // below applies to remove alone.
        options.token = line.parser.value(remove).trimmed();
        if (!positional.isEmpty())
          line.usageError(QStringLiteral("--list and --remove take no HOST"));
        else if (options.action == TrustOptions::Action::remove && options.token.isEmpty())
          line.usageError(QStringLiteral("--remove needs a TOKEN"));
        else if (options.json && options.action != TrustOptions::Action::list)
          line.usageError(QStringLiteral("--json goes with --list"));
      } else if (positional.size() != 1) {
        line.usageError(QStringLiteral("trust needs exactly one HOST[:PORT], or --list, or --remove TOKEN"));
      } else if (options.json) {
        line.usageError(QStringLiteral("--json goes with --list"));
      } else {
        QString error;
        // Accepts a host with or without a port. The port it returns replaces the default in
        // TrustOptions in either case.
        const std::optional<HostPort> where = parseHostPort(positional.first(), &error);
        if (!where) {
          line.usageError(error);
        } else {
          options.host = where->host;
          options.port = where->port;
        }
      }
    }
    if (line.exitCode)
      return *line.exitCode;
    return runCommand(app, [options](AppContext &context) { return runTrust(context, options); });
  }

  if (command == QStringLiteral("info")) {
    // Like the --wait defaults, this text is converted as if it had been typed, so ok is true when
    // --port is left out.
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("The instance's port (default 12100)."),
                                  QStringLiteral("N"), QStringLiteral("12100"));
    CommandLine line(command, QStringLiteral("Prints the info answer of the instance at HOST."), arguments,
                     [&](QCommandLineParser &parser) {
                       parser.addPositionalArgument(QStringLiteral("HOST"), QStringLiteral("The instance's address."));
                       parser.addOption(port);
                     });
    InfoOptions options;
    if (!line.exitCode) {
      bool ok = false;
      // Text that is no number gives 0 with ok false; "70000" converts but is refused by the range
      // check. The host is taken as typed, and the port comes from this option alone.
      options.port = line.parser.value(port).toInt(&ok);
      if (line.parser.positionalArguments().size() != 1)
        line.usageError(QStringLiteral("info needs exactly one HOST"));
      else if (!ok || options.port < 1 || options.port > 65535)
        line.usageError(QStringLiteral("--port must be a number from 1 to 65535"));
      else
        options.host = line.parser.positionalArguments().first();
    }
    if (line.exitCode)
      return *line.exitCode;
    return runCommand(app, [options](AppContext &context) { return runInfo(context, options); });
  }

  // Reached when no command matched, since each branch above returns.
  printError(QStringLiteral("unknown command \"%1\"\n").arg(command) + QString::fromUtf8(kUsage));
  return kExitUsage;
}
