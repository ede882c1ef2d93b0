/*
 * Edits a session's serial port settings. The constructor builds the controls, fills the lists and
 * then selects the stored values, an order it needs because a stored value is looked up among the
 * items. Port, speed, data bits and stop bits pass between list and configuration as text, parity
 * and flow control as list positions. Nothing is written until the base class's OK button calls
 * OKBtnClick(), which checks the port and then stores the whole set.
 */
#include "dialogs/settingsdialog.h"

#include "discovery/modemlink.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>

namespace qrl {
namespace {

constexpr QSize kClientSize{518, 116};
constexpr int kRowsY[] = {12, 46, 80};
constexpr int kFieldHeightPx = 21;
constexpr int kBoxWidthPx = 113;
constexpr int kLeftLabelX = 8, kLeftBoxX = 64;
constexpr int kRightLabelX = 185, kRightBoxX = 304;

QRect leftLabel(int row) {
  return {kLeftLabelX, kRowsY[row], kLeftBoxX - kLeftLabelX, kFieldHeightPx};
}
QRect leftBox(int row) { return {kLeftBoxX, kRowsY[row], kBoxWidthPx, kFieldHeightPx}; }
QRect rightLabel(int row) {
  return {kRightLabelX, kRowsY[row], kRightBoxX - kRightLabelX - 4, kFieldHeightPx};
}
QRect rightBox(int row) { return {kRightBoxX, kRowsY[row], kBoxWidthPx, kFieldHeightPx}; }

// The number a text holds as a whole, or the fallback.
int numberOr(const QString &text, int fallback) {
  bool ok = false;
  // Spaces around the number are accepted, other text is not: " 3 " gives 3, while "3a" and an
  // empty text give the fallback.
  const int value = text.trimmed().toInt(&ok);
  return ok ? value : fallback;
}

} // namespace

TCOMPropDlg::TCOMPropDlg(QWidget *owner, Configuration &cfg)
    : SettingsDialog(owner, cfg, QStringLiteral("COM-port - Properties"), kClientSize) {
  addLabel(QStringLiteral("Port"), leftLabel(0));
  deviceComboBox = addControl<QComboBox>("deviceComboBox", leftBox(0));
  addLabel(QStringLiteral("Data bits"), leftLabel(1));
  dataComboBox = addControl<QComboBox>("dataComboBox", leftBox(1));
  addLabel(QStringLiteral("Parity"), leftLabel(2));
  parityComboBox = addControl<QComboBox>("parityComboBox", leftBox(2));
  const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
  addLabel(QStringLiteral("Baud rate"), rightLabel(0), nullptr, right);
  speedComboBox = addControl<QComboBox>("speedComboBox", rightBox(0));
  addLabel(QStringLiteral("Stop bits"), rightLabel(1), nullptr, right);
  stopComboBox = addControl<QComboBox>("stopComboBox", rightBox(1));
  addLabel(QStringLiteral("Flow control"), rightLabel(2), nullptr, right);
  flowComboBox = addControl<QComboBox>("flowComboBox", rightBox(2));

  deviceComboBox->setEditable(true);
  // A typed name is used as it stands, never kept as an item of its own.
  deviceComboBox->setInsertPolicy(QComboBox::NoInsert);
  fillPorts();
  dataComboBox->addItems({"4", "5", "6", "7", "8"});
  // Positions in these two lists are the stored values.
  parityComboBox->addItems({"None", "Odd", "Even", "Mark", "Space"});
  speedComboBox->addItems({"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200",
                           "38400", "56000", "57600", "115200", "128000", "256000"});
  stopComboBox->addItems({"1", "2"});
  // This list is stored by position as well, so a new entry may only go at the end, or saved
  // values would change their meaning.
  flowComboBox->addItems({"None", "Software (Xon/Xoff)", "Hardware (Rts/Cts)", "RS485-RTS"});

  setTabChain({OKBtn, CancelBtn, deviceComboBox, dataComboBox, parityComboBox, speedComboBox,
               stopComboBox, flowComboBox});
  readConfiguration();
  // Needed although fillPorts() has connected the signal: adding the first port already made it
  // current, and selecting it again emits nothing.
  showPortDevice();
  OKBtn->setFocus();
}

void TCOMPropDlg::fillPorts() {
  QStringList ports;
  ListSerialPorts(ports);
  // Plain text order, so COM10 comes before COM2; names that differ only in case keep the order
  // they were listed in.
  std::stable_sort(ports.begin(), ports.end(), [](const QString &a, const QString &b) {
    return a.compare(b, Qt::CaseInsensitive) < 0;
  });
  deviceComboBox->addItems(ports);
  // So a user can tell which adapter COM3 is.
  const QHash<QString, QString> devices = DescribePorts(ports);
  for (int i = 0; i < deviceComboBox->count(); ++i)
    deviceComboBox->setItemData(i, devices.value(deviceComboBox->itemText(i)), Qt::ToolTipRole);
  connect(deviceComboBox, &QComboBox::currentIndexChanged, this, &TCOMPropDlg::showPortDevice);
}

void TCOMPropDlg::showPortDevice() {
  // With no current item the data is an invalid variant, whose empty string clears the tip of the
  // port shown before.
  deviceComboBox->setToolTip(deviceComboBox->currentData(Qt::ToolTipRole).toString());
}

void TCOMPropDlg::readConfiguration() {
  // The configuration holds only the number: 3 is looked up as COM3, ignoring case. A stored port
  // that is not in the list leaves the field empty, and OK then refuses until one is chosen or
  // typed.
  const QByteArray port = m_config.value("COMPORT");
  if (port.isEmpty())
    deviceComboBox->setCurrentIndex(deviceComboBox->count() > 0 ? 0 : -1);
  else
    deviceComboBox->setCurrentIndex(deviceComboBox->findText(
        QStringLiteral("COM") + QString::fromLatin1(port), Qt::MatchFixedString));

  // The fallback stands in for an empty value only. A stored value that is not in the list, such
  // as a speed of 12345, selects nothing, and OK then writes the default OKBtnClick() has for that
  // box.
  auto selectText = [this](QComboBox *box, const char *key, const char *fallback) {
    const QByteArray value = m_config.value(key);
    box->setCurrentIndex(
        box->findText(value.isEmpty() ? QLatin1String(fallback) : QString::fromLatin1(value),
                      Qt::MatchExactly | Qt::MatchCaseSensitive));
  };
  selectText(speedComboBox, "BAUDRATE", "9600");
  selectText(dataComboBox, "DATABITS", "8");
  selectText(stopComboBox, "STOPBITS", "1");

  // A position outside the list selects nothing, which OKBtnClick() stores as 0, the first entry.
  auto selectPosition = [this](QComboBox *box, const char *key) {
    const int index = m_config.intValue(key, 0);
    box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
  };
  selectPosition(parityComboBox, "PARITY");
  selectPosition(flowComboBox, "FLOWCONTROL");
}

bool TCOMPropDlg::OKBtnClick() {
  markInvalid(deviceComboBox, false);
  const QString port = deviceComboBox->currentText();
  // Returning false keeps the dialog open with the field red. The check comes before the first
  // setValue(), so a refused port leaves the configuration as it was.
  if (port.size() < 2) {
    markInvalid(deviceComboBox, true);
    return false;
  }
  auto number = [](QComboBox *box, int fallback) {
    return QByteArray::number(numberOr(box->currentText(), fallback));
  };
  m_config.setValue("TYPE", "COM");
  // Whatever the first three characters are, the number is what follows them.
  m_config.setValue("COMPORT", QByteArray::number(numberOr(port.mid(3, 4), 1)));
  m_config.setValue("BAUDRATE", number(speedComboBox, 9600));
  m_config.setValue("DATABITS", number(dataComboBox, 8));
  m_config.setValue("STOPBITS", number(stopComboBox, 1));
  m_config.setValue("PARITY", QByteArray::number(std::max(0, parityComboBox->currentIndex())));
  m_config.setValue("FLOWCONTROL", QByteArray::number(std::max(0, flowComboBox->currentIndex())));
  return true;
}

} // namespace qrl
