/*
 * Builds the send line's widgets and turns what is typed, as text or as hexadecimal pairs, into
 * bytes for the sender the session sets. Enter reaches sendEntry through returnPressed; the other
 * special keys are caught in eventFilter, which watches both the entry and the finder's popup. A
 * line joins the history only when the sender runs the callback handed to it, and is then saved if
 * a history file is named. Changes of the text or of the hex box go through showEntryState, so a
 * recalled line is checked like a typed one.
 */
#include "session/sendline.h"

#include "session/elidedlabel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStringListModel>
#include <QToolButton>

#include <algorithm>

namespace qrl {

SendLine::SendLine(QWidget *parent) : QFrame(parent) {
  setObjectName(QStringLiteral("SendLine"));
  setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(6, 2, 6, 2);
  auto *label = new QLabel(QStringLiteral("Send:"), this);
  m_edit = new QLineEdit(this);
  m_edit->setObjectName(QStringLiteral("SendText"));
  m_edit->setPlaceholderText(QStringLiteral("Enter sends; Up/Down, Ctrl+R: lines sent before"));
  label->setBuddy(m_edit);
  // Why the entry is red, where it can be read without the mouse; it takes a
  // share of the room, not the entry's, and is cut to it.
  m_entryProblem = new ElidedLabel(this);
  m_entryProblem->setObjectName(QStringLiteral("SendProblem"));
  m_entryProblem->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_entryProblem->hide();
  m_historyButton = new QToolButton(this);
  m_historyButton->setObjectName(QStringLiteral("SendHistory"));
  m_historyButton->setArrowType(Qt::DownArrow);
  m_historyButton->setToolTip(QStringLiteral("Lines sent before (Ctrl+R finds one)"));
  m_hex = new QCheckBox(QStringLiteral("He&x"), this);
  m_hex->setObjectName(QStringLiteral("SendHex"));
  m_hex->setToolTip(QStringLiteral("Send bytes written as hexadecimal pairs, such as 01 A5 04"));
  // Alt+X and a click switch it and leave the keyboard in the entry, where a
  // blank is part of the line rather than another switch.
  m_hex->setFocusPolicy(Qt::TabFocus);
  m_lineEnd = new QComboBox(this);
  m_lineEnd->setObjectName(QStringLiteral("SendLineEnd"));
  m_lineEnd->setToolTip(QStringLiteral("Line end sent after the line"));
  for (const auto &[caption, end] : kLineEndChoices)
    m_lineEnd->addItem(QLatin1String(caption), int(end));
  // Needs the items added above: setLineEnd finds its choice by the stored value.
  setLineEnd(LineEnd::CR);
  row->addWidget(label);
  // While the problem label is hidden the entry has all the spare width; once it shows, 500 spare
  // pixels split 3 to 2, 300 for the entry and 200 for the label.
  row->addWidget(m_edit, 3);
  row->addWidget(m_entryProblem, 2);
  row->addWidget(m_historyButton);
  row->addWidget(m_hex);
  row->addWidget(m_lineEnd);

  m_finderLines = new QStringListModel(this);
  m_finder = new QCompleter(m_finderLines, this);
  // Tied with setWidget rather than the entry's setCompleter, so typing does not open the list;
  // only showHistoryList does.
  m_finder->setWidget(m_edit);
  m_finder->setFilterMode(Qt::MatchContains);
  m_finder->setCaseSensitivity(Qt::CaseInsensitive);
  m_finder->setCompletionMode(QCompleter::PopupCompletion);
  m_finder->setMaxVisibleItems(12);
  connect(m_finder, qOverload<const QString &>(&QCompleter::activated), m_edit,
          &QLineEdit::setText);

  connect(m_edit, &QLineEdit::returnPressed, this, &SendLine::sendEntry);
  connect(m_edit, &QLineEdit::textChanged, this, &SendLine::showEntryState);
  connect(m_hex, &QCheckBox::toggled, this, &SendLine::showEntryState);
  connect(m_historyButton, &QToolButton::clicked, this, [this] { showHistoryList({}); });
  // The box emits activated for the user's choice only, so setLineEnd called from code does not
  // emit lineEndChanged.
  connect(m_lineEnd, &QComboBox::activated, this, [this] { emit lineEndChanged(lineEnd()); });
  m_edit->installEventFilter(this);
  // Ahead of the finder's own filter, which would first hand Enter to the
  // entry and so send what was typed.
  m_finder->popup()->installEventFilter(this);
  hide();
}

void SendLine::open() {
  show();
  m_edit->setFocus(Qt::ShortcutFocusReason);
}

bool SendLine::hasKeyboard() const { return isAncestorOf(QApplication::focusWidget()); }

LineEnd SendLine::lineEnd() const { return LineEnd(m_lineEnd->currentData().toInt()); }

// The value must be one of kLineEndChoices: for another, findData gives -1, the box is left
// without a selection and lineEnd() reads 0.
void SendLine::setLineEnd(LineEnd end) {
  m_lineEnd->setCurrentIndex(m_lineEnd->findData(int(end)));
}

void SendLine::setHistoryFile(const QString &path) {
  if (path == m_historyFile)
    return;
  m_historyFile = path;
  if (path.isEmpty())
    return;
  // Asked before load, after which lines from the file would count too. Only lines sent while no
  // file held them make a save necessary here.
  const bool heldLines = !m_history.lines().isEmpty();
  m_history.load(path);
  if (heldLines)
    saveHistory();
}

QString SendLine::entryError() const {
  return m_hex->isChecked() ? parseHexPairs(m_edit->text()).error : QString();
}

void SendLine::showEntryState() {
  const QString error = entryError();
  // Red as the settings dialogs mark a field they refuse, dark enough for
  // white text to be read on it.
  m_edit->setStyleSheet(
      error.isEmpty() ? QString()
                      : QStringLiteral("QLineEdit { background-color: darkred; color: white; }"));
  m_edit->setToolTip(error);
  m_entryProblem->setText(error);
  m_entryProblem->setVisible(!error.isEmpty());
}

bool SendLine::sendEntry() {
  const QString text = m_edit->text();
  const HexParse line = consoleLineBytes(text, m_hex->isChecked(), lineEnd());
  if (!line.ok())
    return false;
  const QByteArray &bytes = line.bytes;
  // Takes the text by value, because the entry may be cleared long before held bytes go out and
  // this runs. It also uses this object, which must still exist then.
  const auto remember = [this, text] {
    m_history.add(text);
    saveHistory();
  };
  // An unset sender is tested before the call, since calling an empty std::function throws. On
  // each false return the entry keeps its text for another try.
  if (bytes.isEmpty() || !m_sender || !m_sender(bytes, remember))
    return false;
  m_edit->clear();
  return true;
}

// Without a file name the history lives in memory only, and that is no error.
void SendLine::saveHistory() {
  QString error;
  if (!m_historyFile.isEmpty() && !m_history.save(m_historyFile, error))
    emit historyError(error);
}

void SendLine::findInHistory() { showHistoryList(m_edit->text()); }

// The finder lists matches in model order, so reversing the lines puts the newest on top. An empty
// filter, as the button passes, matches all of them; "ver" would find "SHOW VERSION", as case is
// ignored and the match may be anywhere.
void SendLine::showHistoryList(const QString &filter) {
  QStringList newestFirst = m_history.lines();
  std::reverse(newestFirst.begin(), newestFirst.end());
  m_finderLines->setStringList(newestFirst);
  m_edit->setFocus(Qt::OtherFocusReason);
  m_finder->setCompletionPrefix(filter);
  m_finder->complete();
}

// Enter, Return or Tab on the list of lines sent before puts the chosen one in
// the entry and sends nothing: the next Enter sends it.
bool SendLine::pickFromHistoryList(const QKeyEvent &key) {
  if (key.key() != Qt::Key_Return && key.key() != Qt::Key_Enter && key.key() != Qt::Key_Tab)
    return false;
  const QModelIndex chosen = m_finder->popup()->currentIndex();
  m_finder->popup()->hide();
  if (chosen.isValid())
    m_edit->setText(chosen.data().toString());
  // The key is consumed even when no row was chosen, so Enter then just closes the list and does
  // not send the entry.
  return true;
}

// Returning true keeps a key from the watched widget; the rest goes on to it as usual.
bool SendLine::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() != QEvent::KeyPress)
    return QFrame::eventFilter(watched, event);
  const auto *key = static_cast<QKeyEvent *>(event);
  if (watched == m_finder->popup())
    return pickFromHistoryList(*key) || QFrame::eventFilter(watched, event);
  if (watched != m_edit)
    return QFrame::eventFilter(watched, event);
  if (key->key() == Qt::Key_Up) {
    m_edit->setText(m_history.older(m_edit->text()));
    return true;
  }
  if (key->key() == Qt::Key_Down) {
    m_edit->setText(m_history.newer(m_edit->text()));
    return true;
  }
  if (key->key() == Qt::Key_Escape) {
    emit keyboardReturned();
    return true;
  }
  if (key->key() == Qt::Key_R && key->modifiers() == Qt::ControlModifier) {
    findInHistory();
    return true;
  }
  // Any other key that gets this far, a cursor key included, ends stepping through the history.
  // Enter is left out and passes on to the entry, whose returnPressed sends the line.
  if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
    m_history.stopBrowsing();
  return QFrame::eventFilter(watched, event);
}

} // namespace qrl
