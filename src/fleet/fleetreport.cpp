#include "fleet/fleetreport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace qrl {
namespace {

// RFC 4180: a field with a comma, a quote or a line break goes in quotes,
// its quotes doubled.
QByteArray csvField(const QString &text) {
  QByteArray bytes = text.toUtf8();
  if (bytes.contains(',') || bytes.contains('"') || bytes.contains('\n') || bytes.contains('\r'))
    bytes = '"' + bytes.replace("\"", "\"\"") + '"';
  return bytes;
}

QString versionText(const FleetResult &row) {
  return row.version ? QString::number(*row.version) : QString();
}

QString secondsText(const FleetResult &row) { return QString::number(row.seconds, 'f', 1); }

} // namespace

QString modeName(const FleetResult &row) {
  if (!row.running)
    return QStringLiteral("unknown");
  return *row.running ? QStringLiteral("running") : QStringLiteral("not running");
}

QByteArray reportCsv(const QList<FleetResult> &rows, bool withReply) {
  QByteArray out = "session,link,serial,version,mode,result,message,bytes,seconds";
  out += withReply ? ",reply\r\n" : "\r\n";
  for (const FleetResult &row : rows) {
    const QStringList fields{row.sessionFile,
                             row.link,
                             QString::fromLatin1(row.serialNumber),
                             versionText(row),
                             modeName(row),
                             outcomeName(row.outcome),
                             row.message,
                             QString::number(row.bytes),
                             secondsText(row)};
    QByteArrayList cells;
    for (const QString &field : fields)
      cells.append(csvField(field));
    if (withReply)
      cells.append(csvField(row.reply));
    out += cells.join(',') + "\r\n";
  }
  return out;
}

QByteArray reportJson(const QString &command, const QList<FleetResult> &rows, bool withReply) {
  QJsonArray loggers;
  for (const FleetResult &row : rows) {
    QJsonObject entry{{"session", row.sessionFile},
                      {"link", row.link},
                      {"serial", QString::fromLatin1(row.serialNumber)},
                      {"version", row.version ? QJsonValue(*row.version) : QJsonValue()},
                      {"mode", modeName(row)},
                      {"result", outcomeName(row.outcome)},
                      {"message", row.message},
                      {"bytes", row.bytes},
                      {"seconds", secondsText(row).toDouble()}};
    if (withReply)
      entry.insert("reply", row.reply);
    loggers.append(entry);
  }
  return QJsonDocument(QJsonObject{{"command", command}, {"loggers", loggers}})
      .toJson(QJsonDocument::Indented);
}

} // namespace qrl
