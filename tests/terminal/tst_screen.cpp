/*
 * Feeds byte sequences to a TerminalScreen, mostly through AdTTYEmulator, and checks the cells,
 * cursor, pending wrap, dirty rows, bell and selection that result. The expected screens stand in
 * data tables, and compareScreen holds a screen against them. The emulator takes the byte received
 * before from a variable of the caller, which must be handed on from call to call, because a CR
 * and the LF after it count as one line end even when they arrive apart. The last test takes the
 * per-byte path as the reference for the block path and compares them on pseudo-random data with
 * sameScreen.
 */
#include "terminal/screen.h"
#include "terminal/ttyemulator.h"

#include <QRandomGenerator>
#include <QTest>

#include <cstring>

using namespace qrl;

namespace {

using Rows = QList<QByteArray>;

// Cutting the blanks lets the tables list short rows, but a space printed at the end of a row then
// looks like a cell never written. Only the cursor column tells these two apart.
QByteArray trimmedRow(const TerminalScreen &s, int row) {
  QByteArray t = s.rowText(row);
  while (!t.isEmpty() && t.endsWith(' '))
    t.chop(1);
  return t;
}

// Rows listed must match (trailing blanks ignored); every other row must be blank.
void compareScreen(const TerminalScreen &s, const Rows &rows, int curRow, int curCol) {
  for (int r = 1; r <= TerminalScreen::kRows; ++r) {
    // Screen rows count from 1 and the list from 0. Rows past the end of the list are compared
    // with an empty text, so stray output lower down fails too.
    const QByteArray want = r <= rows.size() ? rows[r - 1] : QByteArray();
    QCOMPARE(trimmedRow(s, r), want);
  }
  QCOMPARE(s.cursorRow(), curRow);
  QCOMPARE(s.cursorColumn(), curCol);
}

bool sameScreen(const TerminalScreen &a, const TerminalScreen &b) {
  for (int r = 1; r <= TerminalScreen::kRows; ++r)
    if (a.rowText(r) != b.rowText(r))
      return false;
  // The history too, wrap marks included: it must not depend on the path either.
  if (a.firstLine() != b.firstLine() || a.endLine() != b.endLine())
    return false;
  // The line ranges were found equal above, so a number taken from a is valid in b as well.
  // Outside its range lineData gives null, which memcmp must not get.
  for (qint64 line = a.firstLine(); line < a.screenTopLine(); ++line)
    if (std::memcmp(a.lineData(line), b.lineData(line), TerminalScreen::kColumns) != 0 ||
        a.lineWrapped(line) != b.lineWrapped(line))
      return false;
  // A row just filled leaves the cursor at column 160, where it can also stand without a wrap due.
  // The pending wrap decides where the next character goes, so it is compared as well.
  return a.cursorRow() == b.cursorRow() && a.cursorColumn() == b.cursorColumn() &&
         a.wrapPending() == b.wrapPending();
}

// One byte takes four cells in hex mode, so 'A' gives <41> and 40 bytes fill a row of 160.
QByteArray hexRun(char c, int count) {
  const QByteArray one = '<' + QByteArray(1, c).toHex().toUpper() + '>';
  return one.repeated(count);
}

} // namespace

// Qt Test runs the private slots, and one named like another with _data added supplies that test's
// rows. No screen is shared between tests, so their order does not matter.
class TestScreen : public QObject {
  Q_OBJECT

private slots:
  void render_data();
  void render();
  void lastRxSurvivesModeChange();
  void lineFeedKeepsColumn();
  void scrollLosesTopRow();
  void tabStops_data();
  void tabStops();
  void clearScreenKeepsCursor();
  void clearAllHomes();
  void cursorLeftStopsAtColumnOne();
  void bellCallsHandler();
  void dirtyRows();
  void selectionText_data();
  void selectionText();
  void backspaceEcho_data();
  void backspaceEcho();
  void blockPathMatchesPerByte_data();
  void blockPathMatchesPerByte();
};

// Modes are the numbers 0 for text, 1 for hex and 2 for mixed, cast to TDisplayMode in render.
// Cursor positions count from 1 and tell where the next character would go.
void TestScreen::render_data() {
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<int>("mode");
  QTest::addColumn<Rows>("rows");
  QTest::addColumn<int>("curRow");
  QTest::addColumn<int>("curCol");

  const QByteArray a160(160, 'a');
  QByteArray lines;
  for (int i = 1; i <= 26; ++i)
    lines += (i > 1 ? "\r\n" : "") + QByteArray("L") + QByteArray::number(i);
  // Of 26 lines on 24 rows the first two scroll off. The last line has no line end, so the cursor
  // stays behind L26 at row 24, column 4.
  Rows scrolled;
  for (int i = 3; i <= 26; ++i)
    scrolled << "L" + QByteArray::number(i);

  QTest::newRow("text AB CR LF CD") << QByteArray("AB\r\nCD") << 0 << Rows{"AB", "CD"} << 2 << 3;
  QTest::newRow("text AB LF CD") << QByteArray("AB\nCD") << 0 << Rows{"AB", "CD"} << 2 << 3;
  QTest::newRow("text AB CR CD") << QByteArray("AB\rCD") << 0 << Rows{"AB", "CD"} << 2 << 3;
  // Only a CR directly before an LF makes a pair with it. In the other order they are two line
  // ends, so CD lands in row 3.
  QTest::newRow("text LF CR empty line")
      << QByteArray("AB\n\rCD") << 0 << Rows{"AB", "", "CD"} << 3 << 3;
  QTest::newRow("text CR LF CR LF")
      << QByteArray("A\r\n\r\nB") << 0 << Rows{"A", "", "B"} << 3 << 2;
  QTest::newRow("text FF clears and homes")
      << QByteArray("AB\r\nCD\fE") << 0 << Rows{"E"} << 1 << 2;
  QTest::newRow("text DEL after ABC") << QByteArray("ABC\x7f") << 0 << Rows{"AB"} << 1 << 3;
  QTest::newRow("text DEL then write") << QByteArray("ABC\x7fZ") << 0 << Rows{"ABZ"} << 1 << 4;
  QTest::newRow("text DEL at column 1") << QByteArray("\x7f") << 0 << Rows{} << 1 << 1;
  // The full row leaves the cursor on column 160 with the wrap still due. DEL then blanks cell 160
  // itself, not cell 159, and the cursor stays there.
  QTest::newRow("text DEL after full row")
      << a160 + "\x7f" << 0 << Rows{QByteArray(159, 'a')} << 1 << 160;
  QTest::newRow("text BS moves left") << QByteArray("AB\bC") << 0 << Rows{"AC"} << 1 << 3;
  QTest::newRow("text BS at column 1") << QByteArray("\bA") << 0 << Rows{"A"} << 1 << 2;
  // The length is given because the literal holds a zero byte, at which the constructor would
  // otherwise stop.
  QTest::newRow("text other controls ignored")
      << QByteArray("\x01\x02\x1b\x1fX\x00Y", 7) << 0 << Rows{"XY"} << 1 << 3;
  QTest::newRow("text OEM codes stored")
      << QByteArray("\x80\xe9\xff") << 0 << Rows{"\x80\xe9\xff"} << 1 << 4;
  QTest::newRow("text 161 wraps") << a160 + "b" << 0 << Rows{a160, "b"} << 2 << 2;
  QTest::newRow("text 160 waits at last column") << a160 << 0 << Rows{a160} << 1 << 160;
  // The line end takes the place of the wrap that was due. Doing both would leave an empty row
  // between the full one and Z.
  QTest::newRow("text 160 CR LF no empty row") << a160 + "\r\nZ" << 0 << Rows{a160, "Z"} << 2 << 2;
  QTest::newRow("text 160 LF no empty row") << a160 + "\nZ" << 0 << Rows{a160, "Z"} << 2 << 2;
  QTest::newRow("text scroll loses top rows") << lines << 0 << scrolled << 24 << 4;

  QTest::newRow("hex AB") << QByteArray("AB") << 1 << Rows{"<41><42>"} << 1 << 9;
  // The CR is shown and ends the row. The LF after it is shown in the new row but does not end a
  // row again, so the cursor stops at column 5.
  QTest::newRow("hex 41 CR LF") << QByteArray("A\r\n") << 1 << Rows{"<41><0D>", "<0A>"} << 2 << 5;
  QTest::newRow("hex LF alone") << QByteArray("\n") << 1 << Rows{"<0A>"} << 2 << 1;
  QTest::newRow("hex CR alone") << QByteArray("\r") << 1 << Rows{"<0D>"} << 2 << 1;
  QTest::newRow("hex LF CR") << QByteArray("\n\r") << 1 << Rows{"<0A>", "<0D>"} << 3 << 1;
  QTest::newRow("hex FF only shown") << QByteArray("A\f") << 1 << Rows{"<41><0C>"} << 1 << 9;
  QTest::newRow("hex DEL only shown") << QByteArray("A\x7f") << 1 << Rows{"<41><7F>"} << 1 << 9;
  QTest::newRow("hex BEL BS TAB shown")
      << QByteArray("\a\b\t") << 1 << Rows{"<07><08><09>"} << 1 << 13;
  QTest::newRow("hex high byte") << QByteArray("\xe9") << 1 << Rows{"<E9>"} << 1 << 5;
  QTest::newRow("hex 40 bytes fill a row")
      << QByteArray(40, 'A') << 1 << Rows{hexRun('A', 40)} << 1 << 160;
  QTest::newRow("hex wraps after 40 bytes")
      << QByteArray(41, 'A') << 1 << Rows{hexRun('A', 40), "<41>"} << 2 << 5;
  // The full row wraps to make room for <0D> in row 2, and the CR then ends that row, which puts
  // the cursor in row 3.
  QTest::newRow("hex 40 bytes then CR")
      << QByteArray(40, 'A') + "\r" << 1 << Rows{hexRun('A', 40), "<0D>"} << 3 << 1;

  // The cells are 1 for A, 4 for <7F>, 4 for <E9> and 1 for the space. The trimmed row hides the
  // space, and cursor column 11 proves it was written.
  QTest::newRow("mixed 41 7F E9 20")
      << QByteArray("\x41\x7f\xe9\x20") << 2 << Rows{"A<7F><E9>"} << 1 << 11;
  QTest::newRow("mixed CR LF") << QByteArray("AB\r\nC") << 2 << Rows{"AB<0D>", "<0A>C"} << 2 << 6;
  QTest::newRow("mixed LF alone") << QByteArray("A\nB") << 2 << Rows{"A<0A>", "B"} << 2 << 2;
  QTest::newRow("mixed FF DEL shown") << QByteArray("\f\x7f~") << 2 << Rows{"<0C><7F>~"} << 1 << 10;
}

// The same bytes must give the same screen however they are cut up. Input must not be empty, as
// back() is called on it.
void TestScreen::render() {
  QFETCH(QByteArray, input);
  QFETCH(int, mode);
  QFETCH(Rows, rows);
  QFETCH(int, curRow);
  QFETCH(int, curCol);
  const auto m = static_cast<TDisplayMode>(mode);

  // One block.
  {
    TerminalScreen s;
    quint8 last = 0;
    AdTTYEmulator::process(input, m, last, s);
    compareScreen(s, rows, curRow, curCol);
    QCOMPARE(last, static_cast<quint8>(input.back()));
  }
  // Byte by byte.
  {
    TerminalScreen s;
    quint8 last = 0;
    for (char c : input)
      AdTTYEmulator::processChar(static_cast<quint8>(c), m, last, s);
    compareScreen(s, rows, curRow, curCol);
  }
  // Split at every boundary, as reads from the port would be.
  for (int cut = 1; cut < input.size(); ++cut) {
    TerminalScreen s;
    quint8 last = 0;
    // Both calls share last, so a CR that ends the first part still pairs with an LF that begins
    // the second.
    AdTTYEmulator::process(QByteArrayView(input).first(cut), m, last, s);
    AdTTYEmulator::process(QByteArrayView(input).sliced(cut), m, last, s);
    compareScreen(s, rows, curRow, curCol);
  }
}

void TestScreen::lastRxSurvivesModeChange() {
  TerminalScreen s;
  quint8 last = 0;
  AdTTYEmulator::process("\r", dmHex, last, s);
  // Mode change: clear all, cursor home, last byte kept.
  s.clearAll();
  // The CR from hex mode is still in last, so this LF completes a pair and moves nothing. X then
  // lands in row 1.
  AdTTYEmulator::process("\nX", dmText, last, s);
  compareScreen(s, Rows{"X"}, 1, 2);

  // Without the CR before it, the same LF breaks the line.
  TerminalScreen fresh;
  quint8 none = 0;
  AdTTYEmulator::process("\nX", dmText, none, fresh);
  compareScreen(fresh, Rows{"", "X"}, 2, 2);
}

void TestScreen::lineFeedKeepsColumn() {
  TerminalScreen s;
  s.setCursor(3, 10);
  // put moves down and leaves the column alone. The return to column 1 that the text table expects
  // after a lone LF is therefore not put's doing.
  s.put('\n');
  QCOMPARE(s.cursorRow(), 4);
  QCOMPARE(s.cursorColumn(), 10);
}

void TestScreen::scrollLosesTopRow() {
  TerminalScreen s;
  s.writeRun("top", 3);
  s.setCursor(24, 1);
  s.writeRun("bottom", 6);
  s.lineFeed();
  QCOMPARE(trimmedRow(s, 1), QByteArray());
  QCOMPARE(trimmedRow(s, 23), QByteArray("bottom"));
  QCOMPARE(trimmedRow(s, 24), QByteArray());
  QCOMPARE(s.cursorRow(), 24);
  QCOMPARE(s.cursorColumn(), 7);
  // More line feeds than the screen has rows, so whatever was on it must be gone and the rows
  // scrolled in must be blank.
  for (int i = 0; i < 30; ++i)
    s.lineFeed();
  for (int r = 1; r <= TerminalScreen::kRows; ++r)
    QCOMPARE(trimmedRow(s, r), QByteArray());
}

void TestScreen::tabStops_data() {
  QTest::addColumn<int>("fromColumn");
  QTest::addColumn<int>("toColumn");
  QTest::newRow("1") << 1 << 9;
  QTest::newRow("2") << 2 << 9;
  QTest::newRow("8") << 8 << 9;
  QTest::newRow("9") << 9 << 17;
  QTest::newRow("72") << 72 << 73;
  // The tab stops are 9, 17 and so on up to 73. Past the last one a tab goes to column 160,
  // without the wrap that filling that cell would bring.
  QTest::newRow("73 no stop left") << 73 << 160;
  QTest::newRow("100") << 100 << 160;
  QTest::newRow("160") << 160 << 160;
}

void TestScreen::tabStops() {
  QFETCH(int, fromColumn);
  QFETCH(int, toColumn);
  TerminalScreen s;
  s.setCursor(5, fromColumn);
  s.put('\t');
  QCOMPARE(s.cursorRow(), 5);
  QCOMPARE(s.cursorColumn(), toColumn);
  QVERIFY(!s.wrapPending());
}

void TestScreen::clearScreenKeepsCursor() {
  TerminalScreen s;
  s.writeRun("hello", 5);
  // The cursor is moved away from both the home position and the end of the text, so a clear that
  // touched it would show.
  s.setCursor(7, 12);
  s.clearScreen();
  QCOMPARE(trimmedRow(s, 1), QByteArray());
  QCOMPARE(s.cursorRow(), 7);
  QCOMPARE(s.cursorColumn(), 12);
}

void TestScreen::clearAllHomes() {
  TerminalScreen s;
  for (int i = 0; i < 30; ++i)
    s.writeRun("line\r\n", 6); // stored raw: CR/LF as cells, wraps and scrolls
  s.clearAll();
  compareScreen(s, Rows{}, 1, 1);
  QVERIFY(!s.wrapPending());
}

void TestScreen::cursorLeftStopsAtColumnOne() {
  TerminalScreen s;
  s.writeRun("AB", 2);
  s.cursorLeft();
  s.cursorLeft();
  s.cursorLeft();
  QCOMPARE(s.cursorColumn(), 1);
  QCOMPARE(trimmedRow(s, 1), QByteArray("AB"));
}

void TestScreen::bellCallsHandler() {
  TerminalScreen s;
  s.put(0x07); // no handler: nothing happens
  int rings = 0;
  s.setBellHandler([&rings] { ++rings; });
  quint8 last = 0;
  AdTTYEmulator::process("A\aB\a", dmText, last, s);
  QCOMPARE(rings, 2);
  compareScreen(s, Rows{"AB"}, 1, 3);
  // In hex mode BEL is shown as a code and does not ring, so the count stays at 2.
  AdTTYEmulator::process("\a", dmHex, last, s);
  QCOMPARE(rings, 2);
}

void TestScreen::dirtyRows() {
  TerminalScreen s;
  s.takeDirtyRows();
  QCOMPARE(s.dirtyRows(), 0u);
  s.setCursor(3, 1);
  s.writeChar('x');
  // Bit 0 stands for row 1, so row 3 gives 1u << 2. The bit of row 1 stays clear, so moving the
  // cursor away from a row does not mark it. Taking the mask also empties it for the next check.
  QCOMPARE(s.takeDirtyRows(), 1u << 2);
  s.setCursor(24, 1);
  s.lineFeed();
  QCOMPARE(s.takeDirtyRows(), TerminalScreen::kAllRows);
}

void TestScreen::selectionText_data() {
  QTest::addColumn<int>("r1");
  QTest::addColumn<int>("c1");
  QTest::addColumn<int>("r2");
  QTest::addColumn<int>("c2");
  QTest::addColumn<QByteArray>("expected");

  const QByteArray row2 = "World" + QByteArray(155, ' ');
  // Both end cells belong to the selection. From column 3 the first row gives 158 cells, the
  // middle row its full 160, and every row, the last one too, ends in CR LF.
  const QByteArray multi = "llo" + QByteArray(155, ' ') + "\r\n" + row2 + "\r\nXY\r\n";
  QTest::newRow("three rows") << 1 << 3 << 3 << 2 << multi;
  QTest::newRow("three rows dragged backwards") << 3 << 2 << 1 << 3 << multi;
  QTest::newRow("one row") << 2 << 2 << 2 << 4 << QByteArray("orl\r\n");
  QTest::newRow("one cell") << 3 << 3 << 3 << 3 << QByteArray("Z\r\n");
  QTest::newRow("blanks included") << 1 << 4 << 1 << 7 << QByteArray("lo  \r\n");
}

void TestScreen::selectionText() {
  QFETCH(int, r1);
  QFETCH(int, c1);
  QFETCH(int, r2);
  QFETCH(int, c2);
  QFETCH(QByteArray, expected);
  TerminalScreen s;
  quint8 last = 0;
  AdTTYEmulator::process("Hello\r\nWorld\r\nXYZ", dmText, last, s);
  QVERIFY(s.selectionText().isEmpty());
  s.setSelection(r1, c1, r2, c2);
  QCOMPARE(s.selectionText(), expected);
  s.clearSelection();
  QVERIFY(s.selectionText().isEmpty());
}

void TestScreen::backspaceEcho_data() {
  QTest::addColumn<QByteArray>("before");
  QTest::addColumn<int>("mode");
  QTest::addColumn<Rows>("rows");
  QTest::addColumn<int>("curCol");
  // The echo steps left, writes a blank and so moves right again: from column 4 to 3, blank, and
  // back to 4.
  QTest::newRow("text blanks previous") << QByteArray("ABC") << 0 << Rows{"AB"} << 4;
  // At column 1 there is no step left, so the blank replaces the A and the cursor ends on column
  // 2.
  QTest::newRow("text at column 1") << QByteArray("A\r") << 0 << Rows{""} << 2;
  QTest::newRow("text after full row")
      << QByteArray(160, 'a') << 0 << Rows{QByteArray(159, 'a')} << 160;
  QTest::newRow("hex shows nothing") << QByteArray("A") << 1 << Rows{"<41>"} << 5;
  QTest::newRow("mixed shows nothing") << QByteArray("ABC") << 2 << Rows{"ABC"} << 4;
}

void TestScreen::backspaceEcho() {
  QFETCH(QByteArray, before);
  QFETCH(int, mode);
  QFETCH(Rows, rows);
  QFETCH(int, curCol);
  TerminalScreen s;
  // The CR case: rendered in text mode it would break the line, so place the cursor directly.
  if (before.endsWith('\r')) {
    s.writeRun(before.constData(), before.size() - 1);
    s.carriageReturn();
  } else {
    quint8 last = 0;
    AdTTYEmulator::process(before, static_cast<TDisplayMode>(mode), last, s);
  }
  AdTTYEmulator::backspaceEcho(static_cast<TDisplayMode>(mode), s);
  compareScreen(s, rows, 1, curCol);
}

void TestScreen::blockPathMatchesPerByte_data() {
  QTest::addColumn<int>("mode");
  QTest::addColumn<bool>("controlHeavy");
  for (int m = 0; m < 3; ++m) {
    const char *names[] = {"text", "hex", "mixed"};
    QTest::newRow(qPrintable(QString("%1 random").arg(names[m]))) << m << false;
    QTest::newRow(qPrintable(QString("%1 control heavy").arg(names[m]))) << m << true;
  }
}

void TestScreen::blockPathMatchesPerByte() {
  QFETCH(int, mode);
  QFETCH(bool, controlHeavy);
  const auto m = static_cast<TDisplayMode>(mode);
  // The fixed seed gives the same bytes and block sizes on every run, so a failure can be
  // repeated.
  QRandomGenerator rng(1234 + mode);
  static const quint8 specials[] = {0x07, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x7F, 0x1B, 0x00, 0xFF};
  QByteArray data(64 * 1024, Qt::Uninitialized);
  for (auto &c : data) {
    if (controlHeavy && rng.bounded(3) == 0)
      c = static_cast<char>(specials[rng.bounded(int(sizeof specials))]);
    else if (controlHeavy)
      c = static_cast<char>('0' + rng.bounded(40));
    else
      c = static_cast<char>(rng.bounded(256));
  }

  TerminalScreen ref;
  quint8 refLast = 0;
  TerminalScreen fast;
  quint8 fastLast = 0;
  qsizetype pos = 0;
  while (pos < data.size()) {
    // Blocks hold 1 to 700 bytes, so one may be a single byte or cover several rows. The 1 added
    // keeps the loop moving, and the second bound stops at the end of the data.
    const qsizetype n = std::min<qsizetype>(1 + rng.bounded(700), data.size() - pos);
    for (qsizetype i = pos; i < pos + n; ++i)
      AdTTYEmulator::processChar(static_cast<quint8>(data[i]), m, refLast, ref);
    AdTTYEmulator::process(QByteArrayView(data).sliced(pos, n), m, fastLast, fast);
    pos += n;
    QVERIFY2(sameScreen(ref, fast), qPrintable(QString("differs after %1 bytes").arg(pos)));
    QCOMPARE(fastLast, refLast);
  }
}

QTEST_GUILESS_MAIN(TestScreen)
#include "tst_screen.moc"
