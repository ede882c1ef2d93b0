#pragma once

#include "config/configuration.h"

#include <QDialog>

class QGridLayout;
class QPushButton;
class QComboBox;
class QLineEdit;
class QSpinBox;
class QCheckBox;

namespace qrl {

// Common frame of the three link settings dialogs: they edit the caller's
// configuration in place, write only on OK, and mark a failed field red
// instead of showing a message.
class SettingsDialog : public QDialog {
  Q_OBJECT
public:
  // mrOk or mrCancel, through the replaceable modal runner.
  int ShowModal();

protected:
  SettingsDialog(QWidget *owner, Configuration &configuration, const QString &caption);
  // Validates and writes the configuration; false keeps the dialog open.
  virtual bool OKBtnClick() = 0;
  static void markInvalid(QWidget *field, bool invalid);

  Configuration &m_config;
  QGridLayout *m_fields;
  QPushButton *OKBtn;
  QPushButton *CancelBtn;
};

// Serial port and line settings.
class TCOMPropDlg : public SettingsDialog {
  Q_OBJECT
public:
  TCOMPropDlg(QWidget *owner, Configuration &configuration);

protected:
  bool OKBtnClick() override;

private:
  QComboBox *deviceComboBox, *dataComboBox, *parityComboBox, *speedComboBox, *stopComboBox,
      *flowComboBox;
};

// TCP server and, for a remote logger, the relay target and credentials.
class TTCPPropDlg : public SettingsDialog {
  Q_OBJECT
public:
  TTCPPropDlg(QWidget *owner, Configuration &configuration);
  void LinkCBClick();

protected:
  bool OKBtnClick() override;

private:
  QLineEdit *HostEdit, *SNEdit, *UsrEdit, *PswEdit;
  QSpinBox *TCPSpin;
  QCheckBox *LinkCB;
  QList<QWidget *> m_relayFields;
};

// Modem and number to dial.
class TModemPropDlg : public SettingsDialog {
  Q_OBJECT
public:
  TModemPropDlg(QWidget *owner, Configuration &configuration);

protected:
  bool OKBtnClick() override;

private:
  QComboBox *ModemBox;
  QLineEdit *phoneEdit;
};

} // namespace qrl
