/*
 * Edits the pacing of sent text as one Pacing value. The constructor builds the controls, then
 * shows what Pacing::fromConfiguration() returns; OKBtnClick() builds a new Pacing from the
 * controls and has it store itself. The configuration keys and their format are therefore Pacing's
 * concern, and a new setting needs a control, a line in the constructor and a line in
 * OKBtnClick().
 */
#include "dialogs/pacingdialog.h"

#include "console/pacedsender.h"
#include "dialogs/spinedit.h"
#include "terminal/cp437.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

namespace qrl {
namespace {

constexpr QSize kClientSize{372, 168};
constexpr int kFieldHeightPx = 21;
constexpr int kLabelWidthPx = 170;
constexpr int kFieldLeftPx = 182;
constexpr int kFieldWidthPx = 90;

QRect labelRect(int row) { return {8, 10 + row * 30, kLabelWidthPx, kFieldHeightPx}; }
// Rows are 30 apart: row 3 starts at 10 + 3 * 30 = 100, and the check box takes the place of row 4
// at 130. Fields end at 182 + 90 = 272, short of the buttons at 289.
QRect fieldRect(int row) { return {kFieldLeftPx, 10 + row * 30, kFieldWidthPx, kFieldHeightPx}; }

} // namespace

TPacingDlg::TPacingDlg(QWidget *owner, Configuration &cfg, const QString &caption)
    : SettingsDialog(owner, cfg, caption, kClientSize) {
  addLabel(QStringLiteral("Character delay (ms, 0-1000)"), labelRect(0));
  CharDelaySpin = addControl<TCSpinEdit>("CharDelaySpin", fieldRect(0));
  // The limit comes from Pacing, but the figures in the label are written out by hand and must be
  // changed along with it; the line delay below is the same.
  CharDelaySpin->setRange(0, int(Pacing::kMaxCharDelay.count()));
  addLabel(QStringLiteral("Line delay (ms, 0-10,000)"), labelRect(1));
  LineDelaySpin = addControl<TCSpinEdit>("LineDelaySpin", fieldRect(1));
  LineDelaySpin->setRange(0, int(Pacing::kMaxLineDelay.count()));
  addLabel(QStringLiteral("After each line wait for"), labelRect(2));
  WaitForEdit = addControl<QLineEdit>("WaitForEdit", fieldRect(2));
  WaitForEdit->setPlaceholderText(QStringLiteral("nothing"));
  WaitForEdit->setToolTip(QStringLiteral("The logger's prompt, such as \"> \"; empty: no wait"));
  addLabel(QStringLiteral("for at most (ms)"), labelRect(3));
  WaitTimeoutSpin = addControl<TCSpinEdit>("WaitTimeoutSpin", fieldRect(3));
  WaitTimeoutSpin->setRange(int(Pacing::kMinWaitTimeout.count()),
                            int(Pacing::kMaxWaitTimeout.count()));
  LfAsCrCB = addControl<QCheckBox>("LfAsCrCB", {8, 10 + 4 * 30, 260, kFieldHeightPx});
  LfAsCrCB->setText(QStringLiteral("Send LF as CR (CR LF too)"));
  // The fields come before the buttons here, matching the focus set on the first delay below.
  // Enter still reaches OK from a field that leaves the key alone, as OK is the default button.
  setTabChain(
      {CharDelaySpin, LineDelaySpin, WaitForEdit, WaitTimeoutSpin, LfAsCrCB, OKBtn, CancelBtn});

  const Pacing pacing = Pacing::fromConfiguration(m_config);
  CharDelaySpin->setValue(int(pacing.charDelay.count()));
  LineDelaySpin->setValue(int(pacing.lineDelay.count()));
  // The prompt is kept as code page 437 bytes, so it is decoded for display and encoded again on
  // OK.
  WaitForEdit->setText(cp437Decode(pacing.waitFor));
  WaitTimeoutSpin->setValue(int(pacing.waitTimeout.count()));
  LfAsCrCB->setChecked(pacing.lineEndsAsCr);
  CharDelaySpin->setFocus();
}

// Typing a number replaces the delay shown, and Enter takes it: the field's
// own showing puts the cursor back, so this comes after it.
void TPacingDlg::showEvent(QShowEvent *event) {
  SettingsDialog::showEvent(event);
  CharDelaySpin->selectAll();
}

// Never refuses: the numbers have their ranges, and an empty prompt is a valid choice that means
// no wait.
bool TPacingDlg::OKBtnClick() {
  Pacing pacing;
  pacing.charDelay = std::chrono::milliseconds(CharDelaySpin->value());
  pacing.lineDelay = std::chrono::milliseconds(LineDelaySpin->value());
  // The prompt is matched against the logger's bytes, in its code page.
  pacing.waitFor = cp437Encode(WaitForEdit->text());
  pacing.waitTimeout = std::chrono::milliseconds(WaitTimeoutSpin->value());
  pacing.lineEndsAsCr = LfAsCrCB->isChecked();
  pacing.store(m_config);
  return true;
}

} // namespace qrl
