#include "platform/paths.h"

#include "testenv.h"

#include <QFile>
#include <QTest>

#include <memory>

using namespace qrl;

// Where the last-session file and the working picture go for each kind of program folder.
class TestPaths : public QObject {
  Q_OBJECT
private slots:
  void init() { env = std::make_unique<TestEnvironment>(); }
  void cleanup() { env.reset(); }
  void sideFilesBesideOnlyAPrivateCopy_data();
  void sideFilesBesideOnlyAPrivateCopy();

private:
  std::unique_ptr<TestEnvironment> env;
};

void TestPaths::sideFilesBesideOnlyAPrivateCopy_data() {
  QTest::addColumn<QString>("base");
  QTest::addColumn<bool>("beside");
  QTest::newRow("build folder") << "bin/qrl-terminal" << true;
  QTest::newRow("missing folder") << "gone/qrl-terminal" << false;
  // Root may write to these; an installed program must still keep out of them.
  QTest::newRow("package folder") << "/usr/bin/qrl-terminal" << false;
  QTest::newRow("local install") << "/usr/local/bin/qrl-terminal" << false;
  QTest::newRow("system bin") << "/bin/qrl-terminal" << false;
}

void TestPaths::sideFilesBesideOnlyAPrivateCopy() {
  QFETCH(QString, base);
  QFETCH(bool, beside);
  if (!base.startsWith('/'))
    base = env->path(base);
  setProgramBase(base);
  const QString expected = beside ? base : env->path("config/qrl-terminal/qrl-terminal");
  QCOMPARE(lastSessionFile(), expected + ".zvc");
  QCOMPARE(workingPictureFile(), expected + ".jpg");
}

QTEST_GUILESS_MAIN(TestPaths)
#include "tst_paths.moc"
