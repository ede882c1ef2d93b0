#pragma once

#include "dialogs/prompts.h"

namespace qrl {

// A file dialog kept by the main window between uses: its fixed spec, the
// folder it starts in and the file name it is preset with.
class FileDialog {
public:
  explicit FileDialog(FileDialogSpec spec) : m_spec(std::move(spec)) {}

  QString InitialDir;
  QString FileName;

  // Runs the dialog; on OK FileName holds the chosen path.
  bool Execute();
  const FileDialogSpec &spec() const { return m_spec; }

private:
  FileDialogSpec m_spec;
};

} // namespace qrl
