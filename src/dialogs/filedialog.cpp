#include "dialogs/filedialog.h"

namespace qrl {

bool FileDialog::Execute() {
  QString chosen = prompts().chooseFile(m_setup, InitialDir, FileName);
  if (chosen.isEmpty())
    return false;
  FileName = chosen;
  return true;
}

} // namespace qrl
