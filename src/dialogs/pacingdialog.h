#pragma once

#include "dialogs/settingsdialog.h"

class QCheckBox;
class QLineEdit;

namespace qrl {

class TCSpinEdit;

// How "Paste slowly" and "Send text file" pace a text: character and line
// delays, the prompt to wait for after each line and how long, and whether
// line ends go out as CR. Edits the session's configuration, on OK only.
class TPacingDlg : public SettingsDialog {
  Q_OBJECT
public:
  TPacingDlg(QWidget *owner, Configuration &configuration, const QString &caption);

  TCSpinEdit *CharDelaySpin, *LineDelaySpin, *WaitTimeoutSpin;
  QLineEdit *WaitForEdit;
  QCheckBox *LfAsCrCB;

protected:
  bool OKBtnClick() override;
  void showEvent(QShowEvent *event) override;
};

} // namespace qrl
