/*
 * Drives TModemPropDlg as a user would and checks what it leaves in a Configuration. A test first
 * prepares the modem sources, a fake sysfs tree and the user's list; the dialog fills its box from
 * them on construction, so they have to exist by then. The dialog is then run through
 * showThroughSeam, whose lambda presses keys and buttons while it is shown. Afterwards the
 * returned code, the red marking of a field and the configuration text show whether OK was
 * accepted.
 */
#include "dialogprobe.h"
#include "dialogs/settingsdialog.h"
#include "fakesysfs.h"
#include "platform/modems.h"
#include "testenv.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace qrl;
using namespace dialogprobe;

// The modem settings dialog, shown through the modal seam.
class TestModemProp : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnvironment> env;
  // Its tree lies on a path taken from env, so it is created after env and released before it.
  std::unique_ptr<FakeSysfs> sysfs;

  static QStringList items(const QComboBox *box) {
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
      texts << box->itemText(i);
    return texts;
  }
  // Yields three entries from two sources: the USB modem, named "Zoom 56K" from manufacturer and
  // product, and two from the list, one of them with that same name.
  void twoModems() {
    FakeSysfs::Usb usb;
    usb.tty = "ttyACM0";
    usb.manufacturer = "Zoom";
    usb.product = "56K";
    sysfs->add(usb);
    writeModemList("Office Modem=COM3\nZoom 56K=COM4\n");
  }

private slots:
  void init() {
    env = std::make_unique<TestEnvironment>();
    sysfs = std::make_unique<FakeSysfs>(env->path("sys"));
  }
  void cleanup() {
    sysfs.reset();
    env.reset();
  }

  // USB modems first, then the user's list, duplicates included.
  void modemList() {
    twoModems();
    Configuration cfg;
    TModemPropDlg dialog(nullptr, cfg);
    QCOMPARE(items(dialog.ModemBox), (QStringList{"Zoom 56K", "Office Modem", "Zoom 56K"}));
    QVERIFY(!dialog.ModemBox->isEditable());
    QVERIFY(dialog.ModemBox->toolTip().isEmpty());
    QCOMPARE(dialog.ModemBox->currentIndex(), 0);
    QVERIFY(dialog.phoneEdit->text().isEmpty());
    // A refused OK comes back as mrCancel, just as Escape does. The red field is what tells the
    // two apart, and the empty configuration shows that nothing was written before the refusal.
    QCOMPARE(
        showThroughSeam(dialog, [](QDialog &shown) { QTest::keyClick(&shown, Qt::Key_Return); }),
        int(mrCancel));
    QVERIFY(dialog.phoneEdit->styleSheet().contains("red"));
    QVERIFY(cfg.isEmpty());
  }

  void okWrites_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("red"); // empty: OK succeeds
    QTest::addColumn<QByteArray>("after");
    // The stored "office MODEM" matches the listed "Office Modem" regardless of case, and OK
    // writes the list's spelling. Existing keys keep their places and the missing TYPE is
    // appended.
    QTest::newRow("name in other case") << QByteArray("MODEM=office MODEM\r\nPHONE=0123,456") << ""
                                        << QByteArray("MODEM=Office Modem\r\nPHONE=0123,456\r\n"
                                                      "TYPE=TAPI\r\n");
    // Only the closing line end differs here: text() ends each line with CR LF, also when the
    // input had none.
    QTest::newRow("modem gone") << QByteArray("MODEM=Old Modem\r\nPHONE=1") << "ModemBox"
                                << QByteArray("MODEM=Old Modem\r\nPHONE=1\r\n");
    // An empty "after" does not mean an empty configuration; okWrites then compares with the text
    // that comes from the first modem and the number it types.
    QTest::newRow("fresh, number typed") << QByteArray() << "" << QByteArray();
  }

  void okWrites() {
    QFETCH(QByteArray, before);
    QFETCH(QString, red);
    QFETCH(QByteArray, after);
    twoModems();
    Configuration cfg = configFrom(before);
    TModemPropDlg dialog(nullptr, cfg);
    const int result = showThroughSeam(dialog, [&](QDialog &shown) {
      auto *phone = shown.findChild<QLineEdit *>("phoneEdit");
      // Types only where the configuration gave no number, so the first two rows keep "0123,456"
      // and "1".
      if (phone->text().isEmpty())
        QTest::keyClicks(phone, "555 12-34");
      shown.findChild<QPushButton *>("OKBtn")->click();
    });
    QCOMPARE(result, red.isEmpty() ? int(mrOk) : int(mrCancel));
    // The row's "red" is the object name of the widget that must be marked.
    if (!red.isEmpty())
      QVERIFY(dialog.findChild<QWidget *>(red)->styleSheet().contains("red"));
    QCOMPARE(cfg.text(), after.isEmpty()
                             ? QByteArray("TYPE=TAPI\r\nMODEM=Zoom 56K\r\nPHONE=555 12-34\r\n")
                             : after);
  }

  // Any name the discovery lists is stored so that it reads back and is found
  // again, by the dialog and by the dialer; names Latin-1 holds stay Latin-1.
  void namesInAnyScript_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("stored");
    QTest::newRow("Cyrillic") << QStringLiteral("Модем USB") << QByteArray("Модем USB");
    QTest::newRow("Latin-1") << QStringLiteral("Modem Ä") << QByteArray("Modem \xc4");
    // In Latin-1 this name would end in the bytes c3 a9, which are also valid UTF-8 for a single
    // "é" and would read back as that. It is therefore stored as UTF-8, c3 83 c2 a9, although
    // Latin-1 could hold it.
    QTest::newRow("Latin-1 that looks like UTF-8")
        << QStringLiteral("Modem \u00c3\u00a9") << QByteArray("Modem \xc3\x83\xc2\xa9");
    QTest::newRow("ASCII") << QStringLiteral("Zoom 56K") << QByteArray("Zoom 56K");
  }
  void namesInAnyScript() {
    QFETCH(QString, name);
    QFETCH(QByteArray, stored);
    FakeSysfs::Usb usb;
    usb.tty = "ttyACM0";
    // With only the product set, the listed name is exactly this text.
    usb.product = name;
    sysfs->add(usb);
    writeModemList("Office Modem=COM3\n");
    Configuration cfg;
    {
      TModemPropDlg dialog(nullptr, cfg);
      QCOMPARE(dialog.ModemBox->currentText(), name);
      showThroughSeam(dialog, [&](QDialog &shown) {
        QTest::keyClicks(shown.findChild<QLineEdit *>("phoneEdit"), "1");
        shown.findChild<QPushButton *>("OKBtn")->click();
      });
    }
    QCOMPARE(cfg.value("MODEM"), stored);
    // Goes through a real file, so the stored bytes have to survive saving and loading as well as
    // encoding.
    const QString file = env->path("modem.zvc");
    cfg.saveToFile(file);
    Configuration reloaded;
    reloaded.loadFromFile(file);
    QCOMPARE(decodeModemName(reloaded.value("MODEM")), name);
    // A port is found only if the decoded name still matches a discovered modem.
    QVERIFY(!modemPort(decodeModemName(reloaded.value("MODEM"))).isEmpty());
    TModemPropDlg again(nullptr, reloaded);
    QCOMPARE(again.ModemBox->currentText(), name);
  }

  // A file written before, with a Latin-1 name, reads as it always did.
  void latin1FileReadsAsBefore() {
    // The byte c4 opens a two-byte UTF-8 sequence, but d6 cannot continue it. The text is thus not
    // valid UTF-8 and is read as Latin-1.
    QCOMPARE(decodeModemName("Modem \xc4\xd6"), QStringLiteral("Modem ÄÖ"));
    QCOMPARE(decodeModemName("Zoom 56K"), QStringLiteral("Zoom 56K"));
    QCOMPARE(encodeModemName(QStringLiteral("Modem ÄÖ")), QByteArray("Modem \xc4\xd6"));
  }

  // Typing stops at 24 characters; a longer stored number shows whole and may
  // shrink, but never grows again.
  void numberLimit() {
    twoModems();
    const QString stored(30, '9');
    Configuration cfg = configFrom("PHONE=" + stored.toLatin1());
    TModemPropDlg dialog(nullptr, cfg);
    QCOMPARE(dialog.phoneEdit->text(), stored);
    showThroughSeam(dialog, [&](QDialog &shown) {
      auto *phone = shown.findChild<QLineEdit *>("phoneEdit");
      phone->setFocus();
      // End drops any selection and puts the cursor behind the last digit, so Backspace removes
      // exactly one of the 30.
      QTest::keyClick(phone, Qt::Key_End);
      QTest::keyClick(phone, Qt::Key_Backspace);
      QTest::keyClicks(phone, "12");
      // With 29 characters left the field is still over 24, so both typed digits are refused.
      QCOMPARE(phone->text(), QString(29, '9'));
      phone->selectAll();
      QTest::keyClick(phone, Qt::Key_Delete);
      QTest::keyClicks(phone, QString(30, '1'));
      // Once emptied, the field follows the ordinary limit: of 30 typed digits the first 24 stay.
      QCOMPARE(phone->text(), QString(24, '1'));
      QTest::keyClick(phone, Qt::Key_Escape);
      QVERIFY(!shown.isVisible());
    });
    QCOMPARE(cfg.value("PHONE"), stored.toLatin1());
  }

  // No modem: the box says how one is found, and OK only turns it red.
  void noModem() {
    // Neither source is filled here, so the stored name has nothing to match. It must still be in
    // the configuration after the refused OK.
    Configuration cfg = configFrom("MODEM=Zoom 56K\r\nPHONE=1");
    TModemPropDlg dialog(nullptr, cfg);
    QCOMPARE(dialog.ModemBox->count(), 0);
    QVERIFY(dialog.ModemBox->toolTip().contains(ModemList::filePath()));
    QVERIFY(dialog.ModemBox->toolTip().contains("USB"));
    QVERIFY(!dialog.ModemBox->placeholderText().isEmpty());
    QCOMPARE(
        showThroughSeam(dialog, [](QDialog &shown) { QTest::keyClick(&shown, Qt::Key_Return); }),
        int(mrCancel));
    QVERIFY(dialog.ModemBox->styleSheet().contains("red"));
    QCOMPARE(cfg.text(), QByteArray("MODEM=Zoom 56K\r\nPHONE=1\r\n"));
  }

  void layout() {
    twoModems();
    Configuration cfg;
    TModemPropDlg dialog(nullptr, cfg);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("MODEM - Properties"));
    QCOMPARE(dialog.size(), QSize(518, 84));
    QCOMPARE(dialog.font().pointSize(), 8);
    QCOMPARE(dialog.ModemBox->width(), 289);
    QCOMPARE(dialog.phoneEdit->width(), 289);
    // Four steps give five names; the last equals the first, which shows that the tab order closes
    // into a ring.
    QCOMPARE(focusWalk(dialog, 4),
             (QStringList{"OKBtn", "CancelBtn", "ModemBox", "phoneEdit", "OKBtn"}));
    // Wider window, wider boxes; the buttons keep to the top right.
    dialog.resize(618, 84);
    // The extra 100 pixels of the window, 518 to 618, go entirely to the boxes, 289 to 389.
    QCOMPARE(dialog.ModemBox->width(), 389);
    QCOMPARE(dialog.phoneEdit->width(), 389);
    // QRect::right() is the last pixel inside the rectangle, hence the extra 1: with a margin of 8
    // it is 609.
    QCOMPARE(dialog.OKBtn->geometry().right(), 618 - 8 - 1);
    // The height is fixed: asking for 200 leaves it at 84.
    dialog.resize(618, 200);
    QCOMPARE(dialog.height(), 84);
  }
};

QTEST_MAIN(TestModemProp)
#include "tst_modemprop.moc"
