#pragma once

#include <QSpinBox>

namespace qrl {

// A number box that takes any run of digits while typing and settles it when
// editing ends: no number reads as 0, a number past either end of the range
// becomes that end. A plain spin box would refuse the fifth digit of 99999 and
// keep its old value for an emptied box.
class TCSpinEdit : public QSpinBox {
  Q_OBJECT
public:
  explicit TCSpinEdit(QWidget *parent = nullptr);

protected:
  QValidator::State validate(QString &text, int &pos) const override;
  void fixup(QString &text) const override;
};

} // namespace qrl
