#pragma once

#include <QFrame>

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace qrl {

class TAdTerminal;

// The search bar under a terminal: a text, case and wrap choices, next and
// previous. Typing looks back from the bottom of the view, so the newest
// match above comes first; Enter goes on down, Shift+Enter up.
class FindBar : public QFrame {
  Q_OBJECT
public:
  explicit FindBar(TAdTerminal *terminal, QWidget *parent = nullptr);

  // Shows the bar with its text selected, ready for a new one.
  void open();
  // Hides it and takes the highlights away; the keyboard goes back to the terminal.
  void close();
  void findNext();
  void findPrevious();

  QLineEdit *textEdit() const { return m_text; }
  QCheckBox *caseBox() const { return m_case; }
  QCheckBox *wrapBox() const { return m_wrap; }
  QString statusText() const;

protected:
  void keyPressEvent(QKeyEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void searchChanged();
  void step(bool forward);
  void showStatus(const QString &text, bool failed = false);

  TAdTerminal *m_terminal;
  QLineEdit *m_text;
  QCheckBox *m_case;
  QCheckBox *m_wrap;
  QToolButton *m_previous;
  QToolButton *m_next;
  QLabel *m_status;
};

} // namespace qrl
