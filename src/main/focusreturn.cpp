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

void FocusReturn::giveBack() {
  if (QApplication::activeModalWidget() || !m_home->isVisible())
    return;
  m_home->activateWindow();
  QWidget *target = m_before;
  if (!target || !target->isVisible() || !target->isEnabled())
    target = m_fallback();
  // A terminal still hidden takes the keyboard itself when its link comes up.
  if (target && target->isVisible())
    target->setFocus(Qt::OtherFocusReason);
}

} // namespace qrl
