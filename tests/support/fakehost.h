/*
 * Publishes itself through a global pointer while it lives and answers a session's calls from
 * public fields, which a test presets or inspects afterwards.
 */
#pragma once

#include "dialogs/filedialog.h"
#include "session/sessionhost.h"

// Stands in for the main window when a test drives one session on its own.
class FakeHost : public qrl::SessionHost {
public:
  int refreshes = 0;
  int cameraSize = 480;
  QString folder;
  qrl::FileDialog saveDialog{qrl::FileDialogSetup{}};
  qrl::FileDialog pictureDialog{qrl::FileDialogSetup{}};

  FakeHost() { qrl::MainFrm = this; }
  // Clears the pointer even if a later host has replaced it, so lifetimes must not overlap;
  // destroy the session before its host.
  ~FakeHost() override { qrl::MainFrm = nullptr; }

  void UpdateCommandState() override { ++refreshes; }
  int CameraSize() const override { return cameraSize; }
  QString ConfigFolder() const override { return folder; }
  void SetConfigFolder(const QString &f) override { folder = f; }
  qrl::FileDialog &SaveDlg() override { return saveDialog; }
  qrl::FileDialog &SavePictureDlg() override { return pictureDialog; }
  // Stays 0 even while a test is driving a session.
  int SessionCount() const override { return 0; }
};
