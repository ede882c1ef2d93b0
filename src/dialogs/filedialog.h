#pragma once

#include "dialogs/prompts.h"

namespace qrl {

// A file dialog kept by the main window between uses: its fixed setup, the
// folder it starts in and the file name it is preset with.
class FileDialog {
public:
  explicit FileDialog(FileDialogSetup setup) : m_setup(std::move(setup)) {}

  QString InitialDir;
  QString FileName;

  // Runs the dialog; on OK FileName holds the chosen path.
  bool Execute();
  const FileDialogSetup &setup() const { return m_setup; }

private:
  FileDialogSetup m_setup;
};

} // namespace qrl
