#include "dialogs/settingsdialog.h"

#include "dialogs/modal.h"
#include "discovery/portlist.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace qrl {
namespace {

QByteArray bytes(const QString &text) { return text.toLatin1(); }
QString text(const QByteArray &bytes) { return QString::fromLatin1(bytes); }

QComboBox *pickList(const QStringList &items, const char *name) {
  auto *box = new QComboBox;
  box->addItems(items);
  box->setObjectName(QLatin1String(name));
  return box;
}

// Leading integer of a text, or the fallback when it has none.
int leadingInt(const QString &text, int fallback) {
  bool ok = false;
  int value = text.trimmed().toInt(&ok);
  return ok ? value : fallback;
}

} // namespace

SettingsDialog::SettingsDialog(QWidget *owner, Configuration &configuration, const QString &caption)
    : QDialog(owner), m_config(configuration) {
  setWindowTitle(caption);
  auto *outer = new QHBoxLayout(this);
  m_fields = new QGridLayout;
  outer->addLayout(m_fields, 1);
  auto *buttons = new QVBoxLayout;
  OKBtn = new QPushButton(QStringLiteral("OK"));
  OKBtn->setObjectName(QStringLiteral("OKBtn"));
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(QStringLiteral("Cancel"));
  CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  buttons->addStretch();
  outer->addLayout(buttons);
  connect(OKBtn, &QPushButton::clicked, this, [this] {
    if (OKBtnClick())
      accept();
  });
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

int SettingsDialog::ShowModal() { return runModal(*this); }

void SettingsDialog::markInvalid(QWidget *field, bool invalid) {
  field->setStyleSheet(invalid ? QStringLiteral("background-color: red;") : QString());
}

// --- COM port -------------------------------------------------------------

TCOMPropDlg::TCOMPropDlg(QWidget *owner, Configuration &cfg)
    : SettingsDialog(owner, cfg, QStringLiteral("COM-port - Properties")) {
  deviceComboBox = pickList({}, "deviceComboBox");
  deviceComboBox->setEditable(true);
  QStringList ports = serialPortNames();
  std::sort(ports.begin(), ports.end(), [](const QString &a, const QString &b) {
    return a.compare(b, Qt::CaseInsensitive) < 0;
  });
  deviceComboBox->addItems(ports);
  dataComboBox = pickList({"4", "5", "6", "7", "8"}, "dataComboBox");
  parityComboBox = pickList({"None", "Odd", "Even", "Mark", "Space"}, "parityComboBox");
  speedComboBox = pickList({"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200",
                            "38400", "56000", "57600", "115200", "128000", "256000"},
                           "speedComboBox");
  stopComboBox = pickList({"1", "2"}, "stopComboBox");
  flowComboBox =
      pickList({"None", "Software (Xon/Xoff)", "Hardware (Rts/Cts)", "RS485-RTS"}, "flowComboBox");
  const QList<std::pair<const char *, QComboBox *>> left = {
      {"Port", deviceComboBox}, {"Data bits", dataComboBox}, {"Parity", parityComboBox}};
  const QList<std::pair<const char *, QComboBox *>> right = {
      {"Baud rate", speedComboBox}, {"Stop bits", stopComboBox}, {"Flow control", flowComboBox}};
  for (int row = 0; row < 3; ++row) {
    m_fields->addWidget(new QLabel(QLatin1String(left[row].first)), row, 0);
    m_fields->addWidget(left[row].second, row, 1);
    auto *label = new QLabel(QLatin1String(right[row].first));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_fields->addWidget(label, row, 2);
    m_fields->addWidget(right[row].second, row, 3);
  }

  QByteArray port = cfg.value("COMPORT");
  if (port.isEmpty())
    deviceComboBox->setCurrentIndex(deviceComboBox->count() > 0 ? 0 : -1);
  else
    deviceComboBox->setCurrentIndex(
        deviceComboBox->findText(QStringLiteral("COM") + text(port), Qt::MatchFixedString));
  auto selectText = [&](QComboBox *box, const char *key, const char *fallback) {
    QByteArray value = cfg.value(key);
    box->setCurrentIndex(box->findText(value.isEmpty() ? QLatin1String(fallback) : text(value)));
  };
  selectText(speedComboBox, "BAUDRATE", "9600");
  selectText(dataComboBox, "DATABITS", "8");
  selectText(stopComboBox, "STOPBITS", "1");
  auto selectIndex = [&](QComboBox *box, const char *key) {
    int index = cfg.intValue(key, 0);
    box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
  };
  selectIndex(parityComboBox, "PARITY");
  selectIndex(flowComboBox, "FLOWCONTROL");
  OKBtn->setFocus();
}

bool TCOMPropDlg::OKBtnClick() {
  QString port = deviceComboBox->currentText();
  markInvalid(deviceComboBox, port.size() < 2);
  if (port.size() < 2)
    return false;
  auto number = [](QComboBox *box, int fallback) {
    return QByteArray::number(leadingInt(box->currentText(), fallback));
  };
  m_config.setValue("TYPE", "COM");
  m_config.setValue("COMPORT", QByteArray::number(leadingInt(port.mid(3, 4), 1)));
  m_config.setValue("BAUDRATE", number(speedComboBox, 9600));
  m_config.setValue("DATABITS", number(dataComboBox, 8));
  m_config.setValue("STOPBITS", number(stopComboBox, 1));
  m_config.setValue("PARITY", QByteArray::number(std::max(0, parityComboBox->currentIndex())));
  m_config.setValue("FLOWCONTROL", QByteArray::number(std::max(0, flowComboBox->currentIndex())));
  return true;
}

// --- TCP socket -----------------------------------------------------------

TTCPPropDlg::TTCPPropDlg(QWidget *owner, Configuration &cfg)
    : SettingsDialog(owner, cfg, QStringLiteral("TCP-socket - Properties")) {
  HostEdit = new QLineEdit;
  HostEdit->setObjectName(QStringLiteral("HostEdit"));
  TCPSpin = new QSpinBox;
  TCPSpin->setObjectName(QStringLiteral("TCPSpin"));
  TCPSpin->setRange(0, 65535);
  LinkCB = new QCheckBox(QStringLiteral("Link to remote logger "));
  LinkCB->setObjectName(QStringLiteral("LinkCB"));
  SNEdit = new QLineEdit;
  SNEdit->setObjectName(QStringLiteral("SNEdit"));
  UsrEdit = new QLineEdit;
  UsrEdit->setObjectName(QStringLiteral("UsrEdit"));
  PswEdit = new QLineEdit;
  PswEdit->setObjectName(QStringLiteral("PswEdit"));
  PswEdit->setEchoMode(QLineEdit::Password);

  m_fields->addWidget(new QLabel(QStringLiteral("TCP-server address")), 0, 0);
  m_fields->addWidget(HostEdit, 0, 1);
  m_fields->addWidget(new QLabel(QStringLiteral("TCP-port")), 0, 2);
  m_fields->addWidget(TCPSpin, 0, 3);
  m_fields->addWidget(LinkCB, 1, 0, 1, 4);
  auto *snLab = new QLabel(QStringLiteral("Logger S/N or Name ."));
  auto *credLab = new QLabel(QStringLiteral("Server credentials"));
  auto *usrLab = new QLabel(QStringLiteral("User name"));
  auto *pswLab = new QLabel(QStringLiteral("Password"));
  m_fields->addWidget(snLab, 2, 0);
  m_fields->addWidget(SNEdit, 2, 1, 1, 3);
  m_fields->addWidget(usrLab, 3, 1);
  m_fields->addWidget(pswLab, 3, 3);
  m_fields->addWidget(credLab, 4, 0);
  m_fields->addWidget(UsrEdit, 4, 1);
  m_fields->addWidget(PswEdit, 4, 3);
  m_relayFields = {snLab, SNEdit, usrLab, UsrEdit, pswLab, PswEdit, credLab};
  connect(LinkCB, &QCheckBox::clicked, this, &TTCPPropDlg::LinkCBClick);

  QByteArray server = cfg.value("SERVER");
  HostEdit->setText(server.isEmpty() ? QStringLiteral("127.0.0.1") : text(server));
  TCPSpin->setValue(cfg.intValue("TCPPORT", 37));
  LinkCB->setChecked(!cfg.value("SN").isEmpty());
  SNEdit->setText(text(cfg.value("SN")));
  UsrEdit->setText(text(cfg.value("USR")));
  PswEdit->setText(text(cfg.value("PSW")));
  LinkCBClick();
  HostEdit->setFocus();
}

void TTCPPropDlg::LinkCBClick() {
  for (QWidget *field : m_relayFields)
    field->setEnabled(LinkCB->isChecked());
}

bool TTCPPropDlg::OKBtnClick() {
  markInvalid(HostEdit, false);
  markInvalid(SNEdit, false);
  if (HostEdit->text().isEmpty()) {
    markInvalid(HostEdit, true);
    return false;
  }
  if (LinkCB->isChecked() && SNEdit->text().isEmpty()) {
    markInvalid(SNEdit, true);
    return false;
  }
  m_config.setValue("TYPE", "TCP");
  m_config.setValue("SERVER", bytes(HostEdit->text()));
  m_config.setValue("TCPPORT", QByteArray::number(TCPSpin->value()));
  m_config.setValue("SN", LinkCB->isChecked() ? bytes(SNEdit->text()) : QByteArray());
  m_config.setValue("USR", bytes(UsrEdit->text()));
  m_config.setValue("PSW", bytes(PswEdit->text()));
  return true;
}

// --- Modem ----------------------------------------------------------------

TModemPropDlg::TModemPropDlg(QWidget *owner, Configuration &cfg)
    : SettingsDialog(owner, cfg, QStringLiteral("MODEM - Properties")) {
  ModemBox = pickList(modemNames(), "ModemBox");
  phoneEdit = new QLineEdit;
  phoneEdit->setObjectName(QStringLiteral("phoneEdit"));
  m_fields->addWidget(new QLabel(QStringLiteral("MODEM")), 0, 0);
  m_fields->addWidget(ModemBox, 0, 1);
  m_fields->addWidget(new QLabel(QStringLiteral("Phone#")), 1, 0);
  m_fields->addWidget(phoneEdit, 1, 1);

  QByteArray modem = cfg.value("MODEM");
  if (modem.isEmpty())
    ModemBox->setCurrentIndex(ModemBox->count() > 0 ? 0 : -1);
  else
    ModemBox->setCurrentIndex(ModemBox->findText(text(modem), Qt::MatchFixedString));
  // A longer stored number is shown whole but cannot grow.
  QString phone = text(cfg.value("PHONE"));
  phoneEdit->setMaxLength(std::max<int>(24, phone.size()));
  phoneEdit->setText(phone);
  OKBtn->setFocus();
}

bool TModemPropDlg::OKBtnClick() {
  markInvalid(ModemBox, false);
  markInvalid(phoneEdit, false);
  if (ModemBox->currentIndex() < 0) {
    markInvalid(ModemBox, true);
    return false;
  }
  if (phoneEdit->text().isEmpty()) {
    markInvalid(phoneEdit, true);
    return false;
  }
  m_config.setValue("TYPE", "TAPI");
  m_config.setValue("MODEM", bytes(ModemBox->currentText()));
  m_config.setValue("PHONE", bytes(phoneEdit->text()));
  return true;
}

} // namespace qrl
