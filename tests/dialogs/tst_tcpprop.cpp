/*
 * Drives TTCPPropDlg with keys and clicks and compares the whole configuration text afterwards, so
 * the order of keys counts too: existing ones keep their places and new ones are appended. The
 * dialog reads its fields from the Configuration when constructed and writes them back only on an
 * accepted OK. The relay fields depend on LinkCB, which starts ticked when an SN value is stored.
 * Actions on the open dialog run in the lambda given to showThroughSeam, and the checks on the
 * result follow once it returns.
 */
#include "dialogprobe.h"
#include "dialogs/settingsdialog.h"
#include "dialogs/spinedit.h"
#include "testenv.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

using namespace qrl;
using namespace dialogprobe;

// The TCP-socket settings dialog, shown through the modal seam.
class TestTcpProp : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnvironment> env;

  // Sends real key events, because setText would bypass the validator that refuses characters. An
  // empty text just leaves the field cleared.
  static void retype(QLineEdit *edit, const QString &text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
  }
  // The spin box holds its text in an inner line edit, and that is where typed keys have to go.
  static QLineEdit *spinText(QDialog &dialog) {
    return dialog.findChild<TCSpinEdit *>("TCPSpin")->findChild<QLineEdit *>();
  }

private slots:
  void init() { env = std::make_unique<TestEnvironment>(); }
  void cleanup() { env.reset(); }

  void freshConfiguration() {
    Configuration cfg;
    TTCPPropDlg dialog(nullptr, cfg);
    QCOMPARE(dialog.HostEdit->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(dialog.TCPSpin->value(), 37);
    QVERIFY(!dialog.LinkCB->isChecked());
    for (QWidget *relay : std::initializer_list<QWidget *>{
             dialog.SNLab, dialog.SNEdit, dialog.CredLab, dialog.UsrLab, dialog.UsrEdit,
             dialog.PswLab, dialog.PswEdit})
      QVERIFY2(!relay->isEnabled(), qPrintable(relay->objectName()));
    QCOMPARE(
        showThroughSeam(dialog, [](QDialog &shown) { QTest::keyClick(&shown, Qt::Key_Return); }),
        int(mrOk));
    // The defaults shown are written out although nothing was typed, while the empty relay fields
    // leave no keys behind.
    QCOMPARE(cfg.text(), QByteArray("TYPE=TCP\r\nSERVER=127.0.0.1\r\nTCPPORT=37\r\n"));
  }

  void portFromConfiguration_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("shown");
    QTest::newRow("in range") << QByteArray("8080") << 8080;
    // A readable number outside the range moves to the nearest end: 99999 becomes 65535, and -5
    // becomes 0.
    QTest::newRow("above 65535") << QByteArray("99999") << 65535;
    QTest::newRow("negative") << QByteArray("-5") << 0;
    QTest::newRow("not a number") << QByteArray("http") << 37;
    // 99999999999 does not fit a 32-bit int, whose top is 2147483647, so it counts as unreadable
    // and gives the default 37, not 65535.
    QTest::newRow("too long for a number") << QByteArray("99999999999") << 37;
  }

  void portFromConfiguration() {
    QFETCH(QByteArray, value);
    QFETCH(int, shown);
    Configuration cfg = configFrom("TCPPORT=" + value);
    TTCPPropDlg dialog(nullptr, cfg);
    QCOMPARE(dialog.TCPSpin->value(), shown);
  }

  void typedPort_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("settled");
    QTest::newRow("in range") << "4001"
                              << "4001";
    QTest::newRow("above the top") << "99999"
                                   << "65535";
    // Unlike a stored value too long for a number, a typed one settles at the top of the range.
    QTest::newRow("far above") << "123456789012345678901234"
                               << "65535";
    // An emptied field settles at the minimum, not at the configured 1234 or the default 37.
    QTest::newRow("empty") << ""
                           << "0";
    QTest::newRow("minus alone") << "-"
                                 << "0";
    // The letter is refused as it is typed and the digits around it stay, so "8a0" leaves "80".
    QTest::newRow("letters refused") << "8a0"
                                     << "80";
  }

  // A typed number settles when the box loses the focus.
  void typedPort() {
    QFETCH(QString, typed);
    QFETCH(QString, settled);
    Configuration cfg = configFrom("TCPPORT=1234");
    TTCPPropDlg dialog(nullptr, cfg);
    const int result = showThroughSeam(dialog, [&](QDialog &shown) {
      retype(spinText(shown), typed);
      // Tab takes the focus away, which makes the field settle before its text is read.
      QTest::keyClick(spinText(shown), Qt::Key_Tab);
      QCOMPARE(spinText(shown)->text(), settled);
      retype(spinText(shown), typed); // and when OK is pressed while it has the focus
      // click() does not move the focus, so this time the number has to be settled by OK itself;
      // the stored value below proves it.
      shown.findChild<QPushButton *>("OKBtn")->click();
    });
    QCOMPARE(result, int(mrOk));
    QCOMPARE(cfg.value("TCPPORT"), settled.toLatin1());
  }

  void okChecks_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("red"); // empty: OK succeeds
    QTest::addColumn<QByteArray>("after");
    // The stored SN ticks the box and satisfies the S/N check, so the empty address is the one
    // thing OK can object to.
    QTest::newRow("empty address") << QByteArray("SN=A1") << false << ""
                                   << "HostEdit" << QByteArray("SN=A1\r\n");
    QTest::newRow("ticked, empty S/N") << QByteArray() << true << "h"
                                       << "SNEdit" << QByteArray();
    // Only a truly empty address is refused; three blanks are accepted and stored untrimmed.
    QTest::newRow("blanks pass") << QByteArray() << false << "   "
                                 << "" << QByteArray("TYPE=TCP\r\nSERVER=   \r\nTCPPORT=37\r\n");
  }

  void okChecks() {
    QFETCH(QByteArray, before);
    QFETCH(bool, tick);
    QFETCH(QString, host);
    QFETCH(QString, red);
    QFETCH(QByteArray, after);
    Configuration cfg = configFrom(before);
    TTCPPropDlg dialog(nullptr, cfg);
    const int result = showThroughSeam(dialog, [&](QDialog &shown) {
      retype(shown.findChild<QLineEdit *>("HostEdit"), host);
      // The click toggles, so rows that tick must start without an SN, which leaves the box
      // unticked.
      if (tick)
        QTest::mouseClick(shown.findChild<QCheckBox *>("LinkCB"), Qt::LeftButton);
      shown.findChild<QPushButton *>("OKBtn")->click();
      // A refused OK leaves the dialog open, and showThroughSeam then reports mrCancel.
      QCOMPARE(shown.isVisible(), !red.isEmpty());
    });
    QCOMPARE(result, red.isEmpty() ? int(mrOk) : int(mrCancel));
    if (!red.isEmpty())
      QVERIFY(dialog.findChild<QLineEdit *>(red)->styleSheet().contains("red"));
    QCOMPARE(cfg.text(), after);
  }

  // Unticking drops the S/N; user name and password are written even while disabled.
  void untickedRelayFields() {
    Configuration cfg =
        configFrom("TYPE=TCP\r\nSN=A1\r\nUSR=old\r\nSERVER=10.0.0.9\r\nTCPPORT=5000");
    TTCPPropDlg dialog(nullptr, cfg);
    QVERIFY(dialog.LinkCB->isChecked());
    QVERIFY(dialog.UsrEdit->isEnabled());
    const int result = showThroughSeam(dialog, [&](QDialog &shown) {
      // Both fields are filled while still enabled, so this comes before the click that disables
      // them.
      retype(shown.findChild<QLineEdit *>("UsrEdit"), "op");
      retype(shown.findChild<QLineEdit *>("PswEdit"), "pw");
      QTest::mouseClick(shown.findChild<QCheckBox *>("LinkCB"), Qt::LeftButton);
      QVERIFY(!shown.findChild<QLineEdit *>("UsrEdit")->isEnabled());
      shown.findChild<QPushButton *>("OKBtn")->click();
    });
    QCOMPARE(result, int(mrOk));
    // The SN line is gone, USR keeps its old place with the new value, and PSW, which was not
    // stored before, comes last.
    QCOMPARE(cfg.text(),
             QByteArray("TYPE=TCP\r\nUSR=op\r\nSERVER=10.0.0.9\r\nTCPPORT=5000\r\nPSW=pw\r\n"));
  }

  void cancelWritesNothing() {
    // The port "abc" would turn into a number if the dialog wrote anything back, so an identical
    // text shows that neither opening nor cancelling touches the configuration.
    const QByteArray text = "TYPE=TCP\r\nSERVER=x\r\nTCPPORT=abc\r\nSN=A1\r\nPSW=secret\r\n";
    Configuration cfg = configFrom(text);
    TTCPPropDlg dialog(nullptr, cfg);
    QCOMPARE(dialog.PswEdit->text(), QStringLiteral("secret"));
    const int result = showThroughSeam(dialog, [&](QDialog &shown) {
      retype(shown.findChild<QLineEdit *>("HostEdit"), "other");
      QTest::keyClick(shown.findChild<QLineEdit *>("HostEdit"), Qt::Key_Escape);
      QVERIFY(!shown.isVisible());
    });
    QCOMPARE(result, int(mrCancel));
    QCOMPARE(cfg.text(), text);
  }

  void layout() {
    // The SN ticks the link box and so enables the relay fields; disabled ones would be skipped by
    // the focus walk below.
    Configuration cfg = configFrom("SN=A1");
    TTCPPropDlg dialog(nullptr, cfg);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("TCP-socket - Properties"));
    QCOMPARE(dialog.size(), QSize(518, 166));
    QCOMPARE(dialog.font().pointSize(), 8);
    QCOMPARE(dialog.PswEdit->echoMode(), QLineEdit::Password);
    // Masked with '*', whatever the style's own mask.
    dialog.PswEdit->setText(QStringLiteral("pw1"));
    QCOMPARE(dialog.PswEdit->displayText(), QStringLiteral("***"));
    QCOMPARE(dialog.LinkCB->text(), QStringLiteral("Link to remote logger "));
    QCOMPARE(dialog.TCPSpin->minimum(), 0);
    QCOMPARE(dialog.TCPSpin->maximum(), 65535);
    // The check box stands on the frame's top edge.
    const QRect box = dialog.LinkCB->geometry();
    QVERIFY(box.top() < dialog.GroupBox1->y() && box.bottom() > dialog.GroupBox1->y());
    // The S/N label takes two lines, and has room for them.
    const QFontMetrics metrics(dialog.SNLab->font());
    // Measures the text wrapped at the label's real width, with 1000 pixels of height so that
    // nothing limits the number of lines.
    const QRect text = metrics.boundingRect(QRect(0, 0, dialog.SNLab->width(), 1000),
                                            Qt::TextWordWrap, dialog.SNLab->text());
    // Taller than one line and lower than three line spacings leaves two lines.
    QVERIFY(text.height() > metrics.height() && text.height() < 3 * metrics.lineSpacing());
    QVERIFY(dialog.SNLab->height() >= text.height());
    // User name and password side by side, their labels above them.
    QCOMPARE(dialog.UsrEdit->y(), dialog.PswEdit->y());
    QVERIFY(dialog.UsrLab->geometry().bottom() < dialog.UsrEdit->y());
    QCOMPARE(dialog.UsrLab->x(), dialog.UsrEdit->x());
    // Eight steps give nine names, and the return to HostEdit shows that the ring holds these
    // eight widgets.
    QCOMPARE(focusWalk(dialog, 8),
             (QStringList{"HostEdit", "TCPSpin", "OKBtn", "CancelBtn", "LinkCB", "SNEdit",
                          "UsrEdit", "PswEdit", "HostEdit"}));
  }
};

QTEST_MAIN(TestTcpProp)
#include "tst_tcpprop.moc"
