/*
 * Text is judged at each edit by validate, which leaves anything short of a number in range as
 * unfinished, and QSpinBox calls fixup when editing ends on such text to turn it into a value it
 * can take.
 */
#include "dialogs/spinedit.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace qrl {

TCSpinEdit::TCSpinEdit(QWidget *parent) : QSpinBox(parent) {
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
}

QValidator::State TCSpinEdit::validate(QString &text, int &) const {
  static const QRegularExpression number(QStringLiteral("^-?[0-9]*$"));
  const QString digits = text.trimmed();
  if (!number.match(digits).hasMatch())
    return QValidator::Invalid;
  // An empty box, a lone minus and a number too long for an int leave ok false, so they count as
  // unfinished.
  bool ok = false;
  const int value = digits.toInt(&ok);
  return ok && value >= minimum() && value <= maximum() ? QValidator::Acceptable
                                                        : QValidator::Intermediate;
}

void TCSpinEdit::fixup(QString &text) const {
  const QString digits = text.trimmed();
  bool ok = false;
  qlonglong value = digits.toLongLong(&ok);
  // Only digits get this far, so a longer run than an integer holds is past an end.
  if (!ok)
    value = digits.size() <= 1                    ? 0
            : digits.startsWith(QLatin1Char('-')) ? std::numeric_limits<qlonglong>::min()
                                                  : std::numeric_limits<qlonglong>::max();
  // With a range of 0 to 65535, 99999 becomes 65535 and -5 becomes 0.
  text = QString::number(std::clamp<qlonglong>(value, minimum(), maximum()));
}

} // namespace qrl
