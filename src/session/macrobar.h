#pragma once

#include "console/macrokeys.h"

#include <QFrame>
#include <QList>

class QLabel;
class QPushButton;

namespace qrl {

// The row of macro key buttons under a session's terminal: one per key that is
// set, "F1 label". The buttons never take the keyboard, so typing goes on in
// the terminal after a click.
class MacroBar : public QFrame {
  Q_OBJECT
public:
  explicit MacroBar(QWidget *parent = nullptr);

  void setKeys(const QList<MacroKey> &keys);
  // The button of key `index` (0 for F1); hidden when the key is unset.
  QPushButton *button(int index) const { return m_buttons.value(index); }

signals:
  void keyPressed(int index);

private:
  QList<QPushButton *> m_buttons;
  QLabel *m_none;
};

} // namespace qrl
