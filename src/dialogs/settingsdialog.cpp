/*
 * The frame shared by the settings dialogs: a window of fixed size with OK and Cancel stacked at
 * the right edge, and helpers for placing and marking fields. A derived constructor adds its
 * controls once this one has finished, and ShowModal() runs the result. OK calls the derived
 * OKBtnClick(), which checks and stores the fields; Cancel closes without calling it.
 */
#include "dialogs/settingsdialog.h"

#include "dialogs/modal.h"

#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>

namespace qrl {
namespace {

constexpr int kMarginPx = 8;
constexpr QSize kButtonSize{75, 25};
constexpr int kButtonStepPx = 31;

QPoint buttonPlace(int clientWidth, int row) {
  // For a width of 518 the buttons start at 518 - 8 - 75 = 435; the second is at 8 + 31 = 39, six
  // pixels below the first.
  return {clientWidth - kMarginPx - kButtonSize.width(), kMarginPx + row * kButtonStepPx};
}

} // namespace

SettingsDialog::SettingsDialog(QWidget *owner, Configuration &configuration, const QString &caption,
                               QSize clientSize)
    : QDialog(owner), m_config(configuration), m_designSize(clientSize) {
  setWindowTitle(caption);
  setFont(QFont(QStringLiteral("Arial"), 8));
  setFixedSize(clientSize);
  OKBtn = addControl<QPushButton>("OKBtn", {buttonPlace(clientSize.width(), 0), kButtonSize});
  OKBtn->setText(QStringLiteral("OK"));
  OKBtn->setDefault(true);
  CancelBtn =
      addControl<QPushButton>("CancelBtn", {buttonPlace(clientSize.width(), 1), kButtonSize});
  CancelBtn->setText(QStringLiteral("Cancel"));
  connect(OKBtn, &QPushButton::clicked, this, [this] {
    // False means a field was refused: the dialog stays open for the user to correct it.
    if (OKBtnClick())
      accept();
  });
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

int SettingsDialog::ShowModal() { return runModal(*this); }

void SettingsDialog::markInvalid(QWidget *field, bool invalid) {
  // An empty style sheet gives the field its normal look back.
  field->setStyleSheet(invalid ? QStringLiteral("background-color: red;") : QString());
}

void SettingsDialog::storeText(const QByteArray &key, const QString &text) {
  // Characters outside Latin-1 are lost here, so this suits only fields that are read back as
  // Latin-1.
  m_config.setValue(key, text.toLatin1());
}

QLabel *SettingsDialog::addLabel(const QString &text, const QRect &geometry, QWidget *parent,
                                 Qt::Alignment alignment) {
  // The parent widget owns the label, so callers need not keep or delete the pointer.
  auto *label = new QLabel(text, parent ? parent : this);
  label->setGeometry(geometry);
  label->setAlignment(alignment);
  // Text of the program's own, never markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

void SettingsDialog::setTabChain(std::initializer_list<QWidget *> widgets) {
  QWidget *previous = nullptr;
  for (QWidget *widget : widgets) {
    // Links neighbours pairwise: {A, B, C} sets A to B, then B to C.
    if (previous)
      QWidget::setTabOrder(previous, widget);
    previous = widget;
  }
}

void SettingsDialog::resizeEvent(QResizeEvent *event) {
  QDialog::resizeEvent(event);
  // Uses the current width, so the buttons follow the right edge in a dialog that allows widening.
  OKBtn->move(buttonPlace(width(), 0));
  CancelBtn->move(buttonPlace(width(), 1));
}

} // namespace qrl
