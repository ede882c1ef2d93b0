/*
 * Builds the TCP settings form at fixed coordinates, fills it from the caller's configuration and
 * writes it back when OK is accepted. The constructor has to create the controls before
 * readConfiguration fills them, and LinkCBClick then enables the logger fields to match the check
 * box. OKBtnClick tests the required fields before it writes the first key, so a refused OK leaves
 * the configuration as it was.
 */
#include "dialogs/settingsdialog.h"

#include "dialogs/spinedit.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>

namespace qrl {
namespace {

constexpr QSize kClientSize{518, 166};
constexpr int kFieldHeightPx = 21;
constexpr int kDefaultPort = 37;
const QRect kGroupRect{8, 50, 409, 108};

// Masks a password with '*', whatever the style's own mask ("●" in most).
class StarMaskStyle : public QProxyStyle {
public:
  int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                QStyleHintReturn *returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter)
      return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

} // namespace

TTCPPropDlg::TTCPPropDlg(QWidget *owner, Configuration &cfg)
    : SettingsDialog(owner, cfg, QStringLiteral("TCP-socket - Properties"), kClientSize) {
  addLabel(QStringLiteral("TCP-server address"), {8, 12, 100, kFieldHeightPx});
  HostEdit = addControl<QLineEdit>("HostEdit", {112, 12, 156, kFieldHeightPx});
  addLabel(QStringLiteral("TCP-port"), {272, 12, 54, kFieldHeightPx}, nullptr,
           Qt::AlignRight | Qt::AlignVCenter)
      ->setObjectName(QStringLiteral("Label3"));
  TCPSpin = addControl<TCSpinEdit>("TCPSpin", {330, 12, 87, kFieldHeightPx});
  TCPSpin->setRange(0, 65535);

  // A plain frame: its line runs along the very top, where the check box stands
  // on it, rather than where a group box would leave room for a caption.
  GroupBox1 = addControl<QFrame>("GroupBox1", kGroupRect);
  GroupBox1->setFrameStyle(QFrame::Box | QFrame::Sunken);
  // The check box stands on the frame's top edge, where a caption would be.
  LinkCB = addControl<QCheckBox>("LinkCB", {kGroupRect.x() + 8, kGroupRect.y() - 8, 132, 17});
  LinkCB->setText(QStringLiteral("Link to remote logger "));
  // The box covers y 42 to 58 and the frame's top line runs at y 50, so without a filled
  // background the line would show through the text.
  LinkCB->setAutoFillBackground(true);
  LinkCB->raise();

  SNLab = addLabel(QStringLiteral("Logger S/N or Name ."), {8, 16, 76, 28}, GroupBox1);
  SNLab->setWordWrap(true);
  SNEdit = addControl<QLineEdit>("SNEdit", {100, 20, 301, kFieldHeightPx}, GroupBox1);
  UsrLab = addLabel(QStringLiteral("User name"), {100, 52, 145, 14}, GroupBox1);
  PswLab = addLabel(QStringLiteral("Password"), {256, 52, 145, 14}, GroupBox1);
  CredLab = addLabel(QStringLiteral("Server credentials"), {8, 68, 92, kFieldHeightPx}, GroupBox1);
  UsrEdit = addControl<QLineEdit>("UsrEdit", {100, 68, 145, kFieldHeightPx}, GroupBox1);
  PswEdit = addControl<QLineEdit>("PswEdit", {256, 68, 145, kFieldHeightPx}, GroupBox1);
  PswEdit->setEchoMode(QLineEdit::Password);
  auto *mask = new StarMaskStyle;
  // setStyle does not take ownership of a style, so the field is made its parent and deletes it.
  mask->setParent(PswEdit);
  PswEdit->setStyle(mask);
  for (auto [label, name] : {std::pair{SNLab, "SNLab"}, std::pair{UsrLab, "UsrLab"},
                             std::pair{PswLab, "PswLab"}, std::pair{CredLab, "CredLab"}})
    label->setObjectName(QLatin1String(name));

  connect(LinkCB, &QCheckBox::clicked, this, &TTCPPropDlg::LinkCBClick);
  setTabChain({HostEdit, TCPSpin, OKBtn, CancelBtn, LinkCB, SNEdit, UsrEdit, PswEdit});
  readConfiguration();
  // The setChecked in readConfiguration does not emit clicked, so the enabled state is brought in
  // line here once by hand.
  LinkCBClick();
  HostEdit->setFocus();
}

void TTCPPropDlg::readConfiguration() {
  const QByteArray server = m_config.value("SERVER");
  HostEdit->setText(server.isEmpty() ? QStringLiteral("127.0.0.1") : QString::fromLatin1(server));
  TCPSpin->setValue(m_config.intValue("TCPPORT", kDefaultPort));
  // No separate flag is stored for the check box: a non-empty SN is what marks a remote logger.
  LinkCB->setChecked(!m_config.value("SN").isEmpty());
  SNEdit->setText(QString::fromLatin1(m_config.value("SN")));
  UsrEdit->setText(QString::fromLatin1(m_config.value("USR")));
  PswEdit->setText(QString::fromLatin1(m_config.value("PSW")));
}

// Disabled fields keep their text, so clearing the box and ticking it again loses nothing while
// the dialog is open.
void TTCPPropDlg::LinkCBClick() {
  for (QWidget *field :
       std::initializer_list<QWidget *>{SNLab, SNEdit, UsrLab, UsrEdit, PswLab, PswEdit, CredLab})
    field->setEnabled(LinkCB->isChecked());
}

bool TTCPPropDlg::OKBtnClick() {
  // A number still being typed counts as typed.
  TCPSpin->interpretText();
  // Marks from an earlier try go first, so only the field that fails now is red; with both fields
  // empty that is HostEdit, as the checks stop at the first failure.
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
  // Both checks have passed, so writing starts here, and TYPE becomes TCP whatever it held before.
  m_config.setValue("TYPE", "TCP");
  storeText("SERVER", HostEdit->text());
  m_config.setValue("TCPPORT", QByteArray::number(TCPSpin->value()));
  // A cleared box stores an empty SN, which makes the next opening show it cleared too. USR and
  // PSW are stored either way, even from disabled fields.
  storeText("SN", LinkCB->isChecked() ? SNEdit->text() : QString());
  storeText("USR", UsrEdit->text());
  storeText("PSW", PswEdit->text());
  return true;
}

} // namespace qrl
