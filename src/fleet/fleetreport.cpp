/*
 * Formats the result rows as CSV or JSON and returns the bytes without writing them anywhere. Both
 * formats list the same columns in the same order and share the small text helpers, so a new
 * column has to be added to both, and to the CSV header. The reply column appears only when the
 * caller asks for it.
 */
#include "fleet/fleetreport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <utility>

namespace qrl {
namespace {

// RFC 4180: a field with a comma, a quote or a line break goes in quotes,
// its quotes doubled.
QByteArray csvField(const QString &text) {
  // Searching the UTF-8 bytes is sound because these ASCII characters never occur inside a
  // multi-byte sequence. The text say "hi" becomes "say ""hi""".
  QByteArray bytes = text.toUtf8();
  if (bytes.contains(',') || bytes.contains('"') || bytes.contains('\n') || bytes.contains('\r'))
    bytes = '"' + bytes.replace("\"", "\"\"") + '"';
  return bytes;
}

QString versionText(const FleetResult &row) {
  return row.version ? QString::number(*row.version) : QString();
}

// One decimal, with a point in every locale: 12.34 gives 12.3.
QString secondsText(const FleetResult &row) { return QString::number(row.seconds, 'f', 1); }

// One value as JSON text, escaped as QJsonDocument escapes it.
QByteArray jsonText(const QJsonValue &value) {
  // QJsonDocument takes an array or an object at the top, not a bare value. The value is therefore
  // wrapped in an array and the two brackets are cut off again: ["a"] becomes "a".
  const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);
}

} // namespace

QString modeName(const FleetResult &row) {
  // No known mode is a third state, kept apart from "not running".
  if (!row.running)
    return QStringLiteral("unknown");
  return *row.running ? QStringLiteral("running") : QStringLiteral("not running");
}

QByteArray reportCsv(const QList<FleetResult> &rows, bool withReply) {
  QByteArray out = "session,link,serial,version,mode,result,message,bytes,seconds";
  out += withReply ? ",reply\r\n" : "\r\n";
  for (const FleetResult &row : rows) {
    // Must stay in the order of the header line above, as nothing ties a cell to its column but
    // its position.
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
  // Written by hand: QJsonObject sorts its keys, and a reader of the report
  // expects the columns in the order the CSV has them.
  QByteArray out = "{\n    \"command\": " + jsonText(command) + ",\n    \"loggers\": [";
  for (qsizetype i = 0; i < rows.size(); ++i) {
    const FleetResult &row = rows[i];
    // An unknown version becomes null here, where the CSV has an empty cell. The seconds go
    // through secondsText() and back to a number, so both reports show the same rounding. The keys
    // are written unescaped, so they must stay plain literals.
    QList<std::pair<const char *, QJsonValue>> fields{
        {"session", row.sessionFile},
        {"link", row.link},
        {"serial", QString::fromLatin1(row.serialNumber)},
        {"version", row.version ? QJsonValue(*row.version) : QJsonValue()},
        {"mode", modeName(row)},
        {"result", outcomeName(row.outcome)},
        {"message", row.message},
        {"bytes", row.bytes},
        {"seconds", secondsText(row).toDouble()}};
    if (withReply)
      fields.append({"reply", row.reply});
    // The comma goes before every object but the first, which leaves none trailing after the last.
    out += i == 0 ? "\n        {" : ",\n        {";
    for (qsizetype f = 0; f < fields.size(); ++f)
      out += QByteArray(f == 0 ? "\n" : ",\n") + "            \"" + fields[f].first +
             "\": " + jsonText(fields[f].second);
    out += "\n        }";
  }
  // With no rows the bracket closes on the same line, giving "loggers": [].
  out += rows.isEmpty() ? "]\n}\n" : "\n    ]\n}\n";
  return out;
}

} // namespace qrl
