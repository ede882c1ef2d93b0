/*
 * Turns function-key texts into configuration values and back, and picks the caption a key shows.
 * Storing percent-encodes label and text around a plain form word; reading splits at the commas
 * first and decodes afterwards, so an encoded comma never splits a field.
 */
#include "console/macrokeys.h"

namespace qrl {
namespace {

constexpr int kCaptionChars = 12;

QByteArray formWord(const MacroKey &key) { return key.hex ? "HEX" : lineEndKey(key.end); }

// Blanks are kept readable inside a field but not at its ends, which a hand
// edit of the file would lose.
QByteArray encodedField(const QString &field) {
  QByteArray out = field.toUtf8().toPercentEncoding(" !\"#$&'()*+/:;<=>?@[\\]^`{|}", ",");
  // A field of one blank becomes "%20" here and no longer ends in a blank, so the second test
  // leaves it alone.
  if (out.startsWith(' '))
    out.replace(0, 1, "%20");
  if (out.endsWith(' '))
    out.replace(out.size() - 1, 1, "%20");
  return out;
}

QString decodedField(const QByteArray &field) {
  return QString::fromUtf8(QByteArray::fromPercentEncoding(field));
}

} // namespace

QString MacroKey::caption() const {
  if (!label.isEmpty())
    return label;
  // Thirteen characters become the first eleven and an ellipsis, twelve in all.
  return text.size() > kCaptionChars ? text.left(kCaptionChars - 1) + QChar(0x2026) : text;
}

QByteArray MacroKey::encoded() const {
  return encodedField(label) + ',' + formWord(*this) + ',' + encodedField(text);
}

std::optional<MacroKey> MacroKey::decoded(const QByteArray &value) {
  const QList<QByteArray> fields = value.split(',');
  if (fields.size() != 3)
    return std::nullopt;
  MacroKey key;
  key.label = decodedField(fields[0]).left(kMaxLabelChars);
  key.text = decodedField(fields[2]);
  const QByteArray form = fields[1].trimmed().toUpper();
  // An unknown word reads as CR, so "XYZ" comes back as "CR", differs and is refused.
  if (form == "HEX") {
    key.hex = true;
  } else if (form == lineEndKey(lineEndFromKey(form))) {
    key.end = lineEndFromKey(form);
  } else {
    return std::nullopt;
  }
  return key;
}

QByteArray macroKeyName(int index) { return "MACRO" + QByteArray::number(index + 1); }

QList<MacroKey> macroKeysFrom(const Configuration &configuration) {
  QList<MacroKey> keys;
  for (int i = 0; i < MacroKey::kCount; ++i)
    keys << MacroKey::decoded(configuration.value(macroKeyName(i))).value_or(MacroKey{});
  return keys;
}

void storeMacroKeys(Configuration &configuration, const QList<MacroKey> &keys) {
  for (int i = 0; i < MacroKey::kCount; ++i) {
    // Positions past the end of a short list count as unset.
    const bool set = i < keys.size() && keys[i].isSet();
    configuration.setValue(macroKeyName(i), set ? keys[i].encoded() : QByteArray());
  }
}

} // namespace qrl
