#include "platform/association.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

namespace qrl {
namespace {

constexpr char kMimePackageName[] = "qrl-terminal-zvc.xml";

// The entry and type texts are the files the package installs, built in as resources.
QString shippedText(const char *name) {
  QFile file(QStringLiteral(":/desktop/") + QLatin1String(name));
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return QString::fromUtf8(file.readAll());
}

bool writeText(const QString &path, const QString &text) {
  if (text.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath()))
    return false;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    return false;
  file.write(text.toUtf8());
  return file.commit();
}

// Exec arguments with blanks or quotes must be quoted per the desktop entry rules.
QString quotedExec(const QString &programPath) {
  QString escaped = programPath;
  for (const char *special : {"\\", "\"", "`", "$"})
    escaped.replace(QLatin1String(special), QLatin1String("\\") + QLatin1String(special));
  return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// The first word of an Exec value, unquoted.
QString execProgram(const QString &exec) {
  if (!exec.startsWith(QLatin1Char('"')))
    return exec.section(QLatin1Char(' '), 0, 0);
  QString program;
  for (qsizetype at = 1; at < exec.size() && exec[at] != QLatin1Char('"'); ++at) {
    if (exec[at] == QLatin1Char('\\') && at + 1 < exec.size())
      ++at;
    program += exec[at];
  }
  return program;
}

QString entryValue(const QStringList &lines, const QString &key) {
  for (const QString &line : lines) {
    if (line.startsWith(key + QLatin1Char('=')))
      return line.mid(key.size() + 1);
  }
  return {};
}

// The shipped entry with Exec naming this copy of the program.
QString userDesktopEntry(const QString &programPath) {
  QStringList lines = shippedText(kDesktopFileName).split(QLatin1Char('\n'));
  for (QString &line : lines) {
    if (line.startsWith(QLatin1String("Exec=")))
      line = QLatin1String("Exec=") + quotedExec(programPath) + QLatin1Char(' ') +
             line.section(QLatin1Char(' '), 1);
  }
  return lines.join(QLatin1Char('\n'));
}

bool samePath(const QString &a, const QString &b) {
  const QString canonical = QFileInfo(a).canonicalFilePath();
  return !canonical.isEmpty() && canonical == QFileInfo(b).canonicalFilePath();
}

// Whether a desktop entry opens our type with `programPath`; a bare Exec name is
// looked up on PATH, as the desktop does.
bool entryOpensTypeWith(const QStringList &lines, const QString &programPath) {
  const QString program = execProgram(entryValue(lines, QStringLiteral("Exec")));
  const QString resolved =
      QFileInfo(program).isAbsolute() ? program : QStandardPaths::findExecutable(program);
  const QStringList types = entryValue(lines, QStringLiteral("MimeType")).split(QLatin1Char(';'));
  return types.contains(QLatin1String(kZvcMimeType)) && samePath(resolved, programPath);
}

// True when an installed package's entry (the first one the desktop finds in the
// system's data folders) opens the type with `programPath` and the type is defined
// there too: the user's copies would then only shadow them.
bool systemRegisters(const QString &programPath, const QString &userData) {
  QStringList folders = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
  folders.removeAll(userData);
  const bool typeDefined = std::any_of(folders.begin(), folders.end(), [](const QString &dir) {
    return QFileInfo::exists(dir + QStringLiteral("/mime/packages/") + kMimePackageName);
  });
  if (!typeDefined)
    return false;
  for (const QString &dir : folders) {
    QFile entry(dir + QStringLiteral("/applications/") + QLatin1String(kDesktopFileName));
    if (entry.open(QIODevice::ReadOnly))
      return entryOpensTypeWith(QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n')),
                                programPath);
  }
  return false;
}

// Sets our default in [Default Applications] and keeps every other line.
QString withDefaultApplication(const QString &existing) {
  const QString section = QStringLiteral("[Default Applications]");
  const QString entry =
      QLatin1String(kZvcMimeType) + QLatin1Char('=') + QLatin1String(kDesktopFileName);
  QStringList lines = existing.split(QLatin1Char('\n'));
  while (!lines.isEmpty() && lines.last().isEmpty())
    lines.removeLast();
  int sectionAt = lines.indexOf(section);
  if (sectionAt < 0) {
    lines << section << entry;
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
  }
  int at = sectionAt + 1;
  for (; at < lines.size() && !lines[at].startsWith(QLatin1Char('[')); ++at) {
    if (lines[at].startsWith(QLatin1String(kZvcMimeType) + QLatin1Char('='))) {
      lines[at] = entry;
      return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    }
  }
  lines.insert(at, entry);
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Refresh the user's mime cache when the tool is there; no wait, no output.
// Tests set QRL_NO_MIME_CACHE so no background process outlives their folders.
void refreshMimeCache(const QString &mimeDir) {
  const QString updater = QStandardPaths::findExecutable(QStringLiteral("update-mime-database"));
  if (!updater.isEmpty() && qEnvironmentVariableIsEmpty("QRL_NO_MIME_CACHE"))
    QProcess::startDetached(updater, {mimeDir});
}

} // namespace

void registerFileAssociation(const QString &programPath) {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  if (data.isEmpty() || config.isEmpty())
    return;
  const QString mimeDir = data + QStringLiteral("/mime");
  const QString mimePackage = mimeDir + QStringLiteral("/packages/") + kMimePackageName;
  const QString userEntry = data + QStringLiteral("/applications/") + kDesktopFileName;
  if (systemRegisters(programPath, data)) {
    // Copies left by a run from a build folder would hide the package's entry.
    QFile::remove(userEntry);
    if (QFile::remove(mimePackage))
      refreshMimeCache(mimeDir);
    return;
  }
  if (!writeText(mimePackage, shippedText(kMimePackageName)))
    return;
  if (!writeText(userEntry, userDesktopEntry(programPath)))
    return;
  QFile list(config + QStringLiteral("/mimeapps.list"));
  QString existing;
  if (list.open(QIODevice::ReadOnly))
    existing = QString::fromUtf8(list.readAll());
  list.close();
  if (!writeText(list.fileName(), withDefaultApplication(existing)))
    return;
  refreshMimeCache(mimeDir);
}

} // namespace qrl
