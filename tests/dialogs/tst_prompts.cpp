/*
 * Checks how a start folder is picked and how fitTitle sizes a message box. A folder is used only
 * if it exists; otherwise file dialogs fall back to the home folder, and the folder browser to the
 * desktop or, without one, home. Folders that should exist are created under the test's
 * environment first, and missing ones are simply never created. The width checks compare boxes
 * that differ only in the fitTitle call.
 */
#include "dialogs/filedialog.h"
#include "dialogs/prompts.h"
#include "platform/apptitle.h"

#include "testenv.h"

#include <QApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTest>

using namespace qrl;

// Where the program's file dialogs and folder browser open, and message boxes
// wide enough for their title.
class TestPrompts : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnvironment> env;

  // mkpath also succeeds for a folder that is already there, and it creates missing parents.
  QString folder(const QString &name) {
    const QString path = env->path(name);
    QDir().mkpath(path);
    return path;
  }

private slots:
  void init() { env = std::make_unique<TestEnvironment>(); }
  void cleanup() { env.reset(); }

  // Never "wherever a dialog last closed": that may be another session's.
  void fileDialogStartFolder_data() {
    QTest::addColumn<QString>("initialDir");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("expected"); // relative to the test's folder; "~" home
    QTest::newRow("initial folder") << "a" << QString() << "a";
    // Both folders exist in this row, so the order of preference alone decides.
    QTest::newRow("initial folder beats the file's") << "a"
                                                     << "b/fw.bin"
                                                     << "a";
    // The file fw.bin is never created: only its folder has to exist for that folder to be used.
    QTest::newRow("the preset file's folder") << QString() << "b/fw.bin"
                                              << "b";
    QTest::newRow("a file in a folder gone") << QString() << "gone/fw.bin"
                                             << "~";
    QTest::newRow("a folder gone") << "gone" << QString() << "~";
    QTest::newRow("nothing") << QString() << QString() << "~";
  }
  void fileDialogStartFolder() {
    QFETCH(QString, initialDir);
    QFETCH(QString, fileName);
    QFETCH(QString, expected);
    folder("a");
    folder("b");
    FileDialog dialog({});
    // An empty column is handed on as an empty string, not as a path under env, because such a row
    // is about the property being unset.
    dialog.InitialDir = initialDir.isEmpty() ? QString() : env->path(initialDir);
    dialog.FileName = fileName.isEmpty() ? QString() : env->path(fileName);
    QCOMPARE(dialog.startFolder(), expected == "~" ? QDir::homePath() : env->path(expected));
  }

  void folderBrowserStartsAtAnExistingFolder() {
    const QString in = folder("in");
    QCOMPARE(folderBrowserStart(in), in);
    // Here just an existing folder is asked for, since which one it is depends on the machine; the
    // exact choice is checked below.
    for (const QString &gone : {QString(), env->path("gone")}) {
      const QString start = folderBrowserStart(gone);
      QVERIFY2(QFileInfo(start).isDir(), qPrintable(start));
    }
    // The desktop when there is one.
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Qt may name a desktop folder that does not exist, so the expected result is worked out from
    // the disk.
    if (QFileInfo(desktop).isDir())
      QCOMPARE(folderBrowserStart({}), desktop);
    else
      QCOMPARE(folderBrowserStart({}), QDir::homePath());
  }

  // A short text would make a box narrower than its title ("QRL-Ter… al V1.4").
  void boxWideEnoughForItsTitle() {
    const QString title = QLatin1String(kApplicationTitle);
    auto box = [&](bool fitted) {
      auto made = std::make_unique<QMessageBox>();
      made->setIcon(QMessageBox::Information);
      made->setWindowTitle(title);
      made->setTextFormat(Qt::PlainText);
      made->setText(QStringLiteral("OK!"));
      made->setStandardButtons(QMessageBox::Ok);
      // Called when icon, text and buttons are set but before show(), as QMessageBox settles its
      // size when it is shown.
      if (fitted)
        fitTitle(*made);
      made->show();
      return made;
    };
    const auto plain = box(false);
    const auto fitted = box(true);
    QVERIFY(QTest::qWaitForWindowExposed(fitted.get()));
    QVERIFY(titleRoomPx(title) > QFontMetrics(QApplication::font()).horizontalAdvance(title));
    // The unfitted box is the control: were it already wide enough for the title, the next check
    // would pass without fitTitle doing anything.
    QVERIFY2(plain->width() < titleRoomPx(title), "the case shows nothing");
    QVERIFY2(fitted->width() >= titleRoomPx(title), qPrintable(QString::number(fitted->width())));
    // A long text keeps the box as wide as it was.
    auto wide = std::make_unique<QMessageBox>();
    wide->setText(QString(200, 'w'));
    wide->show();
    const int before = wide->width();
    auto wideFitted = std::make_unique<QMessageBox>();
    // Same text as the box above, so equal widths show that fitTitle sets a lower bound and
    // neither narrows nor stretches a box that is wide already.
    wideFitted->setText(QString(200, 'w'));
    fitTitle(*wideFitted);
    wideFitted->show();
    QCOMPARE(wideFitted->width(), before);
  }
};

QTEST_MAIN(TestPrompts)
#include "tst_prompts.moc"
