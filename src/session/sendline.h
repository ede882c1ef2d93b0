#pragma once

#include "console/sendbytes.h"
#include "console/sendhistory.h"

#include <QFrame>

#include <functional>

class QCheckBox;
class QComboBox;
class QCompleter;
class QKeyEvent;
class QLineEdit;
class QStringListModel;
class QToolButton;

namespace qrl {

class ElidedLabel;

// The one-line input under a session's terminal: Enter sends the line as text
// (or as hexadecimal pairs) with the chosen line end; Up and Down step through
// the lines sent before, Ctrl+R or the drop-down finds one (choosing it only
// fills the entry), Escape hands the keyboard back to the terminal. The
// session does the sending.
class SendLine : public QFrame {
  Q_OBJECT
public:
  // Sends the bytes as typed keys go, or holds them as typed keys are held;
  // false when they could not go, and the line then stays as it is. `sent`
  // runs once they have really gone: only then is the line in the history.
  using Sender = std::function<bool(const QByteArray &bytes, std::function<void()> sent)>;

  explicit SendLine(QWidget *parent = nullptr);

  void setSender(Sender sender) { m_sender = std::move(sender); }
  // Shown with the keyboard in the line.
  void open();
  // The keyboard is in the entry or one of the line's boxes.
  bool hasKeyboard() const;

  LineEnd lineEnd() const;
  void setLineEnd(LineEnd end);
  // The history file beside the session; lines sent before it was named are kept.
  void setHistoryFile(const QString &path);
  const SendHistory &history() const { return m_history; }

  // Why Enter would send nothing now (a hexadecimal entry that is not whole
  // pairs); empty when it would send.
  QString entryError() const;
  // What Enter does; false when nothing was sent.
  bool sendEntry();
  // Ctrl+R: the lines sent before that hold what is typed, newest first.
  void findInHistory();

  QLineEdit *edit() const { return m_edit; }
  QCheckBox *hexBox() const { return m_hex; }
  QComboBox *lineEndBox() const { return m_lineEnd; }
  QToolButton *historyButton() const { return m_historyButton; }
  QCompleter *historyFinder() const { return m_finder; }

signals:
  void lineEndChanged(qrl::LineEnd end);
  // Escape: the terminal should take the keyboard.
  void keyboardReturned();
  void historyError(const QString &message);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void showEntryState();
  void showHistoryList(const QString &filter);
  bool pickFromHistoryList(const QKeyEvent &key);
  void saveHistory();

  QLineEdit *m_edit;
  ElidedLabel *m_entryProblem;
  QToolButton *m_historyButton;
  QCheckBox *m_hex;
  QComboBox *m_lineEnd;
  QCompleter *m_finder;
  QStringListModel *m_finderLines;
  SendHistory m_history;
  QString m_historyFile;
  Sender m_sender;
};

} // namespace qrl
