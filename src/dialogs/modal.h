#pragma once

#include <functional>

class QDialog;

namespace qrl {

// Modal results of the settings dialogs.
enum ModalResult { mrNone = 0, mrOk = 1, mrCancel = 2 };

// Shows a settings dialog modally. Tests replace the runner with one that
// fills the controls (found by object name) and presses OK or Cancel.
int runModal(QDialog &dialog);
using ModalRunner = std::function<int(QDialog &)>;
void setModalRunner(ModalRunner runner); // empty restores QDialog::exec

} // namespace qrl
