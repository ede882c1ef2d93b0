#include "platform/ticks.h"
#include "terminal/cp437.h"
#include "terminal/ttyemulator.h"
#include "view/sound.h"
#include "view/terminalwidget.h"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QRandomGenerator>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

using namespace qrl;

namespace {

// Counts the paints and gathers what they were asked to draw.
class PaintCounter : public QObject {
public:
  int paints = 0;
  QRegion painted;
  // Pixels drawn, summed over the paints.
  qint64 pixels = 0;
  bool eventFilter(QObject *, QEvent *e) override {
    if (e->type() == QEvent::Paint) {
      ++paints;
      const QRegion &region = static_cast<QPaintEvent *>(e)->region();
      painted += region;
      for (const QRect &r : region)
        pixels += qint64(r.width()) * r.height();
    }
    return false;
  }
};

// A terminal on screen, taking bytes.
bool showActive(qrl::TAdTerminal &t) {
  t.resize(900, 500);
  t.show();
  // An inactive terminal drops what it receives, so the tests that send bytes need this first.
  t.setActive(true);
  return QTest::qWaitForWindowExposed(&t);
}

// The window as the screen shows it, from the backing store.
QImage onScreen(QWidget &w) {
  // QWidget::grab would draw the widget anew and so hide pixels left stale by a partial repaint.
  // Taking the window's picture keeps them.
  return QGuiApplication::primaryScreen()->grabWindow(w.winId()).toImage();
}

// The terminal as it shows when its view is drawn whole, at once: what frame
// by frame drawing must come to.
QImage drawnWhole(qrl::TAdTerminal &t) {
  t.viewport()->repaint();
  return onScreen(t);
}

// Reads the resident memory in kB from the VmRSS line, cutting the six characters of the label and
// taking the number before the unit. Gives -1 where there is no such file or line, and the caller
// then skips its check.
qint64 residentKb() {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray &line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').first().toLongLong();
  return -1;
}

// Joins the first argument of each recorded signal in the order sent, so a test can compare the
// whole output with one byte string.
QByteArray emitted(const QSignalSpy &spy) {
  QByteArray out;
  for (const auto &args : spy)
    out.append(args.at(0).value<char>());
  return out;
}

} // namespace

class TestTerminalWidget : public QObject {
  Q_OBJECT

private:
  QPoint cellCenter(const TAdTerminal &t, int row, int column) const {
    // Rows and columns count from 1 and pixels from 0. With cells of 8 by 16, row 2 and column 3
    // give x = 2 * 8 + 4 = 20 and y = 16 + 8 = 24. The row is one of the view, so after scrolling
    // back it may be a history line.
    const QSize c = t.cellSize();
    return {(column - 1) * c.width() + c.width() / 2, (row - 1) * c.height() + c.height() / 2};
  }
  // Mouse events go to the viewport, where a scroll area gets them. The buttons argument is the
  // state after the event, so a release passes NoButton.
  void mouse(TAdTerminal &t, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
    QMouseEvent ev(type, pos, t.viewport()->mapToGlobal(pos), Qt::LeftButton, buttons,
                   Qt::NoModifier);
    QCoreApplication::sendEvent(t.viewport(), &ev);
  }
  // Keys go to the terminal itself. The text is given separately from the key code, as the two can
  // disagree for control keys, and the terminal has to cope with both.
  void key(TAdTerminal &t, int k, Qt::KeyboardModifiers mods, const QString &text,
           QEvent::Type type = QEvent::KeyPress, bool autoRepeat = false) {
    QKeyEvent ev(type, k, mods, text, autoRepeat);
    QCoreApplication::sendEvent(&t, &ev);
  }

private slots:
  // Qt Test calls this before each test and each data row. Several tests change the tick length,
  // and the known clipboard text lets a test prove that nothing was copied.
  void init() {
    setTickLength(kDefaultTick);
    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
  }

  void objectNameAndStartState() {
    TAdTerminal t;
    QCOMPARE(t.objectName(), QStringLiteral("AdTerminal"));
    QVERIFY(!t.isActive());
  }

  void lazyRepaintNotPerByte() {
    // A long delay so only the byte count can trigger the repaint here.
    setTickLength(kDefaultTick * 1000);
    TAdTerminal t;
    QVERIFY(showActive(t));
    PaintCounter counter;
    t.viewport()->installEventFilter(&counter);
    QCoreApplication::processEvents();
    // Showing the window has painted already, and those paints must not be counted.
    counter.paints = 0;

    for (int i = 0; i < TAdTerminal::kRepaintBytes - 1; ++i) {
      t.receive("x");
      QCoreApplication::processEvents();
    }
    QCOMPARE(counter.paints, 0);
    QCOMPARE(t.screen().cursorRow(), 2); // the bytes did reach the screen
    // One byte less than kRepaintBytes has been sent. The first 160 fill row 1 and the rest stand
    // in row 2, with the cursor one cell behind them: kRepaintBytes - 1 - 160 + 1. This holds
    // while the count fills more than one row and less than two.
    QCOMPARE(t.screen().cursorColumn(), TAdTerminal::kRepaintBytes - 160);
    t.receive("x");
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 1);
  }

  // A selection belongs to its lines: it moves up with the picture.
  void scrollingRepaintsOnlyNewRows_data() {
    QTest::addColumn<bool>("selected");
    QTest::newRow("plain") << false;
    QTest::newRow("with a selection") << true;
  }
  void scrollingRepaintsOnlyNewRows() {
    QFETCH(bool, selected);
    setTickLength(kDefaultTick * 1000);
    TAdTerminal t;
    QVERIFY(showActive(t));
    for (int row = 1; row <= TerminalScreen::kRows; ++row)
      t.receive("line " + QByteArray::number(row) + (row < TerminalScreen::kRows ? "\r\n" : ""));
    t.refresh();
    if (selected) {
      mouse(t, QEvent::MouseButtonPress, cellCenter(t, 3, 2), Qt::LeftButton);
      mouse(t, QEvent::MouseMove, cellCenter(t, 5, 4), Qt::LeftButton);
      mouse(t, QEvent::MouseButtonRelease, cellCenter(t, 5, 4), Qt::NoButton);
      QVERIFY(t.screen().hasSelection());
    }
    QTest::qWait(20);
    PaintCounter recorder;
    t.viewport()->installEventFilter(&recorder);

    // Two lines scroll in: more than a repaint's worth of bytes.
    t.receive("\r\n" + QByteArray(100, 'a') + "\r\n" + QByteArray(100, 'b'));
    QTRY_VERIFY(recorder.paints > 0);
    QTest::qWait(20);
    // The new rows and the cursor's old row, not the screen.
    QVERIFY2(recorder.painted.boundingRect().height() <= 3 * t.cellSize().height(),
             qPrintable(QDebug::toString(recorder.painted)));
    const QImage moved = onScreen(t);
    QCOMPARE(drawnWhole(t), moved); // the same picture as one drawn whole
  }

  void drawnHookRunsWithEachRepaintOfNewBytes() {
    setTickLength(kDefaultTick * 1000);
    TAdTerminal t;
    t.setActive(true);
    int drawn = 0;
    t.setDrawnHook([&drawn] { ++drawn; });
    // The hook is tested on a terminal that is not shown, so it must not wait for a paint event.
    t.receive(QByteArray(TAdTerminal::kRepaintBytes - 1, 'x'));
    QCOMPARE(drawn, 0);
    t.receive("x");
    QCOMPARE(drawn, 1);
    t.receive("y");
    // The repaint before started the byte count afresh, so a single byte does not bring on another
    // one.
    QCOMPARE(drawn, 1);
    t.refresh();
    QCOMPARE(drawn, 2);
    t.refresh(); // nothing new arrived: nothing to make durable
    QCOMPARE(drawn, 2);
  }

  void lazyRepaintAfterDelay() {
    // The tick is short and one byte is far below the count that forces a repaint, so only the
    // delay can cause the paint. The five seconds are just an upper limit for a busy machine.
    setTickLength(std::chrono::milliseconds{1});
    TAdTerminal t;
    QVERIFY(showActive(t));
    PaintCounter counter;
    t.viewport()->installEventFilter(&counter);
    QCoreApplication::processEvents();
    counter.paints = 0;
    t.receive("A");
    QTRY_VERIFY_WITH_TIMEOUT(counter.paints > 0, 5000);
  }

  void bellsRingOncePerRepaint() {
    TAdTerminal t;
    t.setActive(true);
    // The counter belongs to the program and may have counted beeps of other tests, so the
    // difference is checked and not the value.
    const int before = beepCount();
    t.receive(QByteArray(500, '\a'));
    QCOMPARE(beepCount(), before + 1);
  }

  void inactiveIgnoresBytes() {
    TAdTerminal t;
    QByteArray raw;
    int rendered = 0;
    t.setRawHook([&raw](QByteArrayView b) { raw.append(b.data(), b.size()); });
    t.receive("hidden");
    QCOMPARE(t.screen().rowText(1).trimmed(), QByteArray());
    QVERIFY(raw.isEmpty());

    t.setActive(true);
    t.receive("shown");
    QCOMPARE(t.screen().rowText(1).trimmed(), QByteArray("shown"));
    QCOMPARE(raw, QByteArray("shown"));

    // With a render hook the session draws; the widget does not draw as well.
    t.setRenderHook([&rendered](QByteArrayView b) { rendered += int(b.size()); });
    t.receive("\r\nmore");
    // The hook got the six bytes of CR, LF and "more". Had the widget drawn them as well, the
    // cursor would now be in row 2.
    QCOMPARE(rendered, 6);
    QCOMPARE(raw, QByteArray("shown\r\nmore"));
    QCOMPARE(t.screen().cursorRow(), 1);

    t.setActive(false);
    // Switching off stops both hooks as well as the drawing, so neither the count nor the raw
    // bytes may grow.
    t.receive("late");
    QCOMPARE(rendered, 6);
    QCOMPARE(raw, QByteArray("shown\r\nmore"));
  }

  // Gives for a key the bytes sent and the number of backspacePressed signals. Backspace goes out
  // as that signal and not as a byte, so its rows expect no bytes.
  void typedKeys_data() {
    QTest::addColumn<int>("qtKey");
    QTest::addColumn<int>("mods");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("backspaces");
    const int none = Qt::NoModifier;
    const int ctrl = Qt::ControlModifier;
    QTest::newRow("letter") << int(Qt::Key_A) << none << "a" << QByteArray("a") << 0;
    QTest::newRow("shifted") << int(Qt::Key_A) << int(Qt::ShiftModifier) << "A" << QByteArray("A")
                             << 0;
    QTest::newRow("Enter is CR") << int(Qt::Key_Return) << none << "\r" << QByteArray("\r") << 0;
    QTest::newRow("keypad Enter is CR")
        << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "\r" << QByteArray("\r") << 0;
    QTest::newRow("Backspace signal only")
        << int(Qt::Key_Backspace) << none << "\b" << QByteArray() << 1;
    QTest::newRow("Ctrl+H is Backspace") << int(Qt::Key_H) << ctrl << "\b" << QByteArray() << 1;
    QTest::newRow("Tab") << int(Qt::Key_Tab) << none << "\t" << QByteArray("\t") << 0;
    // Qt reports Shift+Tab as a key of its own, here with no text, so the TAB has to come from the
    // key code.
    QTest::newRow("Shift+Tab is a TAB")
        << int(Qt::Key_Backtab) << int(Qt::ShiftModifier) << "" << QByteArray("\t") << 0;
    // The key carries a text and still must send nothing, so the text alone cannot decide what
    // goes out.
    QTest::newRow("Delete sends nothing")
        << int(Qt::Key_Delete) << none << "\x7f" << QByteArray() << 0;
    QTest::newRow("F1 sends nothing") << int(Qt::Key_F1) << none << "" << QByteArray() << 0;
    QTest::newRow("Left press sends nothing")
        << int(Qt::Key_Left) << none << "" << QByteArray() << 0;
    // The text is empty here, so the code 0x03 must be made from the key and its modifier. With a
    // selection the same key copies instead.
    QTest::newRow("Ctrl+C without selection")
        << int(Qt::Key_C) << ctrl << "" << QByteArray("\x03") << 0;
    QTest::newRow("Ctrl+Z") << int(Qt::Key_Z) << ctrl << "\x1a" << QByteArray("\x1a") << 0;
    QTest::newRow("Ctrl+Insert without selection")
        << int(Qt::Key_Insert) << ctrl << "" << QByteArray() << 0;
    QTest::newRow("OEM letter") << int(Qt::Key_Eacute) << none << QString::fromUtf16(u"\u00e9")
                                << QByteArray("\x82") << 0;
    QTest::newRow("no code goes out as ?")
        << int(Qt::Key_unknown) << none << QString::fromUtf16(u"\u20ac") << QByteArray("?") << 0;
    // The character takes two UTF-16 units. Encoding them one by one would send two question
    // marks.
    QTest::newRow("astral character is one ?")
        << int(Qt::Key_unknown) << none << QString::fromUtf16(u"\U0001F600") << QByteArray("?")
        << 0;
    // The letter and its combining accent must be joined into one character before encoding, since
    // code page 437 has the joined form at 0x82 but no combining accent.
    QTest::newRow("decomposed accent composes")
        << int(Qt::Key_unknown) << none << QString::fromUtf16(u"e\u0301") << QByteArray("\x82")
        << 0;
  }

  void typedKeys() {
    QFETCH(int, qtKey);
    QFETCH(int, mods);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(int, backspaces);
    TAdTerminal t;
    QSignalSpy chars(&t, &TAdTerminal::keyPressChar);
    QSignalSpy bs(&t, &TAdTerminal::backspacePressed);
    // The terminal is neither shown nor active here, so sending keys must not depend on either.
    key(t, qtKey, Qt::KeyboardModifiers(mods), text);
    QCOMPARE(emitted(chars), bytes);
    QCOMPARE(bs.count(), backspaces);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
  }

  void arrowReleaseOnce() {
    TAdTerminal t;
    QSignalSpy released(&t, &TAdTerminal::keyReleased);
    // Holding the key: repeated presses and auto-repeat releases, then the real release.
    for (int i = 0; i < 3; ++i) {
      // The first press is the real one and the later ones are repeats. The repeated releases must
      // not be reported, so holding Left gives one signal and Right adds the second.
      key(t, Qt::Key_Left, Qt::NoModifier, {}, QEvent::KeyPress, i > 0);
      key(t, Qt::Key_Left, Qt::NoModifier, {}, QEvent::KeyRelease, true);
    }
    key(t, Qt::Key_Left, Qt::NoModifier, {}, QEvent::KeyRelease);
    key(t, Qt::Key_Right, Qt::NoModifier, {}, QEvent::KeyRelease);
    QCOMPARE(released.count(), 2);
    QCOMPARE(released.at(0).at(0).toInt(), int(Qt::Key_Left));
    QCOMPARE(released.at(1).at(0).toInt(), int(Qt::Key_Right));
  }

  void copyKeysWithSelection_data() {
    QTest::addColumn<int>("qtKey");
    QTest::newRow("Ctrl+C") << int(Qt::Key_C);
    QTest::newRow("Ctrl+Insert") << int(Qt::Key_Insert);
  }

  void copyKeysWithSelection() {
    QFETCH(int, qtKey);
    TAdTerminal t;
    t.setActive(true);
    t.receive("Hello\r\nWorld");
    t.screen().setSelection(2, 4, 1, 2); // dragged backwards
    QSignalSpy chars(&t, &TAdTerminal::keyPressChar);
    // Ctrl+C brings its control character along as text. With a selection that character must not
    // be sent, or copying would also reach the other end.
    key(t, qtKey, Qt::ControlModifier, qtKey == Qt::Key_C ? "\x03" : "");
    QCOMPARE(chars.count(), 0);
    QCOMPARE(QGuiApplication::clipboard()->text(), "ello" + QString(155, u' ') + "\r\nWorl\r\n");
  }

  void copyWithoutSelectionLeavesClipboard() {
    TAdTerminal t;
    QVERIFY(!t.copySelection());
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
  }

  void mouseDragCopiesOnRelease() {
    TAdTerminal t;
    t.resize(900, 500);
    t.setActive(true);
    t.receive("Hello\r\nWorld\r\n\xc9\xcd\xbb");
    QSignalSpy copied(&t, &TAdTerminal::selectionCopied);
    mouse(t, QEvent::MouseButtonPress, cellCenter(t, 1, 2), Qt::LeftButton);
    mouse(t, QEvent::MouseMove, cellCenter(t, 2, 3), Qt::LeftButton);
    // While the button is down the selection is still changing, so the clipboard stays as it was
    // until the release.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
    mouse(t, QEvent::MouseMove, cellCenter(t, 3, 3), Qt::LeftButton);
    mouse(t, QEvent::MouseButtonRelease, cellCenter(t, 3, 3), Qt::NoButton);
    QCOMPARE(copied.count(), 1);
    // OEM box drawing comes out as the glyphs shown on screen.
    QCOMPARE(QGuiApplication::clipboard()->text(),
             "ello" + QString(155, u' ') + "\r\nWorld" + QString(155, u' ') +
                 QString::fromUtf16(u"\r\n\u2554\u2550\u2557\r\n"));
    // Copying leaves the selection in place, so the user still sees what was copied.
    QVERIFY(t.screen().hasSelection());
  }

  void clickWithoutDragCopiesNothing() {
    TAdTerminal t;
    t.resize(900, 500);
    t.setActive(true);
    t.receive("Hello");
    mouse(t, QEvent::MouseButtonPress, cellCenter(t, 1, 2), Qt::LeftButton);
    // Press and release fall on the same cell with no move between them. That must not count as a
    // selection of one cell.
    mouse(t, QEvent::MouseButtonRelease, cellCenter(t, 1, 2), Qt::NoButton);
    QVERIFY(!t.screen().hasSelection());
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
  }

  void escapeCancelsDrag() {
    TAdTerminal t;
    t.resize(900, 500);
    t.setActive(true);
    t.receive("Hello");
    QSignalSpy chars(&t, &TAdTerminal::keyPressChar);
    mouse(t, QEvent::MouseButtonPress, cellCenter(t, 1, 1), Qt::LeftButton);
    mouse(t, QEvent::MouseMove, cellCenter(t, 1, 4), Qt::LeftButton);
    // During a drag Escape is used up by the cancel and is not sent. The release that follows must
    // neither bring the selection back nor copy it.
    key(t, Qt::Key_Escape, Qt::NoModifier, "\x1b");
    mouse(t, QEvent::MouseButtonRelease, cellCenter(t, 1, 4), Qt::NoButton);
    QVERIFY(!t.screen().hasSelection());
    QCOMPARE(chars.count(), 0);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
    // Outside a drag Escape is an ordinary character.
    key(t, Qt::Key_Escape, Qt::NoModifier, "\x1b");
    QCOMPARE(emitted(chars), QByteArray("\x1b"));
  }

  void contextMenuSignal() {
    TAdTerminal t;
    QSignalSpy spy(&t, &TAdTerminal::contextMenuRequested);
    QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(5, 5), QPoint(105, 205));
    QCoreApplication::sendEvent(t.viewport(), &ev);
    QCOMPARE(spy.count(), 1);
    // The signal carries the position on the screen, not the one in the widget, so a menu can be
    // opened right there.
    QCOMPARE(spy.at(0).at(0).toPoint(), QPoint(105, 205));
  }

  void scrollBarsWhenSmall() {
    TAdTerminal t;
    t.resize(t.sizeHint() + QSize(40, 40));
    t.show();
    QVERIFY(QTest::qWaitForWindowExposed(&t));
    QCOMPARE(t.horizontalScrollBar()->maximum(), 0);
    QCOMPARE(t.verticalScrollBar()->maximum(), 0);
    // Smaller than the 160 by 24 cells need, so both bars must get a range.
    t.resize(300, 200);
    QCoreApplication::processEvents();
    QVERIFY(t.horizontalScrollBar()->maximum() > 0);
    QVERIFY(t.verticalScrollBar()->maximum() > 0);
    // Panned to the far right, the last column is under the viewport's right edge.
    t.horizontalScrollBar()->setValue(t.horizontalScrollBar()->maximum());
    const QPoint edge(t.viewport()->width() - 1, 0);
    // cellAt gives the column in x, counted from 1, and must add the distance panned. Without that
    // the right edge would give a much smaller column.
    QCOMPARE(t.cellAt(edge).x(), TerminalScreen::kColumns);
  }

  void cp437Glyphs_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("unicode");
    QTest::newRow("ASCII stays") << 0x41 << 0x41;
    QTest::newRow("80 C cedilla") << 0x80 << 0x00C7;
    QTest::newRow("82 e acute") << 0x82 << 0x00E9;
    QTest::newRow("9E peseta") << 0x9E << 0x20A7;
    QTest::newRow("B0 light shade") << 0xB0 << 0x2591;
    QTest::newRow("C4 horizontal") << 0xC4 << 0x2500;
    QTest::newRow("DB full block") << 0xDB << 0x2588;
    QTest::newRow("E0 alpha") << 0xE0 << 0x03B1;
    QTest::newRow("E1 sharp s") << 0xE1 << 0x00DF;
    QTest::newRow("FE square") << 0xFE << 0x25A0;
    QTest::newRow("FF no-break space") << 0xFF << 0x00A0;
  }

  void cp437Glyphs() {
    QFETCH(int, code);
    QFETCH(int, unicode);
    QCOMPARE(int(cp437ToUnicode(quint8(code))), unicode);
    // Encoding the glyph must lead back to the same single byte, which checks both directions of
    // the table with one row.
    const QByteArray back = cp437Encode(QString(QChar(char16_t(unicode))));
    QCOMPARE(back, QByteArray(1, char(code)));
  }

  void paintsSilverOnBlack() {
    TAdTerminal t;
    t.resize(t.sizeHint());
    t.show();
    QVERIFY(QTest::qWaitForWindowExposed(&t));
    t.setActive(true);
    t.receive("\xdb\xdb  \xc4\xc4");
    // Puts the block cursor in an empty row, away from the cells tested. Without this it would
    // stand right behind the drawn glyphs.
    t.screen().setCursor(3, 10);
    t.refresh();
    const QImage img = t.viewport()->grab().toImage();
    const QSize c = t.cellSize();
    const QColor silver(0xC0, 0xC0, 0xC0);
    // Full block: solid silver in the middle of its cell.
    QCOMPARE(img.pixelColor(cellCenter(t, 1, 1)), silver);
    // Blank cell: black.
    QCOMPARE(img.pixelColor(cellCenter(t, 1, 3)), QColor(Qt::black));
    // Block cursor: a silver cell with nothing in it.
    QCOMPARE(img.pixelColor(QPoint(9 * c.width() + 1, 2 * c.height() + 1)), silver);
    // The horizontal line glyph draws something in its cell.
    bool lit = false;
    // The height of the line within its cell depends on the font, so the middle pixel column of
    // cell 5 is searched from top to bottom.
    for (int y = 0; y < c.height() && !lit; ++y)
      lit = img.pixelColor(4 * c.width() + c.width() / 2, y) != QColor(Qt::black);
    QVERIFY(lit);
    // Saves a sample picture only when the variable names a folder. Nothing is checked here, so
    // the result of the test does not depend on it.
    if (const QByteArray dir = qgetenv("QRL_SCREENSHOT_DIR"); !dir.isEmpty()) {
      quint8 last = 0;
      t.screen().clearAll();
      const QByteArray sample =
          "Logger Version 1.9\r\nSN=12345\r\n\xc9\xcd\xcd\xbb \xb0\xb1\xb2\xdb "
          "\x82\x8a\x85 \xe0\xe1\xe3\r\n";
      AdTTYEmulator::process(sample, dmText, last, t.screen());
      AdTTYEmulator::process(sample, dmHex, last, t.screen());
      AdTTYEmulator::process(sample, dmMixed, last, t.screen());
      t.screen().setSelection(2, 1, 2, 8);
      t.refresh();
      t.grab().save(QString::fromLocal8Bit(dir) + "/terminal.png");
    }
  }

  void hostileStreamBounded_data() {
    QTest::addColumn<int>("mode");
    QTest::newRow("text") << 0;
    QTest::newRow("hex") << 1;
    QTest::newRow("mixed") << 2;
  }

  void hostileStreamBounded() {
    QFETCH(int, mode);
    TAdTerminal t;
    t.resize(600, 300);
    t.show();
    QVERIFY(QTest::qWaitForWindowExposed(&t));
    quint8 last = 0;
    qint64 captured = 0;
    t.setRawHook([&captured](QByteArrayView b) { captured += b.size(); });
    // The hook does the drawing in the mode under test. It holds references to last and the
    // terminal, and last keeps line ends together across chunks.
    t.setRenderHook([&](QByteArrayView b) {
      AdTTYEmulator::process(b, static_cast<TDisplayMode>(mode), last, t.screen());
    });
    t.setActive(true);
    QRandomGenerator rng(99 + mode);
    QByteArray block(64 * 1024, Qt::Uninitialized);
    const qint64 before = residentKb();
    // This is 64 whole blocks of 64 KiB, so the loop sends exactly this many bytes and the raw
    // hook's count can be compared for equality.
    constexpr qint64 kTotal = 4 * 1024 * 1024;
    qint64 sent = 0;
    while (sent < kTotal) {
      for (auto &c : block)
        c = static_cast<char>(rng.bounded(256));
      for (qsizetype pos = 0; pos < block.size();) {
        // Chunks of 1 to 4096 bytes cut the stream at changing places, so line ends and full rows
        // also fall on chunk borders.
        const qsizetype n = std::min<qsizetype>(1 + rng.bounded(4096), block.size() - pos);
        t.receive(QByteArrayView(block).sliced(pos, n));
        pos += n;
      }
      sent += block.size();
      // Lets waiting repaints run between blocks, so that painting takes part in the test along
      // with the parsing.
      QCoreApplication::processEvents();
    }
    QCOMPARE(captured, kTotal);
    QVERIFY(t.screen().cursorRow() >= 1 && t.screen().cursorRow() <= TerminalScreen::kRows);
    QVERIFY(t.screen().cursorColumn() >= 1 &&
            t.screen().cursorColumn() <= TerminalScreen::kColumns);
    // The history takes memory only as rows scroll off, so some growth is normal. The limit is 16
    // MiB, and it is checked only if both readings worked.
    const qint64 after = residentKb();
    if (before > 0 && after > 0)
      QVERIFY2(after - before < 16 * 1024, qPrintable(QString("grew %1 kB").arg(after - before)));
  }
  // --- scrollback ----------------------------------------------------------

  QByteArray numbered(int from, int count) {
    QByteArray text;
    for (int i = from; i < from + count; ++i)
      text += "line " + QByteArray::number(i) + "\r\n";
    return text;
  }
  // On screen, its 30 lines drawn, frames only when asked for (refresh).
  bool showScrolled(TAdTerminal &t) {
    setTickLength(kDefaultTick * 1000);
    if (!showActive(t))
      return false;
    t.receive(numbered(1, 30));
    t.refresh();
    QTest::qWait(50);
    return true;
  }
  QByteArray topText(const TAdTerminal &t) {
    return QByteArray(t.screen().lineData(t.viewTopLine()), 20).trimmed();
  }

  void viewStaysPutWhileDataArrives() {
    TAdTerminal t;
    QVERIFY(showActive(t));
    t.receive(numbered(1, 100));
    t.refresh();
    QVERIFY(!t.isScrolledBack());
    QCOMPARE(t.verticalScrollBar()->value(), t.verticalScrollBar()->maximum());
    // Negative counts go up into the history. From here on the view must hold on to its line and
    // not to its distance from the end.
    t.scrollLines(-30);
    QVERIFY(t.isScrolledBack());
    const QByteArray shown = topText(t);
    QVERIFY(shown.startsWith("line "));
    QVERIFY(!t.newLinesMarked());
    const QImage before = t.viewport()->grab().toImage();

    t.receive(numbered(101, 50));
    t.refresh();
    QCoreApplication::processEvents();
    QCOMPARE(topText(t), shown);
    QVERIFY(t.isScrolledBack());
    QVERIFY(t.newLinesMarked());
    // The marker lies over the text and was not there in the first picture, so it has to go before
    // the two are compared.
    t.findChild<QWidget *>("NewLinesMarker")->hide(); // the picture under it
    QCOMPARE(t.viewport()->grab().toImage(), before);

    // Typing goes to the logger and brings the live screen back.
    QSignalSpy keys(&t, &TAdTerminal::keyPressChar);
    key(t, Qt::Key_A, Qt::NoModifier, "a");
    QCOMPARE(keys.count(), 1);
    QVERIFY(!t.isScrolledBack());
    QVERIFY(!t.newLinesMarked());
    QCOMPARE(t.viewTopLine(), t.screen().screenTopLine());
  }

  // A window shorter than the screen follows the cursor's row: a banner at
  // the top stays in sight, and a stream shows its newest rows.
  void shortViewKeepsTheCursorRowInSight() {
    TAdTerminal t;
    QVERIFY(showActive(t));
    t.resize(900, 8 * t.cellSize().height() + 2 * t.frameWidth() + 30);
    // The new size reaches the viewport through the event loop, so the row count is waited for
    // before it is stored.
    QTRY_VERIFY(t.visibleRows() < 10);
    const int rows = t.visibleRows();
    const auto cursorShown = [&] {
      // The cursor row counts from 1 and the line numbers from 0, hence the 1 taken off. The view
      // covers its top line and the rows - 1 lines below.
      const qint64 cursorLine = t.screen().screenTopLine() + t.screen().cursorRow() - 1;
      return cursorLine >= t.viewTopLine() && cursorLine < t.viewTopLine() + rows;
    };
    t.receive("QRL-250 logger\r\n> ");
    t.refresh();
    QCOMPARE(topText(t), QByteArray("QRL-250 logger"));
    QVERIFY(cursorShown());
    t.receive(numbered(1, 12));
    t.refresh();
    QVERIFY(cursorShown());
    // The cursor's row is the last one in view. The twelve lines begin behind the prompt in row 2
    // and leave the cursor in row 14, so with 8 visible rows the view shows rows 7 to 14.
    QCOMPARE(t.viewTopLine(), t.screen().screenTopLine() + t.screen().cursorRow() - rows);
    t.receive(numbered(13, 40)); // scrolling: the last rows
    t.refresh();
    QVERIFY(cursorShown());
    QCOMPARE(t.screen().cursorRow(), TerminalScreen::kRows);
    // The prompt's row is blank now, under the last line.
    QCOMPARE(topText(t), "line " + QByteArray::number(52 - rows + 2));
    QCOMPARE(t.verticalScrollBar()->value(), t.verticalScrollBar()->maximum());
    // Scrolled back and live again, the cursor's row is where it was.
    t.scrollLines(-5);
    QVERIFY(t.isScrolledBack());
    t.scrollToLive();
    QVERIFY(cursorShown());
  }

  void historyRunningOutUnderAScrolledBackView() {
    TAdTerminal t;
    QVERIFY(showActive(t));
    // A small history, so that the few hundred lines sent below really push old rows out.
    t.setHistoryRows(100);
    t.receive(numbered(1, 200));
    t.refresh();
    t.scrollLines(-20);
    const QByteArray shown = topText(t);
    t.receive(numbered(201, 10)); // ten old rows drop out of the history
    t.refresh();
    QCOMPARE(topText(t), shown);
    t.receive(numbered(211, 300)); // the text shown is gone: the view holds the oldest left
    t.refresh();
    QVERIFY(t.isScrolledBack());
    // The 510 lines and the empty row make 511 rows, of which 487 have scrolled off. With 100
    // kept, the oldest line is number 387, past the one the view stood on, so the view moves there
    // and does not jump to the live screen.
    QCOMPARE(t.viewTopLine(), t.screen().firstLine());
    QCOMPARE(t.verticalScrollBar()->value(), 0);
  }

  // Scrolled back, a stream costs no repaint of the bar per frame (each one
  // cost several frames of text): the bar catches up a moment later, and a move
  // of it counts from where it stood.
  void scrolledBackStreamLeavesTheBarAlone_data() {
    QTest::addColumn<int>("historyRows");
    QTest::addColumn<int>("before"); // lines received before the view goes back
    QTest::newRow("history growing") << 10000 << 100;
    QTest::newRow("history full") << 1000 << 1500;
  }
  void scrolledBackStreamLeavesTheBarAlone() {
    QFETCH(int, historyRows);
    QFETCH(int, before);
    TAdTerminal t;
    QVERIFY(showActive(t));
    t.setHistoryRows(historyRows);
    t.receive(numbered(1, before));
    t.refresh();
    t.scrollLines(-30);
    QVERIFY(t.isScrolledBack());
    const QByteArray shown = topText(t);
    QCoreApplication::processEvents();
    PaintCounter barPaints;
    t.verticalScrollBar()->installEventFilter(&barPaints);

    constexpr int kFrames = 100;
    for (int frame = 0; frame < kFrames; ++frame) {
      // Three lines a frame, more than a repaint's worth of bytes.
      t.receive(numbered(before + 1 + 3 * frame, 3) + QByteArray(TAdTerminal::kRepaintBytes, ' '));
      QCoreApplication::processEvents();
    }
    QCOMPARE(topText(t), shown);
    QVERIFY(t.newLinesMarked());
    // Once a second at most; a slow machine may see the odd one.
    QVERIFY2(barPaints.paints <= kFrames / 10, qPrintable(QString::number(barPaints.paints)));

    const qint64 top = t.viewTopLine();
    t.verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    QCOMPARE(t.viewTopLine(), top - 1);
    QTRY_COMPARE(t.screen().firstLine() + t.verticalScrollBar()->value(), top - 1);
    QVERIFY(t.isScrolledBack());
  }

  // A view held on the oldest lines while they leave the history moves its
  // picture up and draws only the rows that came in at the bottom.
  void viewOnTheOldestLinesMovesItsPicture() {
    setTickLength(kDefaultTick * 1000);
    TAdTerminal t;
    QVERIFY(showActive(t));
    t.setHistoryRows(100);
    t.receive(numbered(1, 200));
    t.refresh();
    key(t, Qt::Key_Home, Qt::ShiftModifier, {});
    QCOMPARE(t.viewTopLine(), t.screen().firstLine());
    t.receive(numbered(201, 1)); // the marker comes up
    t.refresh();
    QTest::qWait(20);
    PaintCounter recorder;
    t.viewport()->installEventFilter(&recorder);
    PaintCounter markerPaints;
    t.findChild<QWidget *>(QStringLiteral("NewLinesMarker"))->installEventFilter(&markerPaints);

    t.receive(numbered(202, 3));
    t.refresh();
    QTRY_VERIFY(recorder.paints > 0);
    QTest::qWait(20);
    QCOMPARE(t.viewTopLine(), t.screen().firstLine());
    QVERIFY(t.isScrolledBack());
    // The new rows and the one the bottom edge cut, not the view; the marker
    // stays as it was drawn.
    QVERIFY2(recorder.painted.boundingRect().height() <= 4 * t.cellSize().height(),
             qPrintable(QDebug::toString(recorder.painted)));
    QCOMPARE(markerPaints.paints, 0);
    const QImage moved = onScreen(t);
    QCOMPARE(drawnWhole(t), moved); // the same picture as one drawn whole
  }

  // A live stream into a long history leaves the bar's handle where it is to
  // the pixel: catching up with the history paints nothing.
  void liveStreamLeavesAStillBarAlone() {
    TAdTerminal t;
    QVERIFY(showActive(t));
    t.setHistoryRows(10000);
    t.receive(numbered(1, 3000));
    t.refresh();
    QTRY_VERIFY(t.verticalScrollBar()->maximum() > 2900);
    QCOMPARE(t.verticalScrollBar()->value(), t.verticalScrollBar()->maximum());
    const int maximum = t.verticalScrollBar()->maximum();
    QTest::qWait(50);
    PaintCounter barPaints;
    t.verticalScrollBar()->installEventFilter(&barPaints);

    t.receive(numbered(3001, 50));
    t.refresh();
    QTRY_VERIFY(t.verticalScrollBar()->maximum() > maximum); // the bar caught up
    QTest::qWait(50);
    QCOMPARE(t.verticalScrollBar()->value(), t.verticalScrollBar()->maximum());
    QCOMPARE(barPaints.paints, 0);
  }

  // Live, the bar catches up with the history on its own a moment later, and at
  // once when the user reaches for the history; the view follows the screen meanwhile.
  void scrollBarCatchesUpWithTheLiveView() {
    TAdTerminal t;
    QVERIFY(showActive(t));
    t.receive(numbered(1, 100));
    t.refresh();
    const qint64 live = t.viewTopLine();
    QTRY_COMPARE(t.verticalScrollBar()->value(), t.verticalScrollBar()->maximum());
    // Being at its maximum says only that the bar is at its end, which also holds with an outdated
    // range. This second wait ends when the range covers the new history too.
    QTRY_COMPARE(t.screen().firstLine() + t.verticalScrollBar()->value(), live);
    t.receive(numbered(101, 200));
    t.refresh();
    QVERIFY(t.viewTopLine() > live); // followed the screen before the bar did
    // The bar may still lack the 200 new lines at this point. The key must bring it up to date
    // first, or the page would be counted from an old position.
    key(t, Qt::Key_PageUp, Qt::ShiftModifier, {});
    QCOMPARE(t.viewTopLine(),
             t.screen().firstLine() + t.verticalScrollBar()->maximum() - (t.visibleRows() - 1));
  }

  void keysWheelAndBarMoveThroughHistory() {
    TAdTerminal t;
    QVERIFY(showActive(t));
    t.receive(numbered(1, 500));
    t.refresh();
    const qint64 live = t.viewTopLine();
    // A page is one row less than the view, so one row stays in sight as a link between two pages.
    const int page = t.visibleRows() - 1;
    key(t, Qt::Key_PageUp, Qt::ShiftModifier, {});
    QCOMPARE(t.viewTopLine(), live - page);
    key(t, Qt::Key_PageDown, Qt::ShiftModifier, {});
    QCOMPARE(t.viewTopLine(), live);
    QVERIFY(!t.isScrolledBack());
    key(t, Qt::Key_Home, Qt::ShiftModifier, {});
    QCOMPARE(t.viewTopLine(), t.screen().firstLine());
    // 500 lines fit into the history at its default size, so the very first line is still there.
    QCOMPARE(topText(t), QByteArray("line 1"));
    QSignalSpy keys(&t, &TAdTerminal::keyPressChar);
    key(t, Qt::Key_End, Qt::NoModifier, {});
    QCOMPARE(t.viewTopLine(), live);
    QCOMPARE(keys.count(), 0); // End sends nothing
    // The wheel, a notch up.
    QWheelEvent wheel(QPointF(50, 50), t.viewport()->mapToGlobal(QPointF(50, 50)), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // Qt counts the wheel in eighths of a degree, so the 120 in the event are 15 degrees, the
    // usual single notch, and a positive value scrolls up.
    QCoreApplication::sendEvent(t.viewport(), &wheel);
    QVERIFY(t.viewTopLine() < live);
    QVERIFY(t.isScrolledBack());
    // The bar dragged to its end is live again.
    t.verticalScrollBar()->setValue(t.verticalScrollBar()->maximum());
    QVERIFY(!t.isScrolledBack());
    // Clear all takes the history with it.
    t.clearAll();
    QCOMPARE(t.screen().history().count(), 0);
    // With the history gone, the screen fits the window again and there is nothing left to scroll.
    QCOMPARE(t.verticalScrollBar()->maximum(), 0);
  }

  void dragSelectsFromHistoryIntoScreen() {
    TAdTerminal t;
    QVERIFY(showActive(t));
    t.receive(numbered(1, 60));
    t.refresh();
    t.scrollLines(-3); // three history lines over the first screen rows
    QSignalSpy copied(&t, &TAdTerminal::selectionCopied);
    mouse(t, QEvent::MouseButtonPress, cellCenter(t, 1, 1), Qt::LeftButton);
    // With three history lines on top, view row 5 is screen row 2, so the drag crosses the border
    // between the two.
    mouse(t, QEvent::MouseMove, cellCenter(t, 5, 7), Qt::LeftButton);
    mouse(t, QEvent::MouseButtonRelease, cellCenter(t, 5, 7), Qt::NoButton);
    QCOMPARE(copied.count(), 1);
    const QStringList rows = QGuiApplication::clipboard()->text().split("\r\n");
    QCOMPARE(rows.size(), 6); // five rows and what follows the last CR LF
    const qint64 top = t.viewTopLine();
    QVERIFY(top < t.screen().screenTopLine());
    QCOMPARE(rows.first().trimmed().toLatin1(), topText(t));
    // The drag ended on column 7, so the last row gives seven characters, while the rows above run
    // to their full width.
    QCOMPARE(rows.at(4).toLatin1(), QByteArray(t.screen().lineData(top + 4), 7));
    QVERIFY(top + 4 >= t.screen().screenTopLine()); // it ended on the screen
    // Selection rows count from the top of the screen, with row 1 the first. Rows of the history
    // are therefore 0 or less, here -2.
    QVERIFY(t.screen().selectionStartRow() < 1);    // it began in the history
  }

  void findHighlightsAndBringsMatchIntoView() {
    TAdTerminal t;
    t.resize(t.sizeHint());
    t.show();
    QVERIFY(QTest::qWaitForWindowExposed(&t));
    t.setActive(true);
    t.receive(numbered(1, 40) + "ALARM 7 battery low\r\n" + numbered(41, 200));
    t.refresh();
    // The second argument turns case matching off, so the small letters must find "ALARM 7".
    t.setSearch(QStringLiteral("alarm 7"), false);
    QVERIFY(t.findNext(false, true));
    QVERIFY(t.isScrolledBack());
    const TextMatch match = t.currentMatch();
    QCOMPARE(QByteArray(t.screen().lineData(match.line), 7), QByteArray("ALARM 7"));
    // The row counted from 0 at the top of the view, which gives the pixel rows below and also
    // proves that the match was scrolled into sight.
    const qint64 row = match.line - t.viewTopLine();
    QVERIFY(row >= 0 && row < t.visibleRows());
    const QImage img = t.viewport()->grab().toImage();
    const QSize c = t.cellSize();
    // The current match on its own colour; a cell beside it plain black.
    QCOMPARE(img.pixelColor(1, int(row) * c.height() + 1), QColor(0xFF, 0x80, 0x00));
    // The match covers columns 1 to 7. This is column 11, within "battery", so the colour must end
    // with the match and not fill the row.
    QCOMPARE(img.pixelColor(10 * c.width() + 1, int(row) * c.height() + 1), QColor(Qt::black));
    if (const QByteArray dir = qgetenv("QRL_SCREENSHOT_DIR"); !dir.isEmpty())
      t.grab().save(QString::fromLocal8Bit(dir) + "/scrollback-find.png");
    // An empty search text takes the highlight away, and the pixel that was coloured must turn
    // black again.
    t.setSearch({}, false);
    QCOMPARE(t.viewport()->grab().toImage().pixelColor(1, int(row) * c.height() + 1),
             QColor(Qt::black));
  }

  // The marker is a widget over the view: drawing the whole view again, or a
  // window passing over it, leaves it on top.
  void newLinesMarkerStaysOverTheView() {
    setTickLength(kDefaultTick * 1000);
    TAdTerminal t;
    QVERIFY(showActive(t));
    t.receive(numbered(1, 100));
    t.refresh();
    t.scrollLines(-30);
    t.receive(numbered(101, 5));
    t.refresh();
    QVERIFY(t.newLinesMarked());
    QTest::qWait(50);
    const QRect marker = t.findChild<QWidget *>(QStringLiteral("NewLinesMarker"))->geometry();
    const QPoint inMarker = t.viewport()->mapTo(&t, QPoint(marker.left() + 2, marker.center().y()));
    const QColor yellow(0xFF, 0xD0, 0x40);
    QCOMPARE(onScreen(t).pixelColor(inMarker), yellow);
    t.setSearch(QStringLiteral("line"), false);
    QTest::qWait(50);
    QCOMPARE(onScreen(t).pixelColor(inMarker), yellow);
    QWidget cover;
    cover.setWindowFlag(Qt::FramelessWindowHint);
    cover.setGeometry(QRect(t.viewport()->mapToGlobal(marker.topLeft()), marker.size()));
    cover.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cover));
    cover.hide();
    QTest::qWait(100);
    QCOMPARE(onScreen(t).pixelColor(inMarker), yellow);
  }

  // On an X server the terminal draws onto its own window and the server
  // moves the picture; the same tests run there too (see CMakeLists.txt).
  // These check what only that path can get wrong.
  void coveredViewIsRightBesideAndAfterTheCover() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
      QSKIP("the terminal draws onto its window only on an X server");
    TAdTerminal t;
    QVERIFY(showScrolled(t));
    // Over the middle rows, left half: what scrolls up from under it was never
    // on the window to be copied.
    QWidget cover;
    cover.setWindowFlag(Qt::FramelessWindowHint);
    cover.setStyleSheet(QStringLiteral("background: red"));
    const QSize c = t.cellSize();
    cover.setGeometry(QRect(t.viewport()->mapToGlobal(QPoint(0, 8 * c.height())),
                            QSize(20 * c.width(), 6 * c.height())));
    cover.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cover));
    QTest::qWait(100);
    PaintCounter recorder;
    t.viewport()->installEventFilter(&recorder);
    for (int line = 31; line < 61; line += 3) {
      t.receive(numbered(line, 3));
      t.refresh();
      QTest::qWait(5);
    }
    QTest::qWait(50);
    // Still moved by the server: each frame draws its new rows and the strip
    // that came from under the cover, not the view.
    const QSize view = t.viewport()->size();
    QVERIFY2(recorder.pixels < 10 * view.width() * view.height() / 2,
             qPrintable(QString::number(recorder.pixels)));
    const QImage beside = onScreen(t);
    QCOMPARE(drawnWhole(t), beside);
    cover.hide();
    QTest::qWait(100);
    const QImage after = onScreen(t);
    QCOMPARE(drawnWhole(t), after);
  }

  // Rows waiting to be drawn when the picture moves again (two reads in one
  // turn of the event loop) are drawn where their lines went.
  void waitingRowsMoveWithTheScroll() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
      QSKIP("the terminal draws onto its window only on an X server");
    TAdTerminal t;
    QVERIFY(showScrolled(t));
    t.receive(numbered(31, 3));
    t.refresh();
    t.receive(numbered(34, 3));
    t.refresh();
    QTest::qWait(50);
    const QImage moved = onScreen(t);
    QCOMPARE(drawnWhole(t), moved);
    // A picture of the widget is drawn the same as the window shows it.
    const int dpr = int(t.devicePixelRatio());
    const QRect view = t.viewport()->geometry();
    QCOMPARE(t.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32),
             moved.copy(QRect(view.topLeft() * dpr, view.size() * dpr))
                 .convertToFormat(QImage::Format_RGB32));
  }
};

// Widgets, clipboard and pictures need a full GUI application, which this macro creates before it
// runs the tests.
QTEST_MAIN(TestTerminalWidget)
#include "tst_terminalwidget.moc"
