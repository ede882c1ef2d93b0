/*
 * Edits the modem and phone number of a session that dials. The modem list is filled before the
 * configuration is read, because the stored name is selected by searching that list. OK stores
 * both fields together, and only when a modem is selected and the number is not empty. Unlike its
 * base class the window can be widened, and both fields then take up the extra width.
 */
#include "dialogs/settingsdialog.h"

#include "discovery/modemlink.h"
#include "platform/comnames.h"
#include "platform/modems.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>

namespace qrl {
namespace {

constexpr QSize kClientSize{518, 84};
constexpr int kFieldHeightPx = 21;
constexpr int kBoxX = 128;
constexpr int kBoxWidthPx = 289;
constexpr int kRowsY[] = {12, 46};
constexpr int kPhoneChars = 24;

} // namespace

TModemPropDlg::TModemPropDlg(QWidget *owner, Configuration &cfg)
    : SettingsDialog(owner, cfg, QStringLiteral("MODEM - Properties"), kClientSize) {
  // Modem names can be long; the window may widen, never shrink or grow taller.
  setMinimumSize(kClientSize);
  // The base constructor fixed both dimensions; this lifts the upper limit of the width alone.
  setMaximumSize(QWIDGETSIZE_MAX, kClientSize.height());
  addLabel(QStringLiteral("MODEM"), {8, kRowsY[0], kBoxX - 16, kFieldHeightPx});
  ModemBox = addControl<QComboBox>("ModemBox", {kBoxX, kRowsY[0], kBoxWidthPx, kFieldHeightPx});
  addLabel(QStringLiteral("Phone#"), {8, kRowsY[1], kBoxX - 16, kFieldHeightPx});
  phoneEdit = addControl<QLineEdit>("phoneEdit", {kBoxX, kRowsY[1], kBoxWidthPx, kFieldHeightPx});
  setTabChain({OKBtn, CancelBtn, ModemBox, phoneEdit});
  fillModems();
  readConfiguration();
  OKBtn->setFocus();
}

void TModemPropDlg::fillModems() {
  QStringList names;
  TModemLink modems;
  modems.Initialize();
  modems.GetModemNames(names, QString(), true);
  modems.Shutdown();
  ModemBox->addItems(names);
  if (names.isEmpty()) {
    // An empty list would only ever turn red; say where modems come from.
    ModemBox->setPlaceholderText(
        QStringLiteral("No modem: plug in a USB modem or list one by hand"));
    ModemBox->setToolTip(
        QStringLiteral("No modem was found.\n"
                       "A USB modem appears here by itself once it is plugged in.\n"
                       "A modem behind a serial adapter is listed by hand in\n%1\n"
                       "as a line NAME=COMn, for example: Office modem=COM3")
            .arg(ModemList::filePath()));
  }
}

void TModemPropDlg::readConfiguration() {
  // The stored name is decoded and matched without regard to case. A modem that is no longer
  // listed selects nothing, so OK marks the box red until another is picked.
  const QByteArray modem = m_config.value("MODEM");
  if (modem.isEmpty())
    ModemBox->setCurrentIndex(ModemBox->count() > 0 ? 0 : -1);
  else
    ModemBox->setCurrentIndex(ModemBox->findText(decodeModemName(modem), Qt::MatchFixedString));
  // Set before any limit applies, since QLineEdit cuts a text longer than its maximum length.
  phoneEdit->setText(QString::fromLatin1(m_config.value("PHONE")));
  // The limit holds for typing only: a longer stored number shows whole and may
  // be shortened, but never grows again.
  auto limitTyping = [this] {
    // A stored number of 30 characters gives a limit of 30; deleting four lowers it to 26, and
    // from 24 down it stays at 24.
    phoneEdit->setMaxLength(std::max(kPhoneChars, int(phoneEdit->text().size())));
  };
  limitTyping();
  connect(phoneEdit, &QLineEdit::textChanged, this, limitTyping);
}

bool TModemPropDlg::OKBtnClick() {
  // Both marks are cleared first, so a field corrected since the last attempt loses its red; the
  // checks stop at the first failure and mark one field at a time.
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
  m_config.setValue("MODEM", encodeModemName(ModemBox->currentText()));
  storeText("PHONE", phoneEdit->text());
  return true;
}

void TModemPropDlg::resizeEvent(QResizeEvent *event) {
  SettingsDialog::resizeEvent(event);
  // At a window width of 618 the fields become 289 + (618 - 518) = 389 wide, which keeps the gap
  // to the buttons that the base class has just moved.
  const int width = kBoxWidthPx + (event->size().width() - m_designSize.width());
  ModemBox->resize(width, ModemBox->height());
  phoneEdit->resize(width, phoneEdit->height());
}

} // namespace qrl
