#include "main/focusreturn.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

namespace qrl {

FocusReturn::FocusReturn(QWidget *home, std::function<QWidget *()> fallback)
    : QObject(home), m_home(home), m_fallback(std::move(fallback)) {
  qApp->installEventFilter(this);
}

bool FocusReturn::eventFilter(QObject *watched, QEvent *event) {
  const auto type = event->type();
  if (type == QEvent::WindowActivate && watched == m_home && m_awaited &&
      !m_awaitedUntil.hasExpired()) {
    // Qt gives the keyboard to the active session window's frame as the main
    // window becomes active again; the widget chosen takes it back after.
    // Later, the user activated it, and what was clicked keeps the keyboard.
    QTimer::singleShot(0, this, [this] { takeKeys(); });
    return false;
  }
  if (type != QEvent::Show && type != QEvent::Hide)
    return false;
  auto *window = qobject_cast<QWidget *>(watched);
  if (!window || !window->isWindow() || window == m_home || !window->isModal())
    return false;
  if (type == QEvent::Show) {
    // The main window's own focus widget, which a window manager that does
    // not activate it leaves set too; a box over a dialog changes nothing.
    if (QWidget *focus = m_home->focusWidget())
      m_before = focus;
  } else {
    // After the box is gone from the screen and Qt has done its own part.
    QTimer::singleShot(0, this, [this] { giveBack(); });
  }
  return false;
}

namespace {
bool canTakeKeys(const QWidget *widget) {
  return widget && widget->isVisible() && widget->isEnabled();
}
} // namespace

void FocusReturn::giveBack() {
  if (QApplication::activeModalWidget() || !m_home->isVisible())
    return;
  m_home->activateWindow();
  // A widget given the keyboard since the box opened (a session opened from
  // it) keeps it; the one from before is for a window manager that left none.
  QWidget *target = m_home->focusWidget();
  if (!canTakeKeys(target))
    target = m_before;
  if (!canTakeKeys(target))
    target = m_fallback();
  // Now, for a window manager that never activates the main window again,
  // and once more if the activation comes a moment later.
  m_awaited = target;
  m_awaitedUntil.setRemainingTime(kActivationWait);
  takeKeys();
}

void FocusReturn::takeKeys() {
  // A terminal still hidden takes the keyboard itself when its link comes up.
  if (m_awaited && m_awaited->isVisible())
    m_awaited->setFocus(Qt::OtherFocusReason);
}

} // namespace qrl
