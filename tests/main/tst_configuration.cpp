/*
 * Checks how Configuration turns text into a list of lines and back. Some tests compare value,
 * lines and text in memory; others save into a QTemporaryDir and load into a second Configuration,
 * so that nothing held by the first can hide a loss on disk. Each test builds its own objects, so
 * the order of the tests does not matter. One test locks its folder with lockFolder and must
 * unlock it before a failed check can end the test.
 */
#include "config/configuration.h"
#include "platform/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using qrl::Configuration;

class TestConfiguration : public QObject {
  Q_OBJECT
private slots:
  void keyRules_data();
  void keyRules();
  void writeRules();
  void lineEnds_data();
  void lineEnds();
  void everyByteSurvivesRoundTrip();
  void emptyListGivesEmptyFile();
  void hostileFilesLoadAndKeepUnknownLines();
  void saveFailureNamesTheFile();
  void valuesStayOnOneLine_data();
  void valuesStayOnOneLine();
  void writableFileInReadOnlyFolderSaves();
};

void TestConfiguration::keyRules_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QByteArray>("key");
  QTest::addColumn<QByteArray>("expected");
  QTest::newRow("case-insensitive")
      << QByteArray("type=COM\r\n") << QByteArray("TYPE") << QByteArray("COM");
  QTest::newRow("first wins") << QByteArray("TYPE=TCP\r\nTYPE=COM\r\n") << QByteArray("TYPE")
                              << QByteArray("TCP");
  QTest::newRow("blank before = is part of the key")
      << QByteArray("TYPE =COM\r\n") << QByteArray("TYPE") << QByteArray();
  QTest::newRow("value keeps blanks and later =")
      << QByteArray("USR= a=b \r\n") << QByteArray("USR") << QByteArray(" a=b ");
  QTest::newRow("line without =") << QByteArray("TYPE\r\n") << QByteArray("TYPE") << QByteArray();
  QTest::newRow("missing") << QByteArray("A=1\r\n") << QByteArray("B") << QByteArray();
}

void TestConfiguration::keyRules() {
  QFETCH(QByteArray, text);
  QFETCH(QByteArray, key);
  QFETCH(QByteArray, expected);
  Configuration c;
  c.setText(text);
  // A missing key and an empty value look the same here: both give an empty array.
  QCOMPARE(c.value(key), expected);
}

void TestConfiguration::writeRules() {
  Configuration c;
  c.setText("junk line\r\nType=TCP\r\nTYPE=COM\r\nX=1\r\n");
  c.setValue("TYPE", "TAPI"); // replaces the first match in place, key as the writer spells it
  QCOMPARE(c.lines(), (QList<QByteArray>{"junk line", "TYPE=TAPI", "TYPE=COM", "X=1"}));
  c.setValue("NEW", "v"); // appended
  QCOMPARE(c.lines().last(), QByteArray("NEW=v"));
  // Five lines become four: TYPE=TAPI goes, and TYPE=COM behind it becomes the value found.
  c.setValue("type", ""); // empty deletes the first match only
  QCOMPARE(c.value("TYPE"), QByteArray("COM"));
  c.setValue("ABSENT", ""); // nothing to delete
  QCOMPARE(c.lines().size(), 4);
  QCOMPARE(c.intValue("X", 7), 1);
  QCOMPARE(c.intValue("NEW", 7), 7); // not a number
  QCOMPARE(c.intValue("NONE", 9), 9);
}

void TestConfiguration::lineEnds_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::newRow("CR LF") << QByteArray("A=1\r\nB=2\r\n");
  QTest::newRow("LF") << QByteArray("A=1\nB=2\n");
  QTest::newRow("CR") << QByteArray("A=1\rB=2\r");
  QTest::newRow("mixed, no final end") << QByteArray("A=1\rB=2");
  // The length is given because QByteArray would otherwise stop at the first NUL and leave C=3 out
  // of the data.
  QTest::newRow("NUL ends the text") << QByteArray("A=1\r\nB=2\r\n\0C=3\r\n", 17);
}

void TestConfiguration::lineEnds() {
  QFETCH(QByteArray, text);
  Configuration c;
  c.setText(text);
  QCOMPARE(c.lines(), (QList<QByteArray>{"A=1", "B=2"}));
  // Output lines end in CR LF whatever ended them on input, so the 7 bytes of "A=1\rB=2" become
  // 10.
  QCOMPARE(c.text(), QByteArray("A=1\r\nB=2\r\n"));
}

void TestConfiguration::everyByteSurvivesRoundTrip() {
  QTemporaryDir dir;
  QByteArray value;
  // NUL would end the text and CR or LF the line, so 253 of the 256 byte values are tried.
  for (int b = 1; b <= 255; ++b)
    if (b != '\r' && b != '\n')
      value += char(b);
  Configuration c;
  c.setValue("ALL", value);
  const QString path = dir.filePath("all.zvc");
  c.saveToFile(path);
  Configuration back;
  QVERIFY(back.loadFromFile(path));
  QCOMPARE(back.value("ALL"), value);
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  QCOMPARE(file.readAll(), "ALL=" + value + "\r\n");
}

void TestConfiguration::emptyListGivesEmptyFile() {
  QTemporaryDir dir;
  const QString path = dir.filePath("empty.zvc");
  Configuration().saveToFile(path);
  QCOMPARE(QFileInfo(path).size(), 0);
}

void TestConfiguration::hostileFilesLoadAndKeepUnknownLines() {
  QTemporaryDir dir;
  const QString path = dir.filePath("big.zvc");
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  // 100 MB of lines without "=", lone CRs, binary noise and one key at the end.
  QByteArray block(1 << 20, 'x');
  // Byte 0 becomes 0x80, bytes 97 and 194 a CR, byte 291 is 0x80 + 91. None is "=" or LF, so the
  // block holds no key.
  for (int i = 0; i < block.size(); i += 97)
    block[i] = (i % 3) ? '\r' : char(0x80 + i % 100);
  for (int i = 0; i < 100; ++i)
    file.write(block);
  // The block ends in a run of x, so TYPE=COM needs the leading LF to start a line.
  file.write("\nTYPE=COM\n");
  file.close();

  Configuration c;
  QVERIFY(c.loadFromFile(path));
  QCOMPARE(c.value("TYPE"), QByteArray("COM"));
  const qsizetype lines = c.lines().size();
  const QString copy = dir.filePath("copy.zvc");
  c.saveToFile(copy);
  Configuration again;
  QVERIFY(again.loadFromFile(copy));
  // Lines are compared, not bytes, since the copy has CR LF where the source had lone CRs.
  QCOMPARE(again.lines().size(), lines);
  QCOMPARE(again.lines(), c.lines());
}

void TestConfiguration::saveFailureNamesTheFile() {
  QTemporaryDir dir;
  Configuration c;
  c.setValue("TYPE", "COM");
  QVERIFY_THROWS_EXCEPTION(qrl::FileError, c.saveToFile(dir.filePath("no/such/folder/a.zvc")));
  // The macro sees only the type of the exception, so a second failing save is caught to read its
  // message.
  try {
    c.saveToFile(dir.filePath("missing/a.zvc"));
  } catch (const qrl::FileError &e) {
    QCOMPARE(e.message(),
             QStringLiteral("Cannot create file %1.").arg(dir.filePath("missing/a.zvc")));
  }
}

void TestConfiguration::valuesStayOnOneLine_data() {
  QTest::addColumn<QByteArray>("typed");
  QTest::addColumn<QByteArray>("stored");
  QTest::newRow("pasted second key")
      << QByteArray("1234\r\nCOMPORT=9") << QByteArray("1234COMPORT=9");
  QTest::newRow("lone CR and LF") << QByteArray("\ra\nb\r") << QByteArray("ab");
  QTest::newRow("NUL") << QByteArray("a\0b", 3) << QByteArray("ab");
  QTest::newRow("only a line break deletes") << QByteArray("\r\n") << QByteArray();
}

void TestConfiguration::valuesStayOnOneLine() {
  QFETCH(QByteArray, typed);
  QFETCH(QByteArray, stored);
  QTemporaryDir dir;
  Configuration c;
  c.setValue("TYPE", "TCP");
  c.setValue("SN", typed);
  QCOMPARE(c.value("SN"), stored);
  const QString path = dir.filePath("s.zvc");
  c.saveToFile(path);
  Configuration back;
  QVERIFY(back.loadFromFile(path));
  QCOMPARE(back.lines(), c.lines());
  // Had the break been kept, "1234\r\nCOMPORT=9" would load as two lines and set a port.
  QCOMPARE(back.value("COMPORT"), QByteArray());
  QCOMPARE(back.value("SN"), stored);
}

namespace {
// Makes a folder refuse new entries, also for root (who ignores the mode bits)
// where the file system has the immutable flag. False when neither works.
bool lockFolder(const QString &folder, bool lock) {
  // The execute bit stays, or the files in the folder could not be reached by path; the open below
  // needs the read bit.
  QFile::setPermissions(folder, lock ? QFile::ReadOwner | QFile::ExeOwner
                                     : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // The other flags are written back as read. Whether the change was accepted shows in the
      // probe.
      flags = lock ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
  // Creating a file gives the answer, so it holds whichever of the two means took effect, or none.
  QFile probe(folder + "/probe");
  const bool refused = !probe.open(QIODevice::WriteOnly);
  probe.remove();
  return refused;
}
} // namespace

void TestConfiguration::writableFileInReadOnlyFolderSaves() {
  QTemporaryDir dir;
  const QString path = dir.filePath("shared.zvc");
  Configuration c;
  c.setValue("TYPE", "COM");
  // The file must exist before the lock, which refuses new entries but not writes to old ones.
  c.saveToFile(path);
  if (!lockFolder(dir.path(), true)) {
    lockFolder(dir.path(), false);
    QSKIP("this file system cannot make a folder refuse new files");
  }
  c.setValue("COMPORT", "3");
  // A failed QVERIFY returns at once, so the outcome waits in a flag until the folder is unlocked
  // and QTemporaryDir can remove it.
  bool saved = true;
  try {
    c.saveToFile(path);
  } catch (const qrl::FileError &) {
    saved = false;
  }
  lockFolder(dir.path(), false);
  QVERIFY(saved);
  Configuration back;
  QVERIFY(back.loadFromFile(path));
  QCOMPARE(back.lines(), c.lines());
}

QTEST_GUILESS_MAIN(TestConfiguration)
#include "tst_configuration.moc"
