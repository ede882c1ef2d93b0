#pragma once

#include "config/configuration.h"

#include <QDialog>
#include <QPushButton>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;

namespace qrl {

class TCSpinEdit;

// Common frame of the three link settings dialogs: they edit the caller's
// configuration in place, write only on OK, and mark a failed field red
// instead of showing a message. Controls sit where a fixed layout puts them,
// in Arial 8 pt (or the closest font installed).
class SettingsDialog : public QDialog {
  Q_OBJECT
public:
  // mrOk or mrCancel, through the replaceable modal runner.
  int ShowModal();

  QPushButton *OKBtn;
  QPushButton *CancelBtn;

protected:
  SettingsDialog(QWidget *owner, Configuration &configuration, const QString &caption,
                 QSize clientSize);
  // Validates and writes the configuration; false keeps the dialog open.
  virtual bool OKBtnClick() = 0;
  static void markInvalid(QWidget *field, bool invalid);
  // Every text the user typed reaches the configuration here.
  void storeText(const QByteArray &key, const QString &text);
  QLabel *addLabel(const QString &text, const QRect &geometry, QWidget *parent = nullptr,
                   Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter);
  template <class Widget>
  Widget *addControl(const char *name, const QRect &geometry, QWidget *parent = nullptr);
  static void setTabChain(std::initializer_list<QWidget *> widgets);
  // The buttons keep their place at the top right when the window widens.
  void resizeEvent(QResizeEvent *event) override;

  Configuration &m_config;
  const QSize m_designSize;
};

template <class Widget>
Widget *SettingsDialog::addControl(const char *name, const QRect &geometry, QWidget *parent) {
  auto *widget = new Widget(parent ? parent : this);
  widget->setObjectName(QLatin1String(name));
  widget->setGeometry(geometry);
  return widget;
}

// Serial port and line settings.
class TCOMPropDlg : public SettingsDialog {
  Q_OBJECT
public:
  TCOMPropDlg(QWidget *owner, Configuration &configuration);

  QComboBox *deviceComboBox, *dataComboBox, *parityComboBox, *speedComboBox, *stopComboBox,
      *flowComboBox;

protected:
  bool OKBtnClick() override;

private:
  void fillPorts();
  void showPortDevice();
  void readConfiguration();
};

// TCP server and, for a logger behind the relay server, its S/N and the
// server's credentials.
class TTCPPropDlg : public SettingsDialog {
  Q_OBJECT
public:
  TTCPPropDlg(QWidget *owner, Configuration &configuration);
  void LinkCBClick();

  QLineEdit *HostEdit, *SNEdit, *UsrEdit, *PswEdit;
  TCSpinEdit *TCPSpin;
  QFrame *GroupBox1;
  QCheckBox *LinkCB;
  QLabel *SNLab, *CredLab, *UsrLab, *PswLab;

protected:
  bool OKBtnClick() override;

private:
  void readConfiguration();
};

// Modem and number to dial.
class TModemPropDlg : public SettingsDialog {
  Q_OBJECT
public:
  TModemPropDlg(QWidget *owner, Configuration &configuration);

  QComboBox *ModemBox;
  QLineEdit *phoneEdit;

protected:
  bool OKBtnClick() override;
  void resizeEvent(QResizeEvent *event) override;

private:
  void fillModems();
  void readConfiguration();
};

} // namespace qrl
