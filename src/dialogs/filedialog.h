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
  // Where it opens: InitialDir, else the folder of FileName, else the home
  // folder; always a folder that exists, never the last one any dialog of the
  // program showed (that may belong to another session).
  QString startFolder() const;
  const FileDialogSetup &setup() const { return m_setup; }

private:
  FileDialogSetup m_setup;
};

// Where the folder browser opens: `remembered` when it is an existing folder,
// else the desktop folder when there is one, else the home folder.
QString folderBrowserStart(const QString &remembered);

} // namespace qrl
