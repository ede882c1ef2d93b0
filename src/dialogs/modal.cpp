/*
 * Sends dialogs through one replaceable runner shared by the whole program; without it, anything
 * but acceptance becomes mrCancel.
 */
#include "dialogs/modal.h"

#include <QDialog>

namespace qrl {
namespace {
ModalRunner g_runner;
}

int runModal(QDialog &dialog) {
  if (g_runner)
    return g_runner(dialog);
  return dialog.exec() == QDialog::Accepted ? mrOk : mrCancel;
}

void setModalRunner(ModalRunner runner) { g_runner = std::move(runner); }

} // namespace qrl
