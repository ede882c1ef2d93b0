#pragma once

#include <QFrame>

namespace qrl {

class ElidedLabel;

// The session's status line: the link status at the left, the last link error
// in red at the right, or on a second row when the two do not fit on one. The
// status's bracketed link state stays whole while the address before it is
// cut. Both show their whole text as a tool tip.
class StatusLine : public QFrame {
  Q_OBJECT
public:
  explicit StatusLine(QWidget *parent = nullptr);

  // `address` is cut before `state` is.
  void setStatus(const QString &address, const QString &state);
  // Bytes the line has held back for a while, shown after the state; 0 clears.
  void setHeld(qint64 waiting);
  // A request is out and its reply not yet in: said after the state.
  void setAwaitingReply(bool awaiting);
  ElidedLabel *status() const { return m_status; }
  ElidedLabel *error() const { return m_error; }

protected:
  bool event(QEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;

private:
  void arrange();
  void showStatus();

  ElidedLabel *m_status;
  ElidedLabel *m_error;
  QString m_address;
  QString m_state;
  qint64 m_held = 0;
  bool m_awaitingReply = false;
};

} // namespace qrl
