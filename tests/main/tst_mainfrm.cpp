/*
 * Drives the main window through Qt Test: a test builds one or more TMainFrm, feeds it session
 * files, menu triggers or dropped URLs, and compares captions, item states and files on disk with
 * what is expected. Before each test init makes a new TestEnvironment and scripted prompts and
 * dialogs; the tests set the dialog answer they need and afterwards read back which boxes were
 * shown. Sessions asked for at start-up appear only once the event loop runs, so those checks wait
 * with the QTRY macros, while direct calls such as OpenSessionFile are checked at once.
 */
#include "main/application.h"
#include "main/mainfrm.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/version.h"
#include "session/childfrm.h"
#include "session/sendline.h"
#include "view/findbar.h"
#include "view/terminalwidget.h"

#include "scriptedprompts.h"
#include "testenv.h"
#include "testfiles.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDebug>
#include <QDialog>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMultiMap>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>
#include <vector>

using namespace qrl;

namespace {

// The titles come in the order of sessions(), so the comparisons below check the opening order as
// well as the names.
QStringList captions(const TMainFrm &frame) {
  QStringList list;
  for (TChildFrm *child : frame.sessions())
    list << child->windowTitle();
  return list;
}

// A serial session whose port cannot open: no device, no network, no dialog.
const QByteArray kUnreachable = "TYPE=COM\r\nCOMPORT=99\r\n";

// The Alt letter of a caption, lower case; empty without one.
QString letterOf(const QString &caption) {
  // The mnemonic is a full key combination: "&Disconnect" gives Alt+D. Taking only the key of its
  // first part drops the Alt, which leaves "d".
  const QKeySequence key = QKeySequence::mnemonic(caption);
  return key.isEmpty() ? QString() : QKeySequence(key[0].key()).toString().toLower();
}

// Items of one menu that share a letter, as "letter: caption | caption".
QStringList clashesIn(const QList<QAction *> &actions) {
  // A multimap keeps several captions under one letter. "&Copy" and "&Close" in one menu would
  // both land under "c" and come out as "c: &Close | &Copy".
  QMultiMap<QString, QString> byLetter;
  for (const QAction *action : actions)
    if (!action->isSeparator() && !letterOf(action->text()).isEmpty())
      byLetter.insert(letterOf(action->text()), action->text());
  QStringList clashes;
  for (const QString &letter : byLetter.uniqueKeys()) {
    // The values come back in reverse order of insertion, so they are sorted before the comparison
    // with the accepted pair. The ampersand sorts before "C", hence "&Disconnect" stands first
    // there. A third item with the letter "d" makes the lists differ, and the clash is reported.
    QStringList captions = byLetter.values(letter);
    captions.sort();
    // The one pair the program has always had.
    if (captions.size() > 1 && captions != QStringList{"&Disconnect", "Capture &data"})
      clashes << letter + ": " + captions.join(" | ");
  }
  return clashes;
}

} // namespace

// Qt Test runs each private slot as a test, with init before it and cleanup after it. A slot whose
// name ends in _data is not a test: it supplies the rows for the slot of the same name, and init
// and cleanup then run around each row.
class TestMainFrm : public QObject {
  Q_OBJECT
private slots:
  void init();
  void cleanup();
  void windowMenusAndToolbar();
  void everyMenuLetterChoosesOneItem();
  void keyboardComesBackAfterABox();
  void aSessionBroughtForwardGivesItsTerminalTheKeys();
  void startupWithoutArgumentsOpensLastSessionPath();
  void startupWithArgumentsOpensThemInOrder();
  void everyArgumentIsAFile_data();
  void everyArgumentIsAFile();
  void helpAndVersionAnswerAtOnce();
  void startupReadsFolderAndCameraSize();
  void cameraSizeItemUpdatesOnlyAnExistingLastSessionFile();
  void droppedFilesOpenInOrder();
  void associationWrittenUnderXdgFolders();
  void exitAsksNothing();
  void aboutShowsTitleAndPackageVersion();
  void escapedErrorShownAndLoopGoesOn();
  void commandStateFollowsTheActiveSession();
  void sessionWindowsStayInsideTheWorkArea_data();
  void sessionWindowsStayInsideTheWorkArea();
  void connectShowsTheDialogOfItsType_data();
  void connectShowsTheDialogOfItsType();
  void reconnectItemSwitchesTheActiveSession();
  void historyFindAndLogItemsActOnTheActiveSession();

private:
  TChildFrm *openUnreachableSession(TMainFrm &frame);
  // Made anew for each test, so files written under env->path() by one test are not there for the
  // next to trip over.
  std::unique_ptr<TestEnvironment> env;
  // Set again by each init; the tests read its errors, messages and confirmations to prove that a
  // box was shown or that none was.
  ScriptedPrompts *prompts = nullptr;
  // Its shown list collects the class names of the dialogs that came up, and answer decides how
  // each one ends. While a test sets no answer, dialogs count as cancelled.
  ScriptedDialogs dialogs;
};

void TestMainFrm::init() {
  env = std::make_unique<TestEnvironment>();
  prompts = ScriptedPrompts::install();
  // Assigning a new value drops the shown list and the answer of the previous test. That answer
  // may be a lambda holding references to local variables of a test that has returned, so it must
  // not be called again.
  dialogs = {};
  dialogs.install();
}

// Qt Test calls this after a failed test too, so the modal runner and the environment do not leak
// into the next one.
void TestMainFrm::cleanup() {
  setModalRunner({});
  env.reset();
}

// A session that never links, opened in the frame as x/a.zvc.
TChildFrm *TestMainFrm::openUnreachableSession(TMainFrm &frame) {
  // Several tests depend on this path: the capture caption is expected to name x/a.TXT, the time
  // log to be x/a.log, and saving to write back to x/a.zvc.
  QDir().mkpath(env->path("x"));
  writeFile(env->path("x/a.zvc"), kUnreachable);
  return frame.OpenSessionFile(env->path("x/a.zvc"));
}

// The window is not shown and the event loop does not run here, so this checks the state that the
// constructor alone leaves: no session yet, hence Save and Connect are off.
void TestMainFrm::windowMenusAndToolbar() {
  TMainFrm frame(QStringList{});
  QCOMPARE(frame.windowTitle(), QStringLiteral("QRL-Terminal V1.4"));
  QCOMPARE(frame.size(), QSize(1024, 768));
  QCOMPARE(frame.minimumSize(), QSize(800, 300));
  QVERIFY(!frame.mnuSaveChild->isEnabled());
  QVERIFY(!frame.mnuConnect->isEnabled());
  QVERIFY(frame.mnuDisplayText->isChecked());
  QVERIFY(frame.mnuCopy->isEnabled());
  // The space at the end belongs to the caption; the comparison is exact.
  QCOMPARE(frame.mnuUpgradeFW->text(), QStringLiteral("Remote &firmware upgrade "));
  QCOMPARE(frame.mnuHorizontal->statusTip(), QStringLiteral("Tile windows horizontal"));
  // The logger model does not start with "Y": no camera commands.
  QVERIFY(!frame.CameraCommandsShown);
  QVERIFY(!frame.mnuCamera->isVisible());
  // In a window that was not shown, isVisible() is false for every child widget and would prove
  // nothing. isVisibleTo() tells whether the button would appear once the frame does.
  QVERIFY(!frame.btnCameraShoot->isVisibleTo(&frame));
  QCOMPARE(frame.CameraSize(), 480);
  QCOMPARE(frame.btnConnect->toolTip(), QStringLiteral("Connect"));
  QCOMPARE(frame.btnConnect->geometry().left(), 68);
  QCOMPARE(frame.btnCameraSave->geometry().size(), QSize(25, 25));
  // The titles are read from the dialogs' setup, so neither file dialog has to be opened.
  QCOMPARE(frame.OpenDlg.setup().title, QStringLiteral("Open configuration file"));
  QCOMPARE(frame.SaveDlg().setup().title, QStringLiteral("Save configuration as..."));
  QVERIFY(frame.SaveDlg().setup().confirmOverwrite);
}

// A letter that two items of one menu share never starts the second; a find
// bar letter that the menu bar has only moves the focus.
void TestMainFrm::everyMenuLetterChoosesOneItem() {
  TMainFrm frame(QStringList{});
  openUnreachableSession(frame);
  // The titles in the menu bar share one set of Alt letters, so they are checked like the items of
  // a menu.
  QStringList clashes = clashesIn(frame.menuBar()->actions());
  QList<QMenu *> menus;
  for (QAction *action : frame.menuBar()->actions())
    if (action->menu())
      menus << action->menu();
  // The list grows while it is walked, which is how submenus at any depth are reached. It has to
  // be an index loop: appending may move the list's storage and would invalidate the iterators of
  // a range loop.
  for (int i = 0; i < menus.size(); ++i) {
    clashes += clashesIn(menus[i]->actions());
    for (QAction *action : menus[i]->actions())
      if (action->menu())
        menus << action->menu();
  }
  // Guards against an empty walk: with no menus found, the clash list would be empty and the test
  // would pass without having checked anything.
  QVERIFY(menus.size() >= 10);
  QVERIFY2(clashes.isEmpty(), qPrintable(clashes.join('\n')));
  // The items that came later each have a letter, at the end of their menu.
  const QList<std::pair<QAction *, QAction *>> added = {{frame.mnuRunScript, frame.mnuConnect},
                                                        {frame.mnuRunScriptAgain, frame.mnuConnect},
                                                        {frame.mnuMacroKeys, frame.mnuPlot},
                                                        {frame.mnuMacroBar, frame.mnuPlot}};
  for (const auto &[item, first] : added) {
    QVERIFY2(!letterOf(item->text()).isEmpty(), qPrintable(item->text()));
    // The menu is found through the older item, whose first associated object is expected to be
    // its menu. If the added item sits in some other menu, indexOf gives -1 and the next check
    // fails.
    const QList<QAction *> menu =
        qobject_cast<QMenu *>(first->associatedObjects().constFirst())->actions();
    QVERIFY2(menu.indexOf(item) > menu.indexOf(first), qPrintable(item->text()));
    // Two items were added to each of these menus, so each must hold one of the last two places:
    // in a menu of 12 actions, index 10 or 11.
    QVERIFY2(menu.indexOf(item) >= menu.size() - 2, qPrintable(item->text()));
  }
  QCOMPARE(frame.mnuRunScriptAgain->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));

  QStringList barLetters;
  for (QAction *action : frame.menuBar()->actions())
    barLetters << letterOf(action->text());
  const auto *find = frame.sessions().first()->findChild<FindBar *>();
  QVERIFY(find);
  int lettered = 0;
  for (const QAbstractButton *button : find->findChildren<QAbstractButton *>()) {
    const QString letter = letterOf(button->text());
    // Adds 1 for a button with a letter and 0 for one without; the count is checked after the loop
    // so that a find bar without letters cannot pass unnoticed.
    lettered += !letter.isEmpty();
    QVERIFY2(letter.isEmpty() || !barLetters.contains(letter), qPrintable(button->text()));
  }
  QVERIFY(lettered >= 2);
}

// A window manager that gives the keyboard to no one when a box closes: the
// active session's terminal takes it back, or the widget that had it.
void TestMainFrm::keyboardComesBackAfterABox() {
  TMainFrm frame(QStringList{});
  frame.show();
  TChildFrm *session = openUnreachableSession(frame);
  QVERIFY(QTest::qWaitForWindowActive(&frame));
  session->AdTerminal->show(); // the terminal of a link that never came up is hidden
  session->AdTerminal->setFocus();
  QTRY_COMPARE(QApplication::focusWidget(), session->AdTerminal);
  // The first round opens the box while the terminal has the keyboard. The second opens it while
  // no widget has, so there is no earlier holder to return to and the active session must be used.
  for (bool focusBefore : {true, false}) {
    if (!focusBefore)
      QApplication::focusWidget()->clearFocus();
    // The box is a child of the frame but lives on the stack; it is destroyed at the end of each
    // round, before the frame could delete it.
    QDialog box(&frame);
    box.setModal(true);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    box.hide();
    // Hiding the box may already have given the focus back, or left it nowhere, hence the null
    // check. Clearing it makes the frame itself restore it, which happens later in the event loop
    // and is therefore waited for.
    if (QWidget *focus = QApplication::focusWidget())
      focus->clearFocus(); // where such a window manager leaves it
    QTRY_COMPARE(QApplication::focusWidget(), session->AdTerminal);
  }
}

// A session whose link came up while another was in front: its frame held
// the keyboard while the terminal was hidden. Brought forward (its title bar
// clicked, the Window menu), the keys go to its terminal, not to the frame.
void TestMainFrm::aSessionBroughtForwardGivesItsTerminalTheKeys() {
  TMainFrm frame(QStringList{});
  frame.show();
  // The new session it opens at the start would take the keys mid-test.
  QTRY_COMPARE(dialogs.shown, QStringList{"TCOMPropDlg"});
  // Waits until the cancelled start-up session has closed, so that it cannot become the active
  // window between the steps below.
  QTRY_COMPARE(frame.sessions().size(), 0);
  TChildFrm *first = openUnreachableSession(frame);
  writeFile(env->path("x/b.zvc"), kUnreachable);
  TChildFrm *second = frame.OpenSessionFile(env->path("x/b.zvc"));
  QVERIFY(second != first);
  QVERIFY(QTest::qWaitForWindowActive(&frame));
  second->AdTerminal->show();
  second->AdTerminal->setFocus();
  first->AdTerminal->show(); // its link up behind the second
  QTRY_COMPARE(QApplication::focusWidget(), second->AdTerminal);
  // A session sits directly inside its MDI window, and it is that window the MDI area activates.
  // The cast gives null if the nesting ever changes, which the check below catches.
  auto *firstWindow = qobject_cast<QMdiSubWindow *>(first->parentWidget());
  auto *secondWindow = qobject_cast<QMdiSubWindow *>(second->parentWidget());
  QVERIFY(firstWindow && secondWindow);
  frame.mdiArea()->setActiveSubWindow(firstWindow);
  QTRY_COMPARE(QApplication::focusWidget(), first->AdTerminal);
  // And back: the second's terminal had the keys, and has them again.
  frame.mdiArea()->setActiveSubWindow(secondWindow);
  QTRY_COMPARE(QApplication::focusWidget(), second->AdTerminal);
  // A session whose send line had them gets them there.
  frame.mdiArea()->setActiveSubWindow(firstWindow);
  // From here the first session's terminal is no longer the right target: the frame has to
  // remember which widget of each session last had the keyboard.
  first->sendLine()->open();
  QTRY_VERIFY(first->sendLine()->hasKeyboard());
  frame.mdiArea()->setActiveSubWindow(secondWindow);
  QTRY_COMPARE(QApplication::focusWidget(), second->AdTerminal);
  frame.mdiArea()->setActiveSubWindow(firstWindow);
  QTRY_VERIFY(first->sendLine()->hasKeyboard());
}

// Two starts with no last-session file: in the first the port dialog is cancelled, in the second
// it is accepted, and only the second may leave a session and a file.
void TestMainFrm::startupWithoutArgumentsOpensLastSessionPath() {
  TMainFrm frame(QStringList{});
  QTRY_COMPARE(dialogs.shown, QStringList{"TCOMPropDlg"});
  // The dialog was cancelled: the new window closes and nothing is written.
  QTRY_COMPARE(frame.sessions().size(), 0);
  QVERIFY(!QFile::exists(lastSessionFile()));

  dialogs.shown.clear();
  // The answer gets the dialog, fills it in and returns its result. The combo box is looked up
  // without a null check, so this answer suits only the COM dialog.
  dialogs.answer = [](QDialog &dialog) {
    dialog.findChild<QComboBox *>("deviceComboBox")->setEditText("COM42");
    return pressOk(dialog);
  };
  TMainFrm second(QStringList{});
  QTRY_COMPARE(dialogs.shown.size(), 1);
  QCOMPARE(captions(second), QStringList{"qrl-terminal.zvc"});
  TChildFrm *session = second.sessions().first();
  // The dialog takes the device name "COM42", while the configuration stores just the number.
  QCOMPARE(session->Configuration.value("COMPORT"), QByteArray("42"));
  QVERIFY(session->StatusLab->text().endsWith(" [NOT CONNECTED]"));
  QVERIFY(QFile::exists(lastSessionFile()));
}

void TestMainFrm::startupWithArgumentsOpensThemInOrder() {
  // A last-session file exists here as well, but the captions expected below do not include it:
  // arguments replace the default session.
  writeFile(lastSessionFile(), kUnreachable);
  writeFile(env->path("b.zvc"), kUnreachable);
  writeFile(env->path("a.ZVC"), kUnreachable);
  TMainFrm frame({env->path("b.zvc"), env->path("a.ZVC"), env->path("missing.zvc")});
  // The missing file opens an empty session, which asks for its port first and
  // closes again when that is cancelled.
  QTRY_COMPARE(dialogs.shown, QStringList{"TCOMPropDlg"});
  // The order is that of the arguments, not of the alphabet. The titles differ in form: "b.zvc"
  // keeps its ending, while "a.ZVC" is shown as "a".
  QTRY_COMPARE(captions(frame), (QStringList{"b.zvc", "a"}));
}

void TestMainFrm::everyArgumentIsAFile_data() {
  QTest::addColumn<QByteArrayList>("argv");
  // Words that a Qt application normally takes out of the command line for itself must come back
  // unchanged as file names.
  QTest::newRow("Qt's own options")
      << QByteArrayList{"-style", "fusion", "-reverse", "-session", "s1", "-platform", "x"};
  QTest::newRow("plain files") << QByteArrayList{"a.zvc", "/tmp/b c.zvc"};
  QTest::newRow("none") << QByteArrayList{};
}

void TestMainFrm::everyArgumentIsAFile() {
  QFETCH(QByteArrayList, argv);
  // The vector holds bare pointers into the byte arrays of argv, which stay alive until the test
  // returns. The first entry is the program name and is not expected back.
  std::vector<const char *> raw{"qrl-terminal"};
  QStringList expected;
  for (const QByteArray &argument : argv) {
    raw.push_back(argument.constData());
    expected << QString::fromLatin1(argument);
  }
  QCOMPARE(configurationFiles(int(raw.size()), raw.data()), expected);
  // An empty answer means there is nothing to print and the program starts normally.
  QCOMPARE(commandLineAnswer(int(raw.size()), raw.data()), QString());
}

// The two options every command-line program answers print and end it.
void TestMainFrm::helpAndVersionAnswerAtOnce() {
  // The option is found even behind a file name, not just as the first argument.
  const char *version[] = {"qrl-terminal", "a.zvc", "--version"};
  QCOMPARE(commandLineAnswer(3, version),
           QStringLiteral("qrl-terminal %1\n").arg(QLatin1String(kPackageVersion)));
  const char *help[] = {"qrl-terminal", "--help"};
  QVERIFY(commandLineAnswer(2, help).startsWith("Usage: qrl-terminal [SESSION.zvc...]"));
  // Only the whole word: a file may well be called "--helpful.zvc".
  const char *file[] = {"qrl-terminal", "--helpful.zvc"};
  QCOMPARE(commandLineAnswer(2, file), QString());
}

void TestMainFrm::startupReadsFolderAndCameraSize() {
  // The port lines are appended so that the start-up session opens without asking for its
  // settings.
  writeFile(lastSessionFile(), "SAVEPATH=/data/sites/\r\nCAMERASIZE=300\r\n" + kUnreachable);
  TMainFrm frame(QStringList{});
  QCOMPARE(frame.CameraSize(), 300);
  // 300 is read from the file as it stands although no menu item offers it, so no item may carry
  // the check mark.
  for (QAction *size : frame.CameraSizeItems)
    QVERIFY(!size->isChecked());
  QCOMPARE(frame.SaveDlg().InitialDir, QStringLiteral("/data/sites/"));
  QCOMPARE(frame.OpenDlg.InitialDir, QStringLiteral("/data/sites/"));
  QTRY_COMPARE(frame.sessions().size(), 1);
}

void TestMainFrm::cameraSizeItemUpdatesOnlyAnExistingLastSessionFile() {
  TMainFrm frame({env->path("none.zvc")});
  // The handler learns the size from the item it is given: item 0 stands for 128 and item 3, used
  // below, for 1024.
  frame.mnuCamera128pClick(frame.CameraSizeItems[0]);
  QCOMPARE(frame.CameraSize(), 128);
  QVERIFY(frame.CameraSizeItems[0]->isChecked());
  QVERIFY(!QFile::exists(lastSessionFile()));

  // Now the file exists, so the size is added to it: the line already there stays first and
  // CAMERASIZE follows.
  writeFile(lastSessionFile(), "A=1\r\n");
  frame.mnuCamera128pClick(frame.CameraSizeItems[3]);
  Configuration last;
  QVERIFY(last.loadFromFile(lastSessionFile()));
  QCOMPARE(last.text(), QByteArray("A=1\r\nCAMERASIZE=1024\r\n"));
}

void TestMainFrm::droppedFilesOpenInOrder() {
  writeFile(lastSessionFile(), kUnreachable);
  TMainFrm frame(QStringList{});
  // The start-up session has to be open before the drop, or its place among the captions would
  // depend on timing.
  QTRY_COMPARE(frame.sessions().size(), 1);
  writeFile(env->path("one.zvc"), kUnreachable);
  writeFile(env->path("two.txt"), "not a configuration\r\n" + kUnreachable);
  writeFile(env->path("three.ZVC"), kUnreachable);
  // The web address is skipped because it is not a local file. two.txt opens in spite of its
  // ending and of a first line that is no setting.
  frame.WMDropFiles(
      {QUrl::fromLocalFile(env->path("one.zvc")), QUrl::fromLocalFile(env->path("two.txt")),
       QUrl("http://example.invalid/x.zvc"), QUrl::fromLocalFile(env->path("three.ZVC"))});
  QCOMPARE(captions(frame), (QStringList{"qrl-terminal.zvc", "one.zvc", "two.txt", "three"}));
}

void TestMainFrm::associationWrittenUnderXdgFolders() {
  // The files are read right after construction with no event loop in between, so the constructor
  // itself must have written them.
  TMainFrm frame({env->path("none.zvc")});
  QFile desktop(env->path("data/applications/qrl-terminal.desktop"));
  QVERIFY(desktop.open(QIODevice::ReadOnly));
  const QByteArray entry = desktop.readAll();
  QVERIFY(entry.contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\" %f"));
  QVERIFY(entry.contains("MimeType=application/x-qrl-terminal-zvc;"));
  QFile mime(env->path("data/mime/packages/qrl-terminal-zvc.xml"));
  QVERIFY(mime.open(QIODevice::ReadOnly));
  QVERIFY(mime.readAll().contains("<glob pattern=\"*.zvc\"/>"));

  // Other defaults in mimeapps.list survive, and a second start adds no duplicate.
  writeFile(env->path("config/mimeapps.list"),
            "[Default Applications]\ntext/plain=editor.desktop\n");
  // The first of these starts finds a list without the program's entry and adds it; the next finds
  // the entry in place. Exactly one must remain, next to the foreign default.
  TMainFrm again({env->path("none.zvc")});
  TMainFrm third({env->path("none.zvc")});
  QFile list(env->path("config/mimeapps.list"));
  QVERIFY(list.open(QIODevice::ReadOnly));
  const QByteArray defaults = list.readAll();
  QVERIFY(defaults.contains("text/plain=editor.desktop"));
  QCOMPARE(defaults.count("application/x-qrl-terminal-zvc=qrl-terminal.desktop"), 1);

  // A home the program cannot write to: start-up goes on without a word.
  writeFile(env->path("blocked"), "a file where a folder should be");
  // Both folders would lie beneath "blocked", which is a plain file, so they cannot be created
  // whatever rights the user has. The variables must change before the next window is built.
  qputenv("XDG_DATA_HOME", env->path("blocked/data").toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", env->path("blocked/config").toLocal8Bit());
  TMainFrm blocked({env->path("none.zvc")});
  QCOMPARE(blocked.windowTitle(), QStringLiteral("QRL-Terminal V1.4"));
  QVERIFY(prompts->errors.isEmpty());
  QVERIFY(prompts->messages.isEmpty());
}

void TestMainFrm::aboutShowsTitleAndPackageVersion() {
  TMainFrm frame({env->path("none.zvc")});
  frame.mnuAboutClick();
  QCOMPARE(prompts->messages, QStringList{"QRL-Terminal V1.4 (" + QString(kPackageVersion) +
                                          ") - terminal for QRL-250 field data loggers\n"
                                          "Copyright (c) 2026 The QRL-Terminal developers\n"
                                          "MIT License"});
  // Ties the package version to the "V1.4" of the title, so that one cannot be raised without the
  // other.
  QVERIFY(QString(kPackageVersion).startsWith("1.4."));
  // The window carries the program's own icon, drawn in every size from small to large.
  const QList<QSize> sizes = qApp->windowIcon().availableSizes();
  QVERIFY(sizes.contains(QSize(16, 16)));
  QVERIFY(sizes.contains(QSize(256, 256)));
}

void TestMainFrm::exitAsksNothing() {
  dialogs.answer = [](QDialog &dialog) {
    dialog.findChild<QComboBox *>("deviceComboBox")->setEditText("COM42");
    return pressOk(dialog);
  };
  // Held by pointer so that the window can be destroyed inside the test; a question asked during
  // destruction is then still recorded before the last check.
  auto frame = std::make_unique<TMainFrm>(QStringList{env->path("none.zvc")});
  QTRY_COMPARE(frame->sessions().size(), 1);
  frame->MnuNewCOMClick();
  QCOMPARE(frame->sessions().size(), 2);
  // Makes the test meaningful: there is unsaved work that a closing program might ask about.
  QVERIFY(frame->sessions().last()->Unsaved);
  frame->mnuExitClick();
  frame.reset();
  QVERIFY(prompts->confirmations.isEmpty());
}

void TestMainFrm::escapedErrorShownAndLoopGoesOn() {
  QObject target;
  // The exception is thrown from a timer callback. Qt does not support exceptions passing through
  // its event loop, so it has to be caught around the delivery of the event and shown as an error
  // box.
  QTimer::singleShot(0, &target, [] { throw FileError(QStringLiteral("Cannot create file /x.")); });
  QTRY_COMPARE(prompts->errors, QStringList{"Cannot create file /x."});
  bool ranAfter = false;
  // A second timer proves that the loop still delivers events after the error.
  QTimer::singleShot(0, &target, [&] { ranAfter = true; });
  QTRY_VERIFY(ranAfter);
}

void TestMainFrm::commandStateFollowsTheActiveSession() {
  TMainFrm frame(QStringList{env->path("none.zvc")});
  frame.show();
  QVERIFY(QTest::qWaitForWindowActive(&frame));
  QTRY_COMPARE(frame.sessions().size(), 0); // its COM dialog was cancelled
  // Called directly so that the states are current now and do not depend on when the frame next
  // refreshes them.
  frame.UpdateCommandState();
  // No session: only New, Open, Exit and About remain.
  for (QAction *off : {frame.mnuSaveChildAs, frame.mnuClose, frame.mnuConnect, frame.mnuCopy,
                       frame.mnuDisplay, frame.mnuCascade, frame.mnuUpgradeFW, frame.mnuReconnect})
    QVERIFY2(!off->isEnabled(), qPrintable(off->objectName()));
  QVERIFY(frame.mnuOpenChild->isEnabled());

  // The port did not open, but a session is active: Connect is offered, Disconnect is not, and a
  // file just loaded has nothing to save.
  TChildFrm *closed = openUnreachableSession(frame);
  QVERIFY(frame.mnuConnect->isEnabled());
  QVERIFY(frame.btnConnect->isEnabled());
  QVERIFY(!frame.mnuDisconnect->isEnabled());
  QVERIFY(!frame.mnuCamera->isEnabled());
  QVERIFY(!frame.mnuSaveChild->isEnabled());
  // The capture file is proposed from the session's own path with the ending changed: x/a.zvc
  // gives x/a.TXT. The new session below has no file of its own yet, so its caption is the general
  // one.
  QCOMPARE(frame.mnuCaptureStart->text(), "&To: " + env->path("x/a.TXT"));

  dialogs.answer = [](QDialog &dialog) {
    dialog.findChild<QComboBox *>("deviceComboBox")->setEditText("COM42");
    return pressOk(dialog);
  };
  frame.MnuNewCOMClick();
  QCOMPARE(frame.mnuCaptureStart->text(), QStringLiteral("&To file..."));
  QVERIFY(frame.mnuSaveChild->isEnabled()); // a new session is unsaved
  // This changes the new session only; the older one must still show text when it is activated
  // again.
  frame.mnuDisplayHex->trigger();
  QVERIFY(frame.mnuDisplayHex->isChecked());
  QVERIFY(!frame.mnuDisplayText->isChecked());
  // Switching back shows that session's own state at once.
  frame.mdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow *>(closed->parentWidget()));
  QVERIFY(frame.mnuDisplayText->isChecked());
  QVERIFY(!frame.mnuSaveChild->isEnabled());

  // A type the program does not know: Connect shows no dialog.
  dialogs.shown.clear();
  // Set directly in the open session, so the type is judged when Connect is chosen, not when the
  // file is loaded.
  closed->Configuration.setValue("TYPE", "XYZ");
  frame.mnuConnectClick(frame.mnuConnect);
  QVERIFY(dialogs.shown.isEmpty());
}

void TestMainFrm::sessionWindowsStayInsideTheWorkArea_data() {
  QTest::addColumn<QSize>("frameSize");
  QTest::newRow("usual frame") << QSize(1024, 768);
  QTest::newRow("smallest frame") << QSize(800, 300);
}

void TestMainFrm::sessionWindowsStayInsideTheWorkArea() {
  QFETCH(QSize, frameSize);
  writeFile(env->path("s.zvc"), kUnreachable);
  TMainFrm frame(QStringList{env->path("s.zvc")});
  frame.resize(frameSize);
  frame.show();
  QVERIFY(QTest::qWaitForWindowExposed(&frame));
  QTRY_COMPARE(frame.sessions().size(), 1);
  // Sub-window geometry is measured in the viewport's coordinates, so the two rectangles compare
  // directly. The result is empty when all windows fit; otherwise it names the first that does
  // not, and QCOMPARE prints that text.
  auto allInside = [&frame](const char *when) {
    const QRect area = frame.mdiArea()->viewport()->rect();
    for (QMdiSubWindow *window : frame.mdiArea()->subWindowList())
      if (!area.contains(window->geometry()))
        return QStringLiteral("%1: %2 outside %3")
            .arg(QLatin1String(when), QDebug::toString(window->geometry()), QDebug::toString(area));
    return QString();
  };
  // Together with the start-up session this makes eight openings, enough to show whether placement
  // still holds after the first few windows.
  for (int i = 0; i < 7; ++i)
    frame.OpenSessionFile(env->path("s.zvc"));
  QCOMPARE(allInside("opened"), QString());
  // Two windows never open on the same place: each title bar stays in sight.
  const QList<QMdiSubWindow *> windows = frame.mdiArea()->subWindowList();
  QVERIFY(windows[0]->pos() != windows[1]->pos());
  // Larger than the work area in both rows, so moving the window is not enough: cascading has to
  // shrink it too.
  windows[2]->resize(1200, 900);
  frame.mnuCascade->trigger();
  QCOMPARE(allInside("cascaded"), QString());
}

void TestMainFrm::reconnectItemSwitchesTheActiveSession() {
  TMainFrm frame{QStringList{}};
  frame.show();
  QVERIFY(QTest::qWaitForWindowActive(&frame));
  TChildFrm *session = openUnreachableSession(frame);
  // An item of the Control menu between two separators, before the scripts.
  const QList<QAction *> control =
      qobject_cast<QMenu *>(frame.mnuConnect->associatedObjects().constFirst())->actions();
  const qsizetype at = control.indexOf(frame.mnuReconnect);
  // A missing item gives index -1 and stops the test here, before the neighbours are looked up.
  QVERIFY(at > 0 && at + 1 < control.size());
  QVERIFY(control.at(at - 1)->isSeparator());
  QVERIFY(control.at(at + 1)->isSeparator());
  QCOMPARE(control.at(at + 2), frame.mnuRunScript);
  QCOMPARE(frame.mnuReconnect->text(), QStringLiteral("&Reconnect automatically"));
  QVERIFY(frame.mnuReconnect->isEnabled());
  QVERIFY(!frame.mnuReconnect->isChecked());
  QVERIFY(!frame.mnuSaveChild->isEnabled());

  frame.mnuReconnect->trigger();
  QVERIFY(frame.mnuReconnect->isChecked());
  QVERIFY(session->autoReconnect());
  QVERIFY(frame.mnuSaveChild->isEnabled()); // a changed setting is unsaved
  // The session already has a file, so saving writes to x/a.zvc, which is read back to show that
  // the setting reached the disk.
  frame.mnuSaveChildClick();
  QFile saved(env->path("x/a.zvc"));
  QVERIFY(saved.open(QIODevice::ReadOnly));
  QVERIFY(saved.readAll().contains("RECONNECT=1\r\n"));
}

void TestMainFrm::historyFindAndLogItemsActOnTheActiveSession() {
  TMainFrm frame{QStringList{}};
  frame.show();
  QVERIFY(QTest::qWaitForWindowActive(&frame));
  TChildFrm *session = openUnreachableSession(frame);
  // Ctrl with Shift: plain Ctrl+F stays a byte for the logger.
  QCOMPARE(frame.mnuFind->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+F")));
  QCOMPARE(frame.mnuFind->text(), QStringLiteral("&Find..."));
  QVERIFY(!frame.mnuFind->isEnabled()); // nothing shown to search yet
  QVERIFY(frame.mnuHistory->isEnabled());
  QCOMPARE(frame.HistoryItems.size(), 4);
  QVERIFY(frame.HistoryItems.at(2)->isChecked()); // 10,000 rows
  // Item 1 stands for 1,000 rows. The choice must reach the session's setting and the capacity of
  // the terminal's own history, and move the check mark from item 2.
  frame.HistoryItems.at(1)->trigger();
  QCOMPARE(session->historyRows(), 1000);
  QCOMPARE(session->AdTerminal->screen().history().capacity(), 1000);
  QVERIFY(frame.HistoryItems.at(1)->isChecked());
  QVERIFY(!frame.HistoryItems.at(2)->isChecked());

  QCOMPARE(frame.mnuTimeLog->text(), QStringLiteral("&Log with time stamps..."));
  QVERIFY(!frame.mnuTimeLog->isChecked());
  // Starting the log creates its file at once, beside the session file and with the ending
  // changed: x/a.zvc gives x/a.log.
  frame.mnuTimeLog->trigger();
  QVERIFY(frame.mnuTimeLog->isChecked());
  QVERIFY(session->timeLogRunning());
  QVERIFY(QFile::exists(env->path("x/a.log")));
  // Both choices made above belong to the session, so one save must write them together.
  frame.mnuSaveChildClick();
  QFile saved(env->path("x/a.zvc"));
  QVERIFY(saved.open(QIODevice::ReadOnly));
  const QByteArray text = saved.readAll();
  QVERIFY(text.contains("TIMELOG=1\r\n"));
  QVERIFY(text.contains("HISTORY=1000\r\n"));
}

void TestMainFrm::connectShowsTheDialogOfItsType_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QString>("dialog");
  QTest::newRow("COM") << kUnreachable << "TCOMPropDlg";
  // Lower case here and in the "tapi" row: the type is matched without regard to case.
  QTest::newRow("com") << QByteArray("TYPE=com\r\nCOMPORT=99\r\n") << "TCOMPropDlg";
  QTest::newRow("TCP") << QByteArray("TYPE=TCP\r\nSERVER=127.0.0.1\r\nTCPPORT=9\r\n")
                       << "TTCPPropDlg";
  QTest::newRow("tapi") << QByteArray("TYPE=tapi\r\nMODEM=No such modem\r\nPHONE=1\r\n")
                        << "TModemPropDlg";
}

// Connect shows the settings dialog of the session's type; the TCP one shows
// the remembered password, and cancelling it leaves the configuration as it was.
void TestMainFrm::connectShowsTheDialogOfItsType() {
  QFETCH(QByteArray, text);
  QFETCH(QString, dialog);
  TMainFrm frame(QStringList{env->path("none.zvc")});
  frame.show();
  QVERIFY(QTest::qWaitForWindowActive(&frame));
  QTRY_COMPARE(frame.sessions().size(), 0);
  writeFile(env->path("s.zvc"), text);
  TChildFrm *child = frame.OpenSessionFile(env->path("s.zvc"));
  frame.mdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow *>(child->parentWidget()));
  // Waits for the port to be closed, so that Connect is tried on a session without a link.
  QTRY_VERIFY(!child->portOpen());
  child->SessionPassword = "remembered";
  // Taken after the password is set, which lives outside the configuration, so the comparison at
  // the end covers only what the dialog did.
  const QByteArray before = child->Configuration.text();
  QString passwordShown;
  dialogs.shown.clear();
  // The dialog is recognised by its password field: where there is none, passwordShown stays
  // empty, as expected for the rows other than TCP. The lambda refers to local variables, so it
  // must not be used after this test; the next init replaces it.
  dialogs.answer = [&](QDialog &shown) {
    if (auto *password = shown.findChild<QLineEdit *>("PswEdit"))
      passwordShown = password->text();
    return int(mrCancel);
  };
  frame.mnuConnectClick(frame.mnuConnect);
  QCOMPARE(dialogs.shown, QStringList{dialog});
  QCOMPARE(passwordShown, dialog == "TTCPPropDlg" ? QStringLiteral("remembered") : QString());
  QCOMPARE(child->Configuration.text(), before);
}

// The application object comes first because widgets need it, and it is destroyed last, after the
// test object and its environment. The arguments also go to Qt Test, so single tests can be named
// on the command line, and its result becomes the exit status: zero when no test failed.
int main(int argc, char **argv) {
  qrl::TApplication app(argc, argv);
  TestMainFrm test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_mainfrm.moc"
