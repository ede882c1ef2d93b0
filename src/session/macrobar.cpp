#include "session/macrobar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace qrl {

MacroBar::MacroBar(QWidget *parent) : QFrame(parent) {
  setObjectName(QStringLiteral("MacroBar"));
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(4, 2, 4, 2);
  row->setSpacing(3);
  for (int i = 0; i < MacroKey::kCount; ++i) {
    auto *button = new QPushButton(this);
    button->setObjectName(QStringLiteral("MacroButton%1").arg(i + 1));
    button->setFocusPolicy(Qt::NoFocus);
    // Twelve buttons share the width; a long label is cut, its tool tip whole.
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    button->setMinimumWidth(40);
    connect(button, &QPushButton::clicked, this, [this, i] { emit keyPressed(i); });
    row->addWidget(button);
    m_buttons << button;
  }
  m_none = new QLabel(QStringLiteral("No macro keys yet: View > Macro keys... gives F1 to F12 "
                                     "a text to send."),
                      this);
  m_none->setTextFormat(Qt::PlainText);
  row->addWidget(m_none, 1);
  hide();
}

void MacroBar::setKeys(const QList<MacroKey> &keys) {
  bool any = false;
  for (int i = 0; i < m_buttons.size(); ++i) {
    const MacroKey key = keys.value(i);
    QPushButton *button = m_buttons[i];
    // "&" in a label is a character, not a shortcut letter.
    const QString caption = QStringLiteral("F%1 %2").arg(i + 1).arg(key.caption());
    button->setText(QString(caption).replace(QLatin1Char('&'), QStringLiteral("&&")));
    // Both come from the session file: shown as text, never as markup.
    button->setToolTip(QStringLiteral("<p style=\"white-space:pre\">%1<br>%2</p>")
                           .arg(caption.toHtmlEscaped(), key.text.toHtmlEscaped()));
    button->setVisible(key.isSet());
    any = any || key.isSet();
  }
  m_none->setVisible(!any);
}

} // namespace qrl
