#pragma once

#include <QString>

namespace qrl {

class FileDialog;

// What a session window needs from the main window that owns it.
class SessionHost {
public:
  virtual ~SessionHost() = default;
  virtual void UpdateCommandState() = 0;
  virtual int CameraSize() const = 0;
  // The configuration folder: where the open and save dialogs start.
  virtual QString ConfigFolder() const = 0;
  virtual void SetConfigFolder(const QString &folder) = 0;
  virtual FileDialog &SaveDlg() = 0;
  virtual FileDialog &SavePictureDlg() = 0;
  virtual int SessionCount() const = 0;
};

// The one main window, as the sessions see it. Null in tests that run a
// session without one.
extern SessionHost *MainFrm;

} // namespace qrl
