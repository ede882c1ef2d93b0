#include "dialogs/prompts.h"

#include "platform/apptitle.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>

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
  box.exec();
}
} // namespace

Prompts &prompts() {
  if (!g_prompts)
    g_prompts = std::make_unique<QtPrompts>();
  return *g_prompts;
}

void installPrompts(std::unique_ptr<Prompts> replacement) { g_prompts = std::move(replacement); }

void QtPrompts::message(const QString &text) { showBox(QMessageBox::Information, text); }

bool QtPrompts::confirm(const QString &text) {
  QMessageBox box(owner());
  prepare(box, QMessageBox::Question, QStringLiteral("Confirm"), text);
  QPushButton *yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
  box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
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
  if (!folder.isEmpty())
    dialog.setDirectory(folder);
  if (!fileName.isEmpty())
    dialog.selectFile(fileName);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return {};
  return dialog.selectedFiles().constFirst();
}

QString QtPrompts::chooseFolder(const QString &title, const QString &startFolder) {
  QString start = QDir(startFolder).exists() && !startFolder.isEmpty()
                      ? startFolder
                      : QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  return QFileDialog::getExistingDirectory(owner(), title, start, QFileDialog::ShowDirsOnly);
}

} // namespace qrl
