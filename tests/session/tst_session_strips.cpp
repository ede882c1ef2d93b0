#include "session/elidedlabel.h"
#include "session/statusline.h"
#include "session/transferprogressbar.h"

#include <QApplication>
#include <QHelpEvent>
#include <QProgressBar>
#include <QTest>
#include <QToolTip>

using namespace qrl;

// The session window's two strips. The status line: the link state in brackets
// stays readable however long the address and the error, an error that does
// not fit beside the status takes a second row, and tool tips hold the whole
// texts. The progress
// bar: a transfer of fewer blocks than one shows an empty bar.
class TestSessionStrips : public QObject {
  Q_OBJECT

  static QString longRelay() {
    return QStringLiteral("127.0.0.1:40000, link to :") + QString(60, QLatin1Char('7'));
  }

private slots:
  void stateStaysWhole_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("error");
    const QString failed = QStringLiteral("Failed to connect to TCP-server");
    const QString reconnect = QStringLiteral(" [NOT CONNECTED, reconnect attempt 2 in 2 s]");
    const QString serial = QStringLiteral("COM5,9600,8,1,None,RTS/CTS");
    const QString lost = QStringLiteral("COM5 (/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-"
                                        "if00-port0) went away: No such device");
    for (int width : {360, 420, 520, 800}) {
      const QByteArray w = QByteArray::number(width);
      QTest::newRow(w + " relay, error") << width << longRelay() << " [NOT CONNECTED]" << failed;
      QTest::newRow(w + " relay, reconnect wait") << width << longRelay() << reconnect << failed;
      QTest::newRow(w + " serial, long error") << width << serial << " [NOT CONNECTED]" << lost;
      QTest::newRow(w + " serial, no error") << width << serial << " [CONNECTED]" << QString();
    }
  }
  void stateStaysWhole() {
    QFETCH(int, width);
    QFETCH(QString, address);
    QFETCH(QString, state);
    QFETCH(QString, error);
    StatusLine line;
    line.resize(width, 25);
    line.setStatus(address, state);
    line.error()->setText(error);
    line.show();
    QVERIFY(QTest::qWaitForWindowExposed(&line));
    QTRY_VERIFY(line.error()->width() > 0 || error.isEmpty());
    QTest::qWait(20); // a second row comes with a resize

    ElidedLabel *status = line.status();
    const QString shown = status->shownText();
    const int available = width - 16;
    const int stateWidth = status->fontMetrics().horizontalAdvance(QChar(0x2026) + state);
    QCOMPARE(status->text(), address + state);
    if (stateWidth + 8 <= available) {
      QVERIFY2(shown.endsWith(state), qPrintable(shown));
      // What is left of the address is its beginning.
      QVERIFY2(shown.startsWith(address.left(1)) || shown.startsWith(QChar(0x2026)),
               qPrintable(shown));
    }
    QVERIFY(!status->geometry().intersects(line.error()->geometry()) || error.isEmpty());
    QVERIFY(line.rect().contains(line.error()->geometry()) || error.isEmpty());
    // Each text is whole wherever it fits the line's width alone: where the
    // two do not fit side by side, the error takes a row of its own.
    const auto fitsAlone = [&](const QString &text) {
      return status->fontMetrics().horizontalAdvance(text) + 4 <= available;
    };
    if (fitsAlone(address + state))
      QCOMPARE(shown, address + state);
    if (!error.isEmpty() && fitsAlone(error))
      QCOMPARE(line.error()->shownText(), error);
    QCOMPARE(line.height() > 25, line.error()->geometry().top() > 0);
  }

  // The session's usual size: the address, the link state and an error of
  // about 100 characters all read whole, on two rows.
  void defaultSizeShowsEverything() {
    StatusLine line;
    line.resize(640, 25);
    const QString address = QStringLiteral("127.0.0.1:33533, link to :4711");
    const QString state = QStringLiteral(" [LINK ESTABLISHED to SN: 4711]");
    const QString note = QStringLiteral("Transfer aborted: the logger may still be waiting for "
                                        "516608 bytes. Disconnect and connect again to reset it.");
    line.setStatus(address, state);
    line.show();
    QVERIFY(QTest::qWaitForWindowExposed(&line));
    QCOMPARE(line.height(), 25);
    line.error()->setText(note);
    QTRY_VERIFY(line.height() > 25);
    QTRY_COMPARE(line.error()->shownText().replace('\n', ' '), note);
    QVERIFY(line.error()->geometry().top() >= line.status()->geometry().bottom());
    QVERIFY(line.rect().contains(line.error()->geometry()));
    QCOMPARE(line.status()->shownText(), address + state);
    // A text without end is cut on its second row.
    line.error()->setText(note + " " + note);
    QTRY_VERIFY(line.error()->shownText().endsWith(QChar(0x2026)));
    QCOMPARE(line.error()->shownText().count('\n'), 1);
    // Cleared, the line is one row again.
    line.error()->clear();
    QTRY_COMPARE(line.height(), 25);
  }

  // A short status leaves the rest of the line to the error.
  void shortStatusLeavesRoomToTheError() {
    StatusLine line;
    line.resize(420, 25);
    line.setStatus(QStringLiteral("COM1"), QStringLiteral(" [NOT CONNECTED]"));
    const QString error = QStringLiteral("Cannot open COM1 (/dev/ttyUSB0): Permission denied");
    line.error()->setText(error);
    line.show();
    QVERIFY(QTest::qWaitForWindowExposed(&line));
    QTRY_VERIFY(line.error()->width() > 420 / 2);
    QCOMPARE(line.status()->shownText(), QStringLiteral("COM1 [NOT CONNECTED]"));
    // Wide enough, the error shows whole.
    line.resize(800, 25);
    QTRY_COMPARE(line.error()->shownText(), error);
  }

  // Text set later replaces the whole status, kept end and all.
  void plainTextForgetsTheKeptEnd() {
    StatusLine line;
    line.resize(200, 25);
    line.setStatus(longRelay(), QStringLiteral(" [CONNECTED]"));
    line.status()->setText(longRelay());
    line.show();
    QVERIFY(QTest::qWaitForWindowExposed(&line));
    QVERIFY(line.status()->shownText().startsWith(QStringLiteral("127.0")));
    QVERIFY(line.status()->shownText().endsWith(QChar(0x2026)));
  }

  // The state alone wider than the line: cut at its end, as any text.
  void stateWiderThanTheLine() {
    StatusLine line;
    line.resize(120, 25);
    line.setStatus(QStringLiteral("host:1"),
                   QStringLiteral(" [LINK ESTABLISHED to SN: ") + QString(200, 'A') + ']');
    line.show();
    QVERIFY(QTest::qWaitForWindowExposed(&line));
    const QString shown = line.status()->shownText();
    QVERIFY2(shown.startsWith(QStringLiteral(" [LINK")), qPrintable(shown));
    QVERIFY(shown.endsWith(QChar(0x2026)));
  }

  void toolTipsHoldTheWholeTexts() {
    StatusLine line;
    line.resize(300, 25);
    line.setStatus(longRelay(), QStringLiteral(" [LINK ESTABLISHED to SN: <b>x</b>]"));
    line.error()->setText(QStringLiteral("Failed to connect to TCP-server, <i>really</i>"));
    line.show();
    QVERIFY(QTest::qWaitForWindowExposed(&line));
    QCOMPARE(line.status()->toolTipText(), line.status()->text());
    QCOMPARE(line.error()->toolTipText(), line.error()->text());
    // Shown as written: the markup a peer sent is escaped, not obeyed.
    ElidedLabel *status = line.status();
    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), status->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(status, &help);
    QTRY_VERIFY(QToolTip::isVisible());
    QVERIFY2(QToolTip::text().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;")),
             qPrintable(QToolTip::text()));
    QVERIFY2(QToolTip::text().contains(QStringLiteral("127.0.0.1:40000,")),
             qPrintable(QToolTip::text()));
    QToolTip::hideText();
    // An empty label has nothing to tell.
    StatusLine empty;
    QVERIFY(empty.error()->toolTipText().isEmpty());
  }

  // Maximum 0: drawn as a bar of one step at 0, where a plain bar would run
  // the style's busy animation.
  void emptyBarAtMaximumZero() {
    auto picture = [](QProgressBar &bar, int maximum) {
      bar.resize(200, 20);
      bar.setRange(0, maximum);
      bar.setValue(0);
      return bar.grab().toImage();
    };
    TransferProgressBar zero;
    QProgressBar oneStep, busy;
    const QImage shown = picture(zero, 0);
    QCOMPARE(shown, picture(oneStep, 1));
    QVERIFY(shown != picture(busy, 0));
    // Any other range is drawn as it always was.
    TransferProgressBar some;
    QProgressBar plain;
    some.resize(200, 20);
    plain.resize(200, 20);
    some.setRange(0, 4);
    plain.setRange(0, 4);
    some.setValue(3);
    plain.setValue(3);
    QCOMPARE(some.grab().toImage(), plain.grab().toImage());
  }
};

QTEST_MAIN(TestSessionStrips)
#include "tst_session_strips.moc"
