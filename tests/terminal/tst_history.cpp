#include "terminal/screen.h"
#include "terminal/textsearch.h"
#include "terminal/ttyemulator.h"

#include <QTest>

using namespace qrl;

namespace {

QByteArray trimmed(const char *cells) {
  QByteArray t(cells, TerminalScreen::kColumns);
  while (!t.isEmpty() && t.endsWith(' '))
    t.chop(1);
  return t;
}

// Every line kept, history and screen, trailing blanks cut, blank lines at the end dropped.
QList<QByteArray> allLines(const TerminalScreen &s) {
  QList<QByteArray> lines;
  for (qint64 line = s.firstLine(); line < s.endLine(); ++line)
    lines << trimmed(s.lineData(line));
  while (!lines.isEmpty() && lines.last().isEmpty())
    lines.removeLast();
  return lines;
}

void feed(TerminalScreen &s, const QByteArray &bytes, TDisplayMode mode = dmText) {
  quint8 last = 0;
  AdTTYEmulator::process(bytes, mode, last, s);
}

QByteArray numberedLines(int count) {
  QByteArray text;
  for (int i = 1; i <= count; ++i)
    text += "L" + QByteArray::number(i).rightJustified(4, '0') + "\r\n";
  return text;
}

} // namespace

// Rows scrolled off the top: kept as drawn, bounded, numbered so that a
// selection and a search reach across history and screen.
class TestHistory : public QObject {
  Q_OBJECT
private slots:
  void keepsRowsAsDrawnInEveryMode_data();
  void keepsRowsAsDrawnInEveryMode();
  void scrollOfMoreRowsThanItHolds();
  void capacityChangeKeepsNewest();
  void memoryIsBounded();
  void clearAllEmptiesIt();
  void findAcrossHistoryAndScreenEdge_data();
  void findAcrossHistoryAndScreenEdge();
  void findNextPreviousAndWrap();
  void highlightsSeeMatchesReachingIntoView();
  void selectionAcrossHistoryAndScreen();
};

void TestHistory::keepsRowsAsDrawnInEveryMode_data() {
  QTest::addColumn<int>("mode");
  QTest::addColumn<QByteArray>("firstRow");
  QTest::addColumn<QByteArray>("secondRow");
  QTest::addColumn<QByteArray>("lastRow");
  QTest::addColumn<int>("rows");
  QTest::newRow("text") << int(dmText) << QByteArray("L0001") << QByteArray("L0002")
                        << QByteArray("L0100") << 100;
  // The LF of each line end opens the next row.
  QTest::newRow("hex") << int(dmHex) << QByteArray("<4C><30><30><30><31><0D>")
                       << QByteArray("<0A><4C><30><30><30><32><0D>") << QByteArray("<0A>") << 101;
  QTest::newRow("mixed") << int(dmMixed) << QByteArray("L0001<0D>") << QByteArray("<0A>L0002<0D>")
                         << QByteArray("<0A>") << 101;
}

void TestHistory::keepsRowsAsDrawnInEveryMode() {
  QFETCH(int, mode);
  QFETCH(QByteArray, firstRow);
  QFETCH(QByteArray, secondRow);
  QFETCH(QByteArray, lastRow);
  QFETCH(int, rows);
  TerminalScreen s;
  feed(s, numberedLines(100), TDisplayMode(mode));
  QCOMPARE(s.history().count(), int(s.screenTopLine()));
  const QList<QByteArray> lines = allLines(s);
  QCOMPARE(lines.first(), firstRow);
  QCOMPARE(lines.at(1), secondRow);
  QCOMPARE(lines.last(), lastRow);
  // Nothing lost or doubled between history and screen: one row per line.
  QCOMPARE(lines.size(), rows);
}

void TestHistory::scrollOfMoreRowsThanItHolds() {
  TerminalScreen s;
  s.history().setCapacity(50);
  feed(s, numberedLines(1000));
  QCOMPARE(s.history().count(), 50);
  // 1000 lines and the empty row under them: 977 rows scrolled off, the oldest 927 dropped.
  QCOMPARE(s.screenTopLine(), 977);
  QCOMPARE(s.firstLine(), 927);
  QCOMPARE(trimmed(s.lineData(s.firstLine())), QByteArray("L0928"));
  QCOMPARE(trimmed(s.lineData(s.screenTopLine() - 1)), QByteArray("L0977"));
  QCOMPARE(trimmed(s.lineData(s.screenTopLine())), QByteArray("L0978"));
  QVERIFY(!s.lineData(s.firstLine() - 1));
  QVERIFY(!s.lineData(s.endLine()));
}

void TestHistory::capacityChangeKeepsNewest() {
  TerminalScreen s;
  s.history().setCapacity(30);
  feed(s, numberedLines(100)); // the ring has gone round
  s.history().setCapacity(10);
  QCOMPARE(s.history().count(), 10);
  QCOMPARE(trimmed(s.lineData(s.screenTopLine() - 1)), QByteArray("L0077"));
  QCOMPARE(trimmed(s.lineData(s.firstLine())), QByteArray("L0068"));
  s.history().setCapacity(0);
  feed(s, numberedLines(30));
  QCOMPARE(s.history().count(), 0);
  QCOMPARE(s.firstLine(), s.screenTopLine());
}

void TestHistory::memoryIsBounded() {
  TerminalScreen s;
  QCOMPARE(s.history().capacity(), ScreenHistory::kDefaultRows);
  QVERIFY(s.history().bytesInUse() == 0); // a quiet session pays nothing
  feed(s, numberedLines(30000));
  QCOMPARE(s.history().count(), ScreenHistory::kDefaultRows);
  QCOMPARE(s.history().bytesInUse(),
           size_t(ScreenHistory::kDefaultRows) * ScreenHistory::kRowBytes);
}

void TestHistory::clearAllEmptiesIt() {
  TerminalScreen s;
  feed(s, numberedLines(60));
  s.setLineSelection(s.firstLine(), 1, s.firstLine() + 2, 5);
  s.clearAll();
  QCOMPARE(s.history().count(), 0);
  QVERIFY(!s.hasSelection());
  QVERIFY(allLines(s).isEmpty());
}

void TestHistory::findAcrossHistoryAndScreenEdge_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("caseSensitive");
  QTest::addColumn<bool>("found");
  QTest::newRow("over the wrap") << "HIJKL" << true << true;
  QTest::newRow("over the wrap, any case") << "hijkl" << false << true;
  QTest::newRow("case differs") << "hijkl" << true << false;
  QTest::newRow("glyph of the upper half") << QString::fromUtf8("\u00e9t\u00e9") << true << true;
  QTest::newRow("upper-half glyph, any case")
      << QString::fromUtf8("\u00c9T\u00c9") << false << true;
}

void TestHistory::findAcrossHistoryAndScreenEdge() {
  QFETCH(QString, text);
  QFETCH(bool, caseSensitive);
  QFETCH(bool, found);
  TerminalScreen s;
  feed(s, numberedLines(40));
  // A line of 164 cells: its last four wrap onto the next row.
  feed(s, QByteArray(150, 'x') + "ABCDEFGHIJKLMN\r\n");
  // Scroll until the wrapped rest is screen row 1 and its start the last history row.
  while (trimmed(s.rowData(1)) != "KLMN")
    feed(s, "\x82t\x82\r\n"); // code page 437: "été"
  QVERIFY(s.lineWrapped(s.screenTopLine() - 1));

  const TextSearch search(text, caseSensitive);
  const TextMatch back = search.find(s, s.endLine(), 1, false, false);
  QCOMPARE(back.found(), found);
  if (found && text.size() == 5) {
    QCOMPARE(back.line, s.screenTopLine() - 1);
    QCOMPARE(back.column, 158);
    QCOMPARE(back.length, 5);
    // From the top too, and as a highlight of the screen row alone.
    QCOMPARE(search.find(s, s.firstLine(), 0, true, false), back);
    QList<TextMatch> inView;
    search.forEachMatch(s, s.screenTopLine(), s.screenTopLine(),
                        [&](const TextMatch &m) { inView << m; });
    QCOMPARE(inView, QList<TextMatch>{back});
  }
}

void TestHistory::findNextPreviousAndWrap() {
  TerminalScreen s;
  feed(s, "alpha one\r\nbeta\r\nalpha two\r\n" + numberedLines(40) + "alpha three\r\n");
  const TextSearch search("alpha", true);
  const TextMatch newest = search.find(s, s.endLine(), 1, false, false);
  QCOMPARE(trimmed(s.lineData(newest.line)), QByteArray("alpha three"));
  const TextMatch middle = search.find(s, newest.line, newest.column, false, false);
  QCOMPARE(trimmed(s.lineData(middle.line)), QByteArray("alpha two"));
  const TextMatch oldest = search.find(s, middle.line, middle.column, false, false);
  QCOMPARE(oldest.line, s.firstLine());
  QVERIFY(!search.find(s, oldest.line, oldest.column, false, false).found());
  QCOMPARE(search.find(s, oldest.line, oldest.column, false, true), newest);
  QCOMPARE(search.find(s, newest.line, newest.column, true, true), oldest);
  QCOMPARE(search.find(s, oldest.line, oldest.column, true, false), middle);
  QVERIFY(!TextSearch("absent", true).find(s, s.endLine(), 1, false, true).found());
  QVERIFY(!TextSearch().find(s, s.endLine(), 1, false, true).found());
}

void TestHistory::highlightsSeeMatchesReachingIntoView() {
  TerminalScreen s;
  feed(s, QByteArray(158, '-') + "needle\r\n");
  const TextSearch search("needle", true);
  QList<TextMatch> second, first;
  // The match starts on line 0 and ends on line 1: both views show it.
  search.forEachMatch(s, 1, 1, [&](const TextMatch &m) { second << m; });
  search.forEachMatch(s, 0, 0, [&](const TextMatch &m) { first << m; });
  QCOMPARE(second.size(), 1);
  QCOMPARE(first, second);
  QList<TextMatch> below;
  search.forEachMatch(s, 2, 10, [&](const TextMatch &m) { below << m; });
  QVERIFY(below.isEmpty());
}

void TestHistory::selectionAcrossHistoryAndScreen() {
  TerminalScreen s;
  feed(s, numberedLines(30));
  const qint64 top = s.screenTopLine();
  s.setLineSelection(top + 1, 3, top - 2, 2); // dragged upwards, from the screen into history
  const QByteArray blanks(155, ' ');
  QCOMPARE(s.selectionText(),
           "0006" + blanks + "\r\nL0007" + blanks + "\r\nL0008" + blanks + "\r\nL00\r\n");
  QVERIFY(s.isLineSelected(top - 1, 100));
  // New lines push the selected text up; the selection goes with it.
  feed(s, numberedLines(5));
  QCOMPARE(s.selectionText().left(4), QByteArray("0006"));
  QCOMPARE(s.selectionStartRow(), -6);
}

QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
