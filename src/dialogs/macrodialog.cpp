#include "dialogs/macrodialog.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

namespace qrl {
namespace {

constexpr QSize kClientSize{572, 354};
constexpr int kFirstRowTopPx = 30;
constexpr int kRowStepPx = 26;
constexpr int kFieldHeightPx = 21;
constexpr int kKeyLeftPx = 8, kKeyWidthPx = 30;
constexpr int kLabelLeftPx = 42, kLabelWidthPx = 100;
constexpr int kTextLeftPx = 148, kTextWidthPx = 250;
constexpr int kFormLeftPx = 404, kFormWidthPx = 76;

// The form box's items: a line end for plain text, or hexadecimal.
constexpr int kHexItem = 4;

QRect cell(int row, int left, int width) {
  return {left, kFirstRowTopPx + row * kRowStepPx, width, kFieldHeightPx};
}

} // namespace

TMacroKeysDlg::TMacroKeysDlg(QWidget *owner, Configuration &cfg)
    : SettingsDialog(owner, cfg, QStringLiteral("Macro keys"), kClientSize) {
  addLabel(QStringLiteral("Label"), {kLabelLeftPx, 8, kLabelWidthPx, kFieldHeightPx});
  addLabel(QStringLiteral("Text (empty: the key sends nothing)"),
           {kTextLeftPx, 8, kTextWidthPx, kFieldHeightPx});
  addLabel(QStringLiteral("Sends as"), {kFormLeftPx, 8, kFormWidthPx, kFieldHeightPx});
  const QList<MacroKey> keys = macroKeysFrom(m_config);
  QList<QWidget *> chain;
  for (int row = 0; row < MacroKey::kCount; ++row) {
    const QByteArray n = QByteArray::number(row + 1);
    addLabel(QStringLiteral("F%1").arg(row + 1), cell(row, kKeyLeftPx, kKeyWidthPx));
    auto *label = addControl<QLineEdit>(("LabelEdit" + n).constData(),
                                        cell(row, kLabelLeftPx, kLabelWidthPx));
    label->setMaxLength(MacroKey::kMaxLabelChars);
    auto *text =
        addControl<QLineEdit>(("TextEdit" + n).constData(), cell(row, kTextLeftPx, kTextWidthPx));
    auto *form =
        addControl<QComboBox>(("FormBox" + n).constData(), cell(row, kFormLeftPx, kFormWidthPx));
    for (const auto &[caption, end] : kLineEndChoices)
      form->addItem(QLatin1String(caption));
    form->addItem(QStringLiteral("Hex"));
    LabelEdits << label;
    TextEdits << text;
    FormBoxes << form;
    chain << label << text << form;
    showRow(row, keys[row]);
    // A mark from a refused OK goes once the field is changed.
    connect(text, &QLineEdit::textChanged, this, [text] { markInvalid(text, false); });
    connect(form, &QComboBox::currentIndexChanged, this, [text] { markInvalid(text, false); });
  }
  for (int i = 1; i < chain.size(); ++i)
    setTabOrder(chain[i - 1], chain[i]);
  setTabOrder(chain.last(), OKBtn);
  setTabOrder(OKBtn, CancelBtn);
  LabelEdits.first()->setFocus();
}

void TMacroKeysDlg::showRow(int row, const MacroKey &key) {
  LabelEdits[row]->setText(key.label);
  TextEdits[row]->setText(key.text);
  int item = 1; // CR, as the send line starts
  for (int i = 0; i < int(std::size(kLineEndChoices)); ++i)
    if (kLineEndChoices[i].second == key.end)
      item = i;
  FormBoxes[row]->setCurrentIndex(key.hex ? kHexItem : item);
}

MacroKey TMacroKeysDlg::keyInRow(int row) const {
  MacroKey key;
  key.label = LabelEdits[row]->text().trimmed();
  key.text = TextEdits[row]->text();
  const int form = FormBoxes[row]->currentIndex();
  key.hex = form == kHexItem;
  if (!key.hex && form >= 0)
    key.end = kLineEndChoices[form].second;
  return key;
}

bool TMacroKeysDlg::OKBtnClick() {
  QList<MacroKey> keys;
  bool valid = true;
  for (int row = 0; row < MacroKey::kCount; ++row) {
    keys << keyInRow(row);
    const HexParse bytes = keys.last().bytes();
    const bool bad = keys.last().isSet() && !bytes.ok();
    markInvalid(TextEdits[row], bad);
    TextEdits[row]->setToolTip(bad ? bytes.error : QString());
    valid = valid && !bad;
  }
  if (!valid)
    return false;
  storeMacroKeys(m_config, keys);
  return true;
}

} // namespace qrl
