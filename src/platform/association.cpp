#include "platform/association.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

namespace qrl {
namespace {

bool writeText(const QString &path, const QString &text) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    return false;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    return false;
  file.write(text.toUtf8());
  return file.commit();
}

QString mimePackage() {
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
             "  <mime-type type=\"%1\">\n"
             "    <comment>Zorvan configuration file</comment>\n"
             "    <glob pattern=\"*.zvc\"/>\n"
             "  </mime-type>\n"
             "</mime-info>\n")
      .arg(QLatin1String(kZvcMimeType));
}

// Exec arguments with blanks or quotes must be quoted per the desktop entry rules.
QString quotedExec(const QString &programPath) {
  QString escaped = programPath;
  for (const char *special : {"\\", "\"", "`", "$"})
    escaped.replace(QLatin1String(special), QLatin1String("\\") + QLatin1String(special));
  return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QString desktopEntry(const QString &programPath) {
  return QStringLiteral("[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=QRL-Terminal\n"
                        "Comment=Terminal for field data loggers\n"
                        "Exec=%1 %f\n"
                        "MimeType=%2;\n"
                        "Terminal=false\n"
                        "Categories=Utility;\n")
      .arg(quotedExec(programPath), QLatin1String(kZvcMimeType));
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

} // namespace

void registerFileAssociation(const QString &programPath) {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  if (data.isEmpty() || config.isEmpty())
    return;
  const QString mimeDir = data + QStringLiteral("/mime");
  if (!writeText(mimeDir + QStringLiteral("/packages/qrl-terminal-zvc.xml"), mimePackage()))
    return;
  if (!writeText(data + QStringLiteral("/applications/") + QLatin1String(kDesktopFileName),
                 desktopEntry(programPath)))
    return;
  QFile list(config + QStringLiteral("/mimeapps.list"));
  QString existing;
  if (list.open(QIODevice::ReadOnly))
    existing = QString::fromUtf8(list.readAll());
  list.close();
  if (!writeText(list.fileName(), withDefaultApplication(existing)))
    return;
  // Refresh the user's mime cache when the tool is there; no wait, no output.
  // Tests set QRL_NO_MIME_CACHE so no background process outlives their folders.
  const QString updater = QStandardPaths::findExecutable(QStringLiteral("update-mime-database"));
  if (!updater.isEmpty() && qEnvironmentVariableIsEmpty("QRL_NO_MIME_CACHE"))
    QProcess::startDetached(updater, {mimeDir});
}

} // namespace qrl
