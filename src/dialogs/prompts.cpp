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
} // namespace

Prompts &prompts() {
  if (!g_prompts)
    g_prompts = std::make_unique<QtPrompts>();
  return *g_prompts;
}

void installPrompts(std::unique_ptr<Prompts> replacement) { g_prompts = std::move(replacement); }

void QtPrompts::message(const QString &text) {
  QMessageBox::information(owner(), QLatin1String(kApplicationTitle), text);
}

bool QtPrompts::confirm(const QString &text) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), text, QMessageBox::NoButton,
                  owner());
  QPushButton *yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
  box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
  box.exec();
  return box.clickedButton() == yes;
}

void QtPrompts::error(const QString &text) {
  QMessageBox::critical(owner(), QLatin1String(kApplicationTitle), text);
}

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
