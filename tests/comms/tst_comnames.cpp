/*
 * Checks how COM numbers map to device paths in a text table, and how a modem list keeps its
 * entries on COM ports. The cases that touch files work in a temporary configuration folder, which
 * has to be in place before the first of them runs. Such a case writes its file first and then
 * builds the object that reads it; the assignment case also compares the raw file and a second
 * table with what was handed out.
 */
#include "platform/comnames.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qrl;

class TestComNames : public QObject {
  Q_OBJECT
  QTemporaryDir m_home;

  void writeTable(const QByteArray &text) {
    // The file is closed as it leaves scope, so a table built after this call reads the full text.
    QFile file(ComNameTable::filePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }
  QByteArray readTable() {
    QFile file(ComNameTable::filePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

private slots:
  void initTestCase() {
    QVERIFY(m_home.isValid());
    // Set before a path is asked for; the check below ends the run rather than let it write into
    // the user's own folder.
    qputenv("XDG_CONFIG_HOME", m_home.path().toLocal8Bit());
    QVERIFY(ComNameTable::filePath().startsWith(m_home.path()));
  }

  void comNumber_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("number");
    QTest::newRow("plain") << "COM3" << 3;
    QTest::newRow("lower case") << "com12" << 12;
    QTest::newRow("blanks") << "  COM7 " << 7;
    // 0 stands for a name that is no COM port.
    QTest::newRow("no number") << "COM" << 0;
    QTest::newRow("device path") << "/dev/ttyS0" << 0;
    QTest::newRow("trailing text") << "COM3x" << 0;
  }
  void comNumber() {
    QFETCH(QString, name);
    QFETCH(int, number);
    QCOMPARE(ComNameTable::comNumber(name), number);
  }

  void lookupHonoursHandWrittenLines() {
    writeTable("# my adapters\n"
               "COM1=/dev/ttyS0\n"
               "com4 = /tmp/socat-a\n"
               "\n"
               "COM1=/dev/ttyS9\n"
               "garbage line\n");
    ComNameTable table;
    QCOMPARE(table.device(1), QStringLiteral("/dev/ttyS0")); // first line wins
    QCOMPARE(table.device(4), QStringLiteral("/tmp/socat-a"));
    QVERIFY(table.device(2).isEmpty());
    QCOMPARE(table.number(QStringLiteral("/tmp/socat-a")), 4);
    QCOMPARE(table.number(QStringLiteral("/dev/nothing")), 0);
  }

  void assignTakesLowestFreeNumberAndAppends() {
    writeTable("COM1=/dev/ttyS0\nCOM3=/dev/ttyS2"); // no newline at the end
    ComNameTable table;
    // 1 and 3 are taken, so the gap at 2 goes first and 4 follows.
    QCOMPARE(table.assign(QStringLiteral("/dev/ttyUSB0")), 2);
    QCOMPARE(table.assign(QStringLiteral("/dev/ttyUSB1")), 4);
    QCOMPARE(table.assign(QStringLiteral("/dev/ttyS2")), 3); // already listed
    // Without a newline put in first, the COM3 line would run on into "COM2=".
    QCOMPARE(readTable(), QByteArray("COM1=/dev/ttyS0\nCOM3=/dev/ttyS2\n"
                                     "COM2=/dev/ttyUSB0\nCOM4=/dev/ttyUSB1\n"));
    ComNameTable reread;
    QCOMPARE(reread.device(2), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(reread.entries().size(), 4);
    // COM2 stands third in the file but second here: entries come in order of number.
    QCOMPARE(reread.entries().at(1).first, 2);
  }

  void assignMatchesLinkToItsTarget() {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("ttyFAKE0"));
    const QString link = dir.filePath(QStringLiteral("by-id-link"));
    // An empty file plays the device. The table lists only the link, so a match needs the link
    // resolved.
    QFile(target).open(QIODevice::WriteOnly);
    QVERIFY(QFile::link(target, link));
    writeTable(QStringLiteral("COM5=%1\n").arg(link).toLocal8Bit());
    ComNameTable table;
    QCOMPARE(table.assign(target), 5);
  }

  void modemListKeepsOnlyComPorts() {
    QFile file(ModemList::filePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("Office Modem=COM3\nUSR Sportster 56k = com5\nBroken=ttyS0\n");
    file.close();
    using Entry = QPair<QString, QString>;
    // "com5" comes back in capitals, and the ttyS0 line is dropped.
    QCOMPARE(ModemList().entries(),
             (QList<Entry>{{"Office Modem", "COM3"}, {"USR Sportster 56k", "COM5"}}));
  }
};

QTEST_GUILESS_MAIN(TestComNames)
#include "tst_comnames.moc"
