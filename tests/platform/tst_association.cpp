/*
 * Checks registerFileAssociation() by its effect on files. init() makes two fake copies of the
 * program, points XDG_DATA_DIRS at two system folders and puts the first copy's folder at the head
 * of PATH. The main test then writes a system entry as its row says, plants old user files,
 * registers once and looks at which user files are left. The last test compares the files written
 * with the ones built in as resources. Both tests read the paths that init() sets, and cleanup()
 * puts PATH back.
 */
#include "platform/association.h"

#include "testenv.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>

using namespace qrl;

namespace {

// Where each row puts the system's copy of the desktop entry.
enum class SystemEntry { None, First, Second, Both };

void writeExecutable(const QString &path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  // A failed QVERIFY returns from this helper alone: the failure is recorded, but init() goes on
  // with its next line.
  QVERIFY(writeFile(path, "#!/bin/sh\n"));
  // A search along PATH passes over files without the execute bit, so the row with the bare
  // program name depends on it.
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// exec goes in as given, so the caller quotes a path that holds blanks. An empty mimeType still
// leaves a "MimeType=" line.
QByteArray entryStarting(const QString &exec, const QByteArray &mimeType) {
  return "[Desktop Entry]\nType=Application\nName=QRL-Terminal\nExec=" + exec.toUtf8() +
         " %f\nMimeType=" + mimeType + "\n";
}

} // namespace

// Per-user registration against what an installed package put in the system's folders.
class TestAssociation : public QObject {
  Q_OBJECT
private slots:
  void init();
  void cleanup();
  void userFilesStepAsideForTheSystemsOwn_data();
  void userFilesStepAsideForTheSystemsOwn();
  void userEntryIsTheShippedOneStartingThisCopy();

private:
  std::unique_ptr<TestEnvironment> env;
  QString program;
  QString other;
  // PATH as it was before init() changed it.
  QByteArray savedPath;
};

void TestAssociation::init() {
  env = std::make_unique<TestEnvironment>();
  // A blank in the folder name: quoting in Exec must survive the round trip.
  program = env->path("build dir/qrl-terminal");
  other = env->path("usr/bin/qrl-terminal");
  writeExecutable(program);
  writeExecutable(other);
  // The order matters: an entry in sys1 hides one of the same name in sys2.
  qputenv("XDG_DATA_DIRS", (env->path("sys1") + ':' + env->path("sys2")).toLocal8Bit());
  savedPath = qgetenv("PATH");
  // Only the first copy's folder is added, so the bare name "qrl-terminal" leads to program and
  // not to other.
  qputenv("PATH", env->path("build dir").toLocal8Bit() + ':' + savedPath);
}

void TestAssociation::cleanup() {
  // All rows run in one process. Without this each row would put one more folder in front of PATH.
  qputenv("PATH", savedPath);
  qunsetenv("XDG_DATA_DIRS");
  env.reset();
}

void TestAssociation::userFilesStepAsideForTheSystemsOwn_data() {
  QTest::addColumn<SystemEntry>("where");
  QTest::addColumn<QString>("exec");
  QTest::addColumn<QByteArray>("mimeType");
  QTest::addColumn<bool>("systemType");
  QTest::addColumn<bool>("userFiles");
  // "this" and "other" stand for the quoted paths of the two copies.
  const QString ours = "this";
  const QString theirs = "other";
  const QByteArray type = "application/x-qrl-terminal-zvc;";
  QTest::newRow("no system files") << SystemEntry::None << ours << type << false << true;
  QTest::newRow("system names this copy") << SystemEntry::First << ours << type << true << false;
  // sys1 has no entry here, so the search has to go on to sys2 and then resolve the bare name
  // along PATH.
  QTest::newRow("system names it on PATH")
      << SystemEntry::Second << QString("qrl-terminal") << type << true << false;
  QTest::newRow("system names another copy")
      << SystemEntry::First << theirs << type << true << true;
  // Naming this copy is not enough: the entry must also list the type, or the user's files stay.
  QTest::newRow("system entry without the type")
      << SystemEntry::First << ours << QByteArray("text/plain;") << true << true;
  QTest::newRow("type not defined by the system")
      << SystemEntry::First << ours << type << false << true;
  // The desktop takes the first folder's entry, which names the other copy.
  QTest::newRow("earlier folder names another copy")
      << SystemEntry::Both << ours << type << true << true;
}

void TestAssociation::userFilesStepAsideForTheSystemsOwn() {
  QFETCH(SystemEntry, where);
  QFETCH(QString, exec);
  QFETCH(QByteArray, mimeType);
  QFETCH(bool, systemType);
  QFETCH(bool, userFiles);
  const QString quotedOther = "\"" + other + "\"";
  // The rows cannot hold the real paths, because the data function runs before init() has set
  // them.
  if (exec == "this")
    exec = "\"" + program + "\"";
  else if (exec == "other")
    exec = quotedOther;
  const QString entryName = "/applications/qrl-terminal.desktop";
  const QString typeName = "/mime/packages/qrl-terminal-zvc.xml";
  QDir().mkpath(env->path("sys1/applications"));
  QDir().mkpath(env->path("sys2/applications"));
  if (where == SystemEntry::First)
    QVERIFY(writeFile(env->path("sys1") + entryName, entryStarting(exec, mimeType)));
  if (where == SystemEntry::Second)
    QVERIFY(writeFile(env->path("sys2") + entryName, entryStarting(exec, mimeType)));
  if (where == SystemEntry::Both) {
    QVERIFY(writeFile(env->path("sys1") + entryName, entryStarting(quotedOther, mimeType)));
    QVERIFY(writeFile(env->path("sys2") + entryName, entryStarting(exec, mimeType)));
  }
  if (systemType) {
    // The type goes into sys2 even when the entry is in sys1, so the two must be looked up
    // separately.
    QDir().mkpath(env->path("sys2/mime/packages"));
    QVERIFY(writeFile(env->path("sys2") + typeName, "<mime-info/>"));
  }
  // Left over from a run of another copy, and a default the user set.
  QDir().mkpath(env->path("data/applications"));
  QDir().mkpath(env->path("data/mime/packages"));
  QDir().mkpath(env->path("config"));
  // This entry names the other copy and lists no type, so a file merely left alone would fail the
  // Exec check at the end.
  QVERIFY(writeFile(env->path("data") + entryName, entryStarting(quotedOther, "")));
  QVERIFY(writeFile(env->path("data") + typeName, "<mime-info/>"));
  const QByteArray defaults = "[Default Applications]\ntext/plain=editor.desktop\n";
  QVERIFY(writeFile(env->path("config/mimeapps.list"), defaults));

  registerFileAssociation(program);

  // Entry, type and default go together. All were planted or are written per user, so false here
  // means the old files were removed.
  QCOMPARE(QFile::exists(env->path("data") + entryName), userFiles);
  QCOMPARE(QFile::exists(env->path("data") + typeName), userFiles);
  const QByteArray list = readFile(env->path("config/mimeapps.list"));
  QCOMPARE(list.contains("application/x-qrl-terminal-zvc=qrl-terminal.desktop"), userFiles);
  QVERIFY(list.contains("text/plain=editor.desktop"));
  if (userFiles) {
    const QByteArray entry = readFile(env->path("data") + entryName);
    QVERIFY2(entry.contains("Exec=\"" + program.toUtf8() + "\" %f\n"), entry.constData());
  }
}

void TestAssociation::userEntryIsTheShippedOneStartingThisCopy() {
  registerFileAssociation(program);
  QFile shipped(":/desktop/qrl-terminal.desktop");
  QVERIFY(shipped.open(QIODevice::ReadOnly));
  QByteArray expected = shipped.readAll();
  // replace() changes nothing if the text is absent, so the shipped entry has to keep exactly this
  // Exec line.
  expected.replace("Exec=qrl-terminal %f", "Exec=\"" + program.toUtf8() + "\" %f");
  QCOMPARE(readFile(env->path("data/applications/qrl-terminal.desktop")), expected);
  QFile type(":/desktop/qrl-terminal-zvc.xml");
  QVERIFY(type.open(QIODevice::ReadOnly));
  QCOMPARE(readFile(env->path("data/mime/packages/qrl-terminal-zvc.xml")), type.readAll());
}

QTEST_GUILESS_MAIN(TestAssociation)
#include "tst_association.moc"
