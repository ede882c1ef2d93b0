/*
 * Runs the search bar: edits and button presses become calls on the terminal, which holds the
 * search and the current match, while the bar keeps only the text, the choices and a status line.
 * A changed text or case choice sets the search anew and then steps back once; Enter and the
 * buttons step through the search already set. Each step compares the match before and after the
 * move to tell the user of a failure or a wrap.
 */
#include "view/findbar.h"

#include "view/terminalwidget.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

namespace qrl {

FindBar::FindBar(TAdTerminal *terminal, QWidget *parent) : QFrame(parent), m_terminal(terminal) {
  setObjectName(QStringLiteral("FindBar"));
  setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(6, 2, 6, 2);
  auto *label = new QLabel(QStringLiteral("Find:"), this);
  m_text = new QLineEdit(this);
  m_text->setObjectName(QStringLiteral("FindText"));
  m_text->setClearButtonEnabled(true);
  label->setBuddy(m_text);
  m_previous = new QToolButton(this);
  m_previous->setObjectName(QStringLiteral("FindPrevious"));
  m_previous->setText(QStringLiteral("Previous"));
  m_previous->setArrowType(Qt::UpArrow);
  m_previous->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  m_previous->setToolTip(QStringLiteral("Previous match, further up (Shift+Enter)"));
  m_next = new QToolButton(this);
  m_next->setObjectName(QStringLiteral("FindNext"));
  m_next->setText(QStringLiteral("Next"));
  m_next->setArrowType(Qt::DownArrow);
  m_next->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  m_next->setToolTip(QStringLiteral("Next match, further down (Enter)"));
  m_case = new QCheckBox(QStringLiteral("Match ca&se"), this);
  m_case->setObjectName(QStringLiteral("FindCase"));
  m_wrap = new QCheckBox(QStringLiteral("W&rap around"), this);
  m_wrap->setObjectName(QStringLiteral("FindWrap"));
  m_wrap->setChecked(true);
  m_status = new QLabel(this);
  m_status->setObjectName(QStringLiteral("FindStatus"));
  auto *closeButton = new QToolButton(this);
  closeButton->setObjectName(QStringLiteral("FindClose"));
  closeButton->setText(QStringLiteral("x"));
  closeButton->setAutoRaise(true);
  closeButton->setToolTip(QStringLiteral("Close (Escape)"));
  row->addWidget(label);
  row->addWidget(m_text, 1);
  row->addWidget(m_previous);
  row->addWidget(m_next);
  row->addWidget(m_case);
  row->addWidget(m_wrap);
  row->addWidget(m_status);
  row->addWidget(closeButton);

  // The wrap box has no connection: step reads it at the next move, and toggling it leaves the
  // current match alone.
  connect(m_text, &QLineEdit::textChanged, this, &FindBar::searchChanged);
  connect(m_case, &QCheckBox::toggled, this, &FindBar::searchChanged);
  connect(m_next, &QToolButton::clicked, this, &FindBar::findNext);
  connect(m_previous, &QToolButton::clicked, this, &FindBar::findPrevious);
  connect(closeButton, &QToolButton::clicked, this, &FindBar::close);
  // The filter sees Enter and Escape before the line edit does.
  m_text->installEventFilter(this);
  hide();
}

void FindBar::open() {
  show();
  m_text->setFocus(Qt::ShortcutFocusReason);
  m_text->selectAll();
  // The text may still be there from the last time: show its matches again.
  if (!m_text->text().isEmpty())
    searchChanged();
}

// The text stays in the edit for the next open, which has to set the search again. QWidget::close
// is not virtual, so a call through a QWidget pointer would not come here and would leave the
// search set.
void FindBar::close() {
  hide();
  m_terminal->setSearch({}, true);
  m_terminal->setFocus(Qt::OtherFocusReason);
}

QString FindBar::statusText() const { return m_status->text(); }

void FindBar::showStatus(const QString &text, bool failed) {
  m_status->setText(text);
  m_status->setStyleSheet(failed ? QStringLiteral("color: red;") : QString());
}

// An empty text is passed on too, which replaces the old search; the status is cleared here
// because step returns at once without a text.
void FindBar::searchChanged() {
  m_terminal->setSearch(m_text->text(), m_case->isChecked());
  showStatus({});
  if (!m_text->text().isEmpty())
    step(false);
}

void FindBar::findNext() { step(true); }
void FindBar::findPrevious() { step(false); }

void FindBar::step(bool forward) {
  if (m_text->text().isEmpty())
    return;
  // Taken before findNext, which may move the current match.
  const TextMatch before = m_terminal->currentMatch();
  if (!m_terminal->findNext(forward, m_wrap->isChecked())) {
    // An earlier match means the text exists but not further this way, as can happen with wrap
    // off.
    showStatus(before.found() ? QStringLiteral("No more matches") : QStringLiteral("Not found"),
               true);
    return;
  }
  const TextMatch now = m_terminal->currentMatch();
  const bool wrapped =
      before.found() &&
      (forward ? std::pair(now.line, now.column) <= std::pair(before.line, before.column)
               : std::pair(now.line, now.column) >= std::pair(before.line, before.column));
  showStatus(wrapped ? QStringLiteral("Wrapped around") : QString());
}

// Catches Escape when the focus is on a button or check box, which pass the key up to their
// parent.
void FindBar::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QFrame::keyPressEvent(event);
}

bool FindBar::eventFilter(QObject *watched, QEvent *event) {
  if (watched == m_text && event->type() == QEvent::KeyPress) {
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      // Shift turns the direction: Enter gives step(true), Shift+Enter step(false). Returning true
      // keeps the key from the line edit, even when there is no text to find.
      step(!(key->modifiers() & Qt::ShiftModifier));
      return true;
    }
    if (key->key() == Qt::Key_Escape) {
      close();
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

} // namespace qrl
