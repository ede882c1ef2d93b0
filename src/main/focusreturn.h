#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>

namespace qrl {

// Some window managers (twm) give the keyboard to no one when a modal box or
// dialog closes, and typed keys are lost until the terminal is clicked. This
// hands it back to the widget of `home` that has it now (a session opened from
// the box took it), or had it before the box opened, or else to `fallback()`
// (the active session's terminal).
class FocusReturn : public QObject {
public:
  FocusReturn(QWidget *home, std::function<QWidget *()> fallback);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void giveBack();
  void takeKeys();

  QWidget *m_home;
  std::function<QWidget *()> m_fallback;
  QPointer<QWidget> m_before;
  // The widget chosen for the keyboard, given it again when the main window's
  // activation follows the box closing (not a later click).
  static constexpr std::chrono::milliseconds kActivationWait{500};
  QPointer<QWidget> m_awaited;
  QDeadlineTimer m_awaitedUntil;
};

} // namespace qrl
