#pragma once

#include "config/configuration.h"
#include "dialogs/modal.h"

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QWidget>

#include <functional>

// Looks at a settings dialog as a user meets it: shown, with keyboard focus.
namespace dialogprobe {

inline qrl::Configuration configFrom(const QByteArray &text) {
  qrl::Configuration configuration;
  configuration.setText(text);
  return configuration;
}

// The named control a focused widget belongs to (the line edit inside a combo
// or spin box counts as the box).
inline QString controlName(QWidget *widget, const QDialog &dialog) {
  while (widget && widget->parentWidget() && widget->parentWidget() != &dialog &&
         widget->parentWidget()->objectName() != QLatin1String("GroupBox1"))
    widget = widget->parentWidget();
  return widget ? widget->objectName() : QString();
}

// Shows the dialog and returns the name of the control with the focus first,
// then after each of `tabs` presses of Tab.
inline QStringList focusWalk(QDialog &dialog, int tabs) {
  dialog.show();
  if (!QTest::qWaitForWindowActive(&dialog))
    return {QStringLiteral("window never became active")};
  QStringList names{controlName(QApplication::focusWidget(), dialog)};
  for (int i = 0; i < tabs; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    names << controlName(QApplication::focusWidget(), dialog);
  }
  return names;
}

// Shows a settings dialog through the modal seam, runs `steps` as the user's
// part while it is up, and returns what its own buttons and keys decided.
template <class Dialog>
int showThroughSeam(Dialog &dialog, const std::function<void(QDialog &)> &steps) {
  qrl::setModalRunner([&](QDialog &shown) {
    shown.show();
    QTest::qWaitForWindowActive(&shown);
    steps(shown);
    const int result = shown.result() == QDialog::Accepted ? qrl::mrOk : qrl::mrCancel;
    shown.hide();
    return result;
  });
  const int result = dialog.ShowModal();
  qrl::setModalRunner({});
  return result;
}

} // namespace dialogprobe
