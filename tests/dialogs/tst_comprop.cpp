/*
 * Drives the COM-port properties dialog as a user would and compares its boxes and the resulting
 * configuration text with fixed expectations. Before each test function or data row, a fresh
 * environment gets a small port table and a modem list, so the dialog has known ports to offer.
 * Some tests only construct the dialog and read its widgets. The others hand a callback to
 * showThroughSeam, which runs it on the shown dialog and returns the modal result, after which the
 * configuration is checked.
 */
#include "dialogprobe.h"
#include "dialogs/settingsdialog.h"
#include "fakesysfs.h"
#include "testenv.h"

#include <QComboBox>
#include <QFontInfo>
#include <QLineEdit>
#include <QTest>

using namespace qrl;
using namespace dialogprobe;

// The COM-port settings dialog, shown through the modal seam.
class TestComProp : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnvironment> env;
  // Built on a path inside env, so it is released before env, both in cleanup and by reverse
  // member order on destruction.
  std::unique_ptr<FakeSysfs> sysfs;
  // Filled by init from writeComTable; portItems adds these names to the ones it expects.
  QStringList machinePorts;

  QString touch(const QString &name) { return touchFile(env->path(name)); }
  // Looks up by object name, because the callbacks receive a plain QDialog without the named
  // members.
  static QComboBox *box(QDialog &dialog, const char *name) {
    return dialog.findChild<QComboBox *>(QLatin1String(name));
  }

private slots:
  void init() {
    env = std::make_unique<TestEnvironment>();
    sysfs = std::make_unique<FakeSysfs>(env->path("sys"));
    // COM1, COM2, COM10 and COM12 exist; a modem behind an adapter is on COM3.
    machinePorts = writeComTable(QStringLiteral("COM1=%1\nCOM2=%2\nCOM10=%3\nCOM12=%4\n")
                                     .arg(touch("a"), touch("b"), touch("c"), touch("d")));
    // COM3 is absent from the port table above, so its presence in the box can come only from this
    // modem entry.
    writeModemList("Office Modem=COM3\n");
  }
  void cleanup() {
    sysfs.reset();
    env.reset();
  }

  // Sorted as text, ignoring case, modem ports included; each item tells its device.
  void portItems() {
    Configuration cfg;
    TCOMPropDlg dialog(nullptr, cfg);
    QStringList items;
    for (int i = 0; i < dialog.deviceComboBox->count(); ++i)
      items << dialog.deviceComboBox->itemText(i);
    // Text order puts COM10 and COM12 before COM2. The list is sorted again below because the
    // machine's own ports may belong anywhere in it.
    QStringList expected = QStringList{"COM1", "COM10", "COM12", "COM2", "COM3"} + machinePorts;
    std::sort(expected.begin(), expected.end(), [](const QString &a, const QString &b) {
      return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    QCOMPARE(items, expected);
    // COM10 was the third entry in the table, hence file "c".
    QCOMPARE(dialog.deviceComboBox->itemData(items.indexOf("COM10"), Qt::ToolTipRole).toString(),
             env->path("c"));
    QCOMPARE(dialog.deviceComboBox->toolTip(), env->path("a")); // COM1, selected
  }

  void openSelection_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("speed");
    // Parity and flow are expected list indexes, where -1 means nothing is selected.
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("flow");
    QTest::newRow("fresh") << QByteArray() << "COM1"
                           << "9600" << 0 << 0;
    QTest::newRow("listed") << QByteArray("COMPORT=12\nBAUDRATE=115200\nPARITY=2\nFLOWCONTROL=3")
                            << "COM12"
                            << "115200" << 2 << 3;
    // COM13 is not among the offered ports, so the port box opens empty instead of falling back to
    // COM1.
    QTest::newRow("not listed") << QByteArray("COMPORT=13") << ""
                                << "9600" << 0 << 0;
    // Numbers that match no list entry leave the box unselected, unlike missing or non-numeric
    // values, which give the defaults.
    QTest::newRow("values off the lists")
        << QByteArray("BAUDRATE=4000\nPARITY=7\nFLOWCONTROL=-1") << "COM1"
        << "" << -1 << -1;
    QTest::newRow("not numbers") << QByteArray("PARITY=x\nFLOWCONTROL=") << "COM1"
                                 << "9600" << 0 << 0;
  }

  void openSelection() {
    QFETCH(QByteArray, text);
    QFETCH(QString, port);
    QFETCH(QString, speed);
    QFETCH(int, parity);
    QFETCH(int, flow);
    Configuration cfg = configFrom(text);
    TCOMPropDlg dialog(nullptr, cfg);
    QCOMPARE(dialog.deviceComboBox->currentText(), port);
    QCOMPARE(dialog.speedComboBox->currentText(), speed);
    // No row sets data or stop bits, so these two must show their defaults every time.
    QCOMPARE(dialog.dataComboBox->currentText(), QStringLiteral("8"));
    QCOMPARE(dialog.stopComboBox->currentText(), QStringLiteral("1"));
    QCOMPARE(dialog.parityComboBox->currentIndex(), parity);
    QCOMPARE(dialog.flowComboBox->currentIndex(), flow);
  }

  void okWrites_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("after"); // empty: the box turns red, nothing written
    // What OK writes after TYPE and COMPORT when the other boxes are untouched; the order matters
    // because whole texts are compared.
    const QByteArray rest =
        "BAUDRATE=9600\r\nDATABITS=8\r\nSTOPBITS=1\r\nPARITY=0\r\nFLOWCONTROL=0\r\n";
    QTest::newRow("COM12") << QByteArray() << "COM12"
                           << "TYPE=COM\r\nCOMPORT=12\r\n" + rest;
    // The box accepts all eight characters, but only four digits reach the configuration: COM12345
    // becomes 1234.
    QTest::newRow("COM12345") << QByteArray() << "COM12345"
                              << "TYPE=COM\r\nCOMPORT=1234\r\n" + rest;
    // Two characters are enough to be accepted; without a number the port written is 1. The next
    // row shows that a typed 0 stays 0.
    QTest::newRow("XY") << QByteArray() << "XY"
                        << "TYPE=COM\r\nCOMPORT=1\r\n" + rest;
    QTest::newRow("COM0") << QByteArray() << "COM0"
                          << "TYPE=COM\r\nCOMPORT=0\r\n" + rest;
    QTest::newRow("prefix ignored") << QByteArray() << "tty7"
                                    << "TYPE=COM\r\nCOMPORT=7\r\n" + rest;
    QTest::newRow("one character") << QByteArray("X=1") << "X" << QByteArray();
    QTest::newRow("empty") << QByteArray() << "" << QByteArray();
    // Existing keys are rewritten where they stand, unknown ones such as NOTE survive, and missing
    // keys are appended. PARITY=7 and BAUDRATE=4000 match no list entry, so 0 and 9600 replace
    // them.
    QTest::newRow("off-list values fall back")
        << QByteArray("PARITY=7\r\nNOTE=kept\r\nBAUDRATE=4000\r\nTYPE=tcp") << "COM2"
        << QByteArray("PARITY=0\r\nNOTE=kept\r\nBAUDRATE=9600\r\nTYPE=COM\r\nCOMPORT=2\r\n"
                      "DATABITS=8\r\nSTOPBITS=1\r\nFLOWCONTROL=0\r\n");
  }

  void okWrites() {
    QFETCH(QByteArray, before);
    QFETCH(QString, typed);
    QFETCH(QByteArray, after);
    Configuration cfg = configFrom(before);
    // Taken from cfg rather than from the row, so the later comparison does not depend on how
    // Configuration formats its input.
    const QByteArray original = cfg.text();
    TCOMPropDlg dialog(nullptr, cfg);
    const int result = showThroughSeam(dialog, [&](QDialog &shown) {
      auto *port = box(shown, "deviceComboBox");
      port->setFocus();
      port->lineEdit()->selectAll();
      // Needed for the "empty" row, which types nothing and would otherwise leave the selected
      // port in place.
      QTest::keyClick(port->lineEdit(), Qt::Key_Delete);
      QTest::keyClicks(port->lineEdit(), typed);
      // On failure this returns from the lambda only, not from okWrites.
      QCOMPARE(port->currentText(), typed);
      shown.findChild<QPushButton *>("OKBtn")->click();
      // A refused OK must leave the dialog open.
      QCOMPARE(shown.isVisible(), after.isEmpty());
    });
    if (after.isEmpty()) {
      QCOMPARE(result, int(mrCancel));
      QVERIFY(dialog.deviceComboBox->styleSheet().contains("red"));
      QCOMPARE(cfg.text(), original);
    } else {
      QCOMPARE(result, int(mrOk));
      QCOMPARE(cfg.text(), after);
    }
  }

  // Enter presses OK from the port box; typed text is not kept as a new item.
  void typedPortIsNotAnItem() {
    Configuration cfg;
    TCOMPropDlg dialog(nullptr, cfg);
    // An editable QComboBox by default inserts typed text as an item on Return, so the count is
    // compared before and after.
    const int count = dialog.deviceComboBox->count();
    const int result = showThroughSeam(dialog, [&](QDialog &shown) {
      auto *port = box(shown, "deviceComboBox");
      port->setFocus();
      port->lineEdit()->selectAll();
      QTest::keyClicks(port->lineEdit(), "COM77");
      QTest::keyClick(port->lineEdit(), Qt::Key_Return);
    });
    QCOMPARE(result, int(mrOk));
    QCOMPARE(dialog.deviceComboBox->count(), count);
    QCOMPARE(cfg.value("COMPORT"), QByteArray("77"));
  }

  void cancelWritesNothing_data() {
    QTest::addColumn<QByteArray>("text");
    // Zero means the Cancel button is clicked instead of a key being pressed.
    QTest::addColumn<int>("key");
    QTest::newRow("fresh, Escape in the port box") << QByteArray() << int(Qt::Key_Escape);
    // Holds a foreign type, a non-numeric port and a lower-case key, all of which must survive
    // untouched.
    QTest::newRow("filled, Cancel") << QByteArray("TYPE=TAPI\r\nCOMPORT=abc\r\nparity=3\r\n") << 0;
  }

  void cancelWritesNothing() {
    QFETCH(QByteArray, text);
    QFETCH(int, key);
    Configuration cfg = configFrom(text);
    TCOMPropDlg dialog(nullptr, cfg);
    const int result = showThroughSeam(dialog, [&](QDialog &shown) {
      // Change two boxes first, so that a write on cancel would show up in the text.
      box(shown, "deviceComboBox")->setEditText("COM9");
      box(shown, "speedComboBox")->setCurrentIndex(0);
      box(shown, "deviceComboBox")->setFocus();
      if (key)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
      else
        shown.findChild<QPushButton *>("CancelBtn")->click();
      QVERIFY(!shown.isVisible());
    });
    QCOMPARE(result, int(mrCancel));
    // The expected text also passes through configFrom, so both sides have the same formatting.
    QCOMPARE(cfg.text(), text.isEmpty() ? QByteArray() : configFrom(text).text());
    QCOMPARE(cfg.isEmpty(), text.isEmpty());
  }

  void layout() {
    Configuration cfg;
    TCOMPropDlg dialog(nullptr, cfg);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("COM-port - Properties"));
    QCOMPARE(dialog.size(), QSize(518, 116));
    // This is the family requested; QFontInfo below reports the one actually resolved.
    QCOMPARE(dialog.font().family(), QStringLiteral("Arial"));
    QCOMPARE(dialog.font().pointSize(), 8);
    // Arial itself or its metric twin, which the scripts install.
    QVERIFY2(QStringList({"Arial", "Liberation Sans"}).contains(QFontInfo(dialog.font()).family()),
             qPrintable(QFontInfo(dialog.font()).family()));
    for (QComboBox *b : dialog.findChildren<QComboBox *>())
      QCOMPARE(b->width(), 113);
    QVERIFY(dialog.OKBtn->isDefault());
    QCOMPARE(dialog.parityComboBox->itemText(4), QStringLiteral("Space"));
    QCOMPARE(dialog.flowComboBox->itemText(3), QStringLiteral("RS485-RTS"));
    QCOMPARE(dialog.speedComboBox->count(), 15);
    // Two columns, the buttons at the top right.
    QVERIFY(dialog.speedComboBox->x() > dialog.deviceComboBox->geometry().right());
    QCOMPARE(dialog.flowComboBox->y(), dialog.parityComboBox->y());
    QVERIFY(dialog.OKBtn->x() > dialog.speedComboBox->geometry().right());
    // QRect::right() is x + width - 1, so an 8-pixel margin in a 518-pixel dialog puts the edge at
    // 509.
    QCOMPARE(dialog.OKBtn->geometry().right(), 518 - 8 - 1);
    QVERIFY(dialog.OKBtn->y() < dialog.dataComboBox->y());
    // Eight steps over eight widgets must return to OKBtn, passing the left column before the
    // right one.
    QCOMPARE(focusWalk(dialog, 8),
             (QStringList{"OKBtn", "CancelBtn", "deviceComboBox", "dataComboBox", "parityComboBox",
                          "speedComboBox", "stopComboBox", "flowComboBox", "OKBtn"}));
  }
};

// Supplies main() with a QApplication; the moc include after it is needed because the Q_OBJECT
// class is defined in a source file.
QTEST_MAIN(TestComProp)
#include "tst_comprop.moc"
