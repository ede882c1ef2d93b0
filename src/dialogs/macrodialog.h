#pragma once

#include "console/macrokeys.h"
#include "dialogs/settingsdialog.h"

#include <QList>

class QComboBox;
class QLineEdit;

namespace qrl {

// The twelve macro keys of a session: per key a label, a text and how the text
// goes (plain with a line end, or hexadecimal pairs). Edits the session's
// configuration, on OK only; a hexadecimal text that is not whole pairs is
// marked red and keeps the dialog open.
class TMacroKeysDlg : public SettingsDialog {
  Q_OBJECT
public:
  TMacroKeysDlg(QWidget *owner, Configuration &configuration);

  // One of each per key, F1 first.
  QList<QLineEdit *> LabelEdits, TextEdits;
  QList<QComboBox *> FormBoxes;

protected:
  bool OKBtnClick() override;

private:
  MacroKey keyInRow(int row) const;
  void showRow(int row, const MacroKey &key);
};

} // namespace qrl
