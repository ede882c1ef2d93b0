#include "dialogs/prompts.h"

#include "platform/apptitle.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>

namespace qrl {
namespace {
std::unique_ptr<Prompts> g_prompts;

QWidget *owner() { return QApplication::activeWindow(); }

// Messages carry file names and peer text: shown as written, never as markup.
void prepare(QMessageBox &box, QMessageBox::Icon icon, const QString &title, const QString &text) {
  box.setIcon(icon);
  box.setWindowTitle(title);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
}

void showBox(QMessageBox::Icon icon, const QString &text) {
  QMessageBox box(owner());
  prepare(box, icon, QLatin1String(kApplicationTitle), text);
  box.setStandardButtons(QMessageBox::Ok);
  fitTitle(box);
  box.exec();
}
} // namespace

int titleRoomPx(const QString &title) {
  // The window manager draws the title, in a font and with buttons of its own;
  // the toolkit's title bar font, bold, and room for an icon and three buttons
  // on a common decoration is a fair guess at what it takes.
  constexpr int kDecorationPx = 160;
  QFont font = QApplication::font("QMdiSubWindowTitleBar");
  font.setBold(true);
  return QFontMetrics(font).horizontalAdvance(title) + kDecorationPx;
}

// A short text makes a box narrower than its own title: a spacer as wide as the
// title needs keeps the box from shrinking below it. Called once the box's
// contents are set (setting an icon or text lays the box out anew).
void fitTitle(QMessageBox &box) {
  auto *grid = qobject_cast<QGridLayout *>(box.layout());
  if (!grid)
    return;
  grid->addItem(
      new QSpacerItem(titleRoomPx(box.windowTitle()), 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
      grid->rowCount(), 0, 1, grid->columnCount());
}

Prompts &prompts() {
  if (!g_prompts)
    g_prompts = std::make_unique<QtPrompts>();
  return *g_prompts;
}

void installPrompts(std::unique_ptr<Prompts> replacement) { g_prompts = std::move(replacement); }

void QtPrompts::message(const QString &text) { showBox(QMessageBox::Information, text); }

void QtPrompts::warning(const QString &text) { showBox(QMessageBox::Warning, text); }

bool QtPrompts::confirm(const QString &text) {
  QMessageBox box(owner());
  prepare(box, QMessageBox::Question, QStringLiteral("Confirm"), text);
  QPushButton *yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
  box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
  fitTitle(box);
  box.exec();
  return box.clickedButton() == yes;
}

void QtPrompts::error(const QString &text) { showBox(QMessageBox::Critical, text); }

QString QtPrompts::chooseFile(const FileDialogSetup &setup, const QString &folder,
                              const QString &fileName) {
  QFileDialog dialog(owner(), setup.title);
  dialog.setNameFilter(setup.filter);
  dialog.setDefaultSuffix(setup.defaultSuffix);
  dialog.setAcceptMode(setup.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(setup.mustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !setup.confirmOverwrite);
  dialog.setOption(QFileDialog::ReadOnly, false);
  dialog.setSizeGripEnabled(true);
  // Always set: left alone, the dialog opens wherever the last one closed.
  dialog.setDirectory(folder.isEmpty() ? QDir::homePath() : folder);
  if (!fileName.isEmpty())
    dialog.selectFile(fileName);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return {};
  return dialog.selectedFiles().constFirst();
}

QString QtPrompts::chooseFolder(const QString &title, const QString &startFolder) {
  const QString start = startFolder.isEmpty() ? QDir::homePath() : startFolder;
  return QFileDialog::getExistingDirectory(owner(), title, start, QFileDialog::ShowDirsOnly);
}

} // namespace qrl
