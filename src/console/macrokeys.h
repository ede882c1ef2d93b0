#pragma once

#include "config/configuration.h"
#include "console/sendbytes.h"

#include <QList>
#include <QString>

#include <optional>

namespace qrl {

// A text the user gave to a function key: sent as the send line would send
// it (plain text with a line end, or hexadecimal pairs), shown under a label.
//
// Stored as MACROn=LABEL,FORM,TEXT with n from 1 to 12. FORM is NONE, CR, LF,
// CRLF (plain text and that line end) or HEX. LABEL and TEXT are UTF-8 with
// "%", ",", controls, blanks at either end and every byte above 0x7E written
// as %HH, so any label and any text survive the line-per-key file.
struct MacroKey {
  static constexpr int kCount = 12;
  static constexpr int kMaxLabelChars = 16;

  QString label;
  QString text; // empty: the key is unset and sends nothing
  bool hex = false;
  LineEnd end = LineEnd::CR;

  bool isSet() const { return !text.isEmpty(); }
  // What the key sends (nothing when unset; hexadecimal pairs without a line
  // end); an error for hexadecimal that is not whole pairs.
  HexParse bytes() const {
    return isSet() ? consoleLineBytes(text, hex, hex ? LineEnd::None : end) : HexParse{};
  }
  // The label, or the text's start when there is none.
  QString caption() const;

  QByteArray encoded() const;
  static std::optional<MacroKey> decoded(const QByteArray &value);
  bool operator==(const MacroKey &) const = default;
};

// The twelve keys, F1 first; unset ones where a value is absent or unreadable.
QList<MacroKey> macroKeysFrom(const Configuration &configuration);
// Writes the keys that are set and removes the others' lines.
void storeMacroKeys(Configuration &configuration, const QList<MacroKey> &keys);
QByteArray macroKeyName(int index); // "MACRO1" for index 0

} // namespace qrl
