#include "fleet/fleetoptions.h"

#include "comms/port.h"
#include "config/configuration.h"
#include "console/consolescript.h"
#include "fleet/transcript.h"
#include "platform/version.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

namespace qrl {
namespace {

// Raw string, so the line breaks and the backslash escapes of the script syntax reach the help
// text as typed. The defaults quoted here and in the option texts below are plain words, so a
// changed default has to be changed there too.
const char *const kDescription =
    R"(Runs the logger maintenance exchange, or a console dialogue, on many
loggers at once.

  probe   links each logger, reads its serial number, version and mode
  upgrade sends the firmware file to each logger (needs a relay link)
  config  sends each logger its LOGGER_<serial number>.cfg from --config-dir
  exec    runs the console dialogue of --script on each logger

A script has one step a line; "#" starts a comment line:
  send TEXT              sends TEXT as it stands (no line end is added)
  expect TEXT [SECONDS]  waits until the logger said TEXT (10 s); a bare TEXT
                         ending in a number needs quotes: expect "Build 107"
  wait SECONDS           lets the logger talk
  require-version X.Y    refuses a logger older than X.Y
  require-mode running|menu  refuses a logger in the other mode
TEXT may be quoted ("...", blanks kept) and takes the escapes \r \n \t \\ \"
and \xHH.
The report of exec ends with a reply column: the line the last expect matched.

SESSION arguments are .zvc session files or folders of them. The relay
password comes from $QRL_FLEET_PASSWORD or is asked once on the terminal.
Exit status: 0 every logger succeeded, 1 some did not, 2 bad command line,
130 interrupted.)";

// Returns false so that a check can report and leave in one statement, as in "return fail(...)".
// Exit code 2 is the "bad command line" status of the help text.
bool fail(const QString &text, QString &message, int &exitCode) {
  message = text;
  exitCode = 2;
  return false;
}

} // namespace

bool parseFleetOptions(const QStringList &arguments, FleetOptions &options, QString &message,
                       int &exitCode) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(kDescription));
  // Not addHelpOption(): its --help-all would list Qt's own options, which
  // this program does not take.
  const QCommandLineOption help({"h", "help"}, "Show this help and exit.");
  const QCommandLineOption version("version", "Show the version and exit.");
  parser.addOptions({help, version});
  parser.addPositionalArgument("command", "probe, upgrade, config or exec");
  parser.addPositionalArgument("sessions", "Session files or folders.", "SESSION...");
  const QCommandLineOption firmware("firmware", "Firmware file to send (upgrade).", "file");
  const QCommandLineOption configDir("config-dir", "Folder of LOGGER_<SN>.cfg files (config).",
                                     "dir");
  const QCommandLineOption script("script", "The console dialogue to run (exec).", "file");
  const QCommandLineOption transcriptDir(
      "transcript-dir", "Write what each logger sent to DIR/<serial number>.txt (exec).", "dir");
  const QCommandLineOption parallel("parallel", "Links at most at once (8).", "n", "8");
  const QCommandLineOption report("report", "Write the report here, not to standard output.",
                                  "file");
  const QCommandLineOption json("json", "Report as JSON instead of CSV.");
  const QCommandLineOption bannerWait(
      "banner-wait", "Seconds from the start of a link to the logger's banner (10).", "seconds",
      "10");
  const QCommandLineOption deadline(
      "deadline", "Seconds a logger may take in all, from the start of its link (3600).", "seconds",
      "3600");
  const QCommandLineOption keepAlive(
      "keepalive",
      "Seconds a link may idle before the far end is asked whether it is still there; 0: never "
      "(the session's KEEPALIVE, else 30).",
      "seconds");
  parser.addOptions({firmware, configDir, script, transcriptDir, parallel, report, json, bannerWait,
                     deadline, keepAlive});

  if (!parser.parse(arguments))
    return fail(parser.errorText(), message, exitCode);
  if (parser.isSet(help) || parser.isSet(version)) {
    message = parser.isSet(help)
                  ? parser.helpText()
                  : QStringLiteral("qrl-fleet %1\n").arg(QLatin1String(kPackageVersion));
    exitCode = 0;
    return false;
  }
  QStringList positional = parser.positionalArguments();
  if (positional.isEmpty())
    return fail("name a command: probe, upgrade, config or exec (see --help)", message, exitCode);
  options.command = positional.takeFirst();
  if (options.command == "probe") {
    options.task.action = FleetAction::Probe;
  } else if (options.command == "upgrade") {
    options.task.action = FleetAction::Upgrade;
    if (!parser.isSet(firmware))
      return fail("upgrade needs --firmware FILE", message, exitCode);
    const QFileInfo file(parser.value(firmware));
    if (!file.isFile() || !file.isReadable())
      return fail(QStringLiteral("cannot read the firmware file %1").arg(file.filePath()), message,
                  exitCode);
    options.task.firmwarePath = file.absoluteFilePath();
  } else if (options.command == "config") {
    options.task.action = FleetAction::Config;
    if (!parser.isSet(configDir))
      return fail("config needs --config-dir DIR", message, exitCode);
    const QFileInfo dir(parser.value(configDir));
    if (!dir.isDir())
      return fail(QStringLiteral("no such folder: %1").arg(dir.filePath()), message, exitCode);
    options.task.configDir = dir.absoluteFilePath();
  } else if (options.command == "exec") {
    options.task.action = FleetAction::Exec;
    if (!parser.isSet(script))
      return fail("exec needs --script FILE", message, exitCode);
    QString error;
    const std::optional<ConsoleScript> steps = loadConsoleScript(parser.value(script), error);
    if (!steps)
      return fail(error, message, exitCode);
    options.task.script = std::make_shared<const ConsoleScript>(*steps);
  } else {
    return fail(
        QStringLiteral("unknown command %1: probe, upgrade, config or exec").arg(options.command),
        message, exitCode);
  }
  if (options.task.action != FleetAction::Upgrade && parser.isSet(firmware))
    return fail("--firmware belongs to upgrade", message, exitCode);
  if (options.task.action != FleetAction::Config && parser.isSet(configDir))
    return fail("--config-dir belongs to config", message, exitCode);
  if (options.task.action != FleetAction::Exec && parser.isSet(script))
    return fail("--script belongs to exec", message, exitCode);
  if (parser.isSet(transcriptDir)) {
    if (options.task.action != FleetAction::Exec)
      return fail("--transcript-dir belongs to exec", message, exitCode);
    const QString dir = parser.value(transcriptDir);
    if (!QDir().mkpath(dir) || !QFileInfo(dir).isWritable())
      return fail(QStringLiteral("cannot write transcripts in %1").arg(dir), message, exitCode);
    options.task.transcripts =
        std::make_shared<TranscriptFolder>(QFileInfo(dir).absoluteFilePath());
  }

  bool ok = false;
  options.parallel = parser.value(parallel).toInt(&ok);
  if (!ok || options.parallel < 1)
    return fail("--parallel needs a number of at least 1", message, exitCode);
  const double wait = parser.value(bannerWait).toDouble(&ok);
  if (!ok || wait <= 0 || wait > 24 * 3600)
    return fail("--banner-wait needs a number of seconds above 0", message, exitCode);
  options.task.bannerWait = std::chrono::milliseconds(qint64(wait * 1000));
  const double deadlineSeconds = parser.value(deadline).toDouble(&ok);
  if (!ok || !(deadlineSeconds > 0) || deadlineSeconds > 7 * 24 * 3600)
    return fail("--deadline needs a number of seconds above 0", message, exitCode);
  options.task.deadline = std::chrono::milliseconds(qint64(deadlineSeconds * 1000));
  if (parser.isSet(keepAlive)) {
    const int idle = parser.value(keepAlive).toInt(&ok);
    if (!ok || idle < 0 || idle > TApdWinsockPort::kKeepAliveMax)
      return fail(QStringLiteral("--keepalive needs a number of seconds from 0 to %1")
                      .arg(TApdWinsockPort::kKeepAliveMax),
                  message, exitCode);
    options.task.keepAlive = QByteArray::number(idle);
  }
  options.reportPath = parser.value(report);
  options.json = parser.isSet(json);

  if (positional.isEmpty())
    return fail("name at least one session file or folder", message, exitCode);
  QString error;
  options.sessionFiles = collectSessionFiles(positional, error);
  if (!error.isEmpty())
    return fail(error, message, exitCode);
  if (options.sessionFiles.isEmpty())
    return fail("no .zvc session files found", message, exitCode);
  return true;
}

// Keeps the order of the arguments and does not remove duplicates, so a file named directly and
// again through its folder is listed twice. A file given by name is taken whatever its extension;
// the .zvc filter applies to folders.
QStringList collectSessionFiles(const QStringList &arguments, QString &error) {
  QStringList files;
  for (const QString &argument : arguments) {
    const QFileInfo info(argument);
    if (info.isDir()) {
      // Looks at the folder's own files only, not at subfolders, and leaves out unreadable ones
      // without an error. A folder with no match adds nothing.
      const QFileInfoList found =
          QDir(argument).entryInfoList({"*.zvc"}, QDir::Files | QDir::Readable, QDir::Name);
      for (const QFileInfo &file : found)
        files << file.filePath();
    } else if (info.isFile()) {
      files << info.filePath();
    } else {
      error = QStringLiteral("no such session file or folder: %1").arg(argument);
      // One bad name drops the files gathered so far, so a mistyped argument cannot start a run on
      // part of the list.
      return {};
    }
  }
  return files;
}

// Stops at the first session that has TYPE "TCP" in either case, a non-empty SN and an empty PSW.
// A file that fails to load is passed over here and does not count as needing a password.
bool needsRelayPassword(const QStringList &sessionFiles) {
  for (const QString &file : sessionFiles) {
    Configuration configuration;
    if (configuration.loadFromFile(file) &&
        configuration.value("TYPE").compare("TCP", Qt::CaseInsensitive) == 0 &&
        !configuration.value("SN").isEmpty() && configuration.value("PSW").isEmpty())
      return true;
  }
  return false;
}

} // namespace qrl
