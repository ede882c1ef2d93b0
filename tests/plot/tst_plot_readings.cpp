#include "plot/readingparser.h"
#include "plot/seriesstore.h"

#include "streamcuts.h"

#include <QBuffer>
#include <QDateTime>
#include <QTest>

#include <cstdlib>
#include <ctime>

using namespace qrl;

// "T=21.5 RH=48" is how a test writes the readings it expects.
static QByteArray describe(const std::vector<Reading> &readings) {
  QByteArray out;
  for (const Reading &r : readings) {
    if (!out.isEmpty())
      out += ' ';
    FieldDigits digits;
    out += seriesName(r, digits).toByteArray() + '=' + QByteArray::number(r.value, 'g', 17);
    if (!r.unit.isEmpty())
      out += '[' + r.unit.toByteArray() + ']';
  }
  return out;
}

class TestPlotReadings : public QObject {
  Q_OBJECT
private slots:
  void initTestCase();
  void lineReadings_data();
  void lineReadings();
  void longLineReadAsItStands();
  void linesSplitAsTheLogSplitsThem();
  void pauseEndsAnOpenLine();
  void seriesKeepTheirUnit();
  void pointsAndSeriesBounded();
  void csvExportExact();
  void decimationKeepsEveryExtreme();
  void decimationAsAScanOfEveryPoint_data();
  void decimationAsAScanOfEveryPoint();
  void summaryCostGoesWithColumns();
  void clockStepBackKeepsTimesInOrder_data();
  void clockStepBackKeepsTimesInOrder();
};

void TestPlotReadings::initTestCase() {
  // The CSV's times are local: make local time one every machine agrees on.
  qputenv("TZ", "UTC");
  // Makes the C library take up the new TZ. It runs before any test converts a time.
  tzset();
}

void TestPlotReadings::lineReadings_data() {
  QTest::addColumn<QByteArray>("line");
  QTest::addColumn<QByteArray>("expected");
  // Pairs.
  QTest::newRow("logger line") << QByteArray("2026-12-14 10:38:15 T=21.5 RH=48.2 V=12.61")
                               << QByteArray("T=21.5 RH=48.200000000000003 V=12.609999999999999");
  QTest::newRow("colon pairs") << QByteArray("Temp: 21.5, Batt: 12")
                               << QByteArray("Temp=21.5 Batt=12");
  QTest::newRow("blanks around") << QByteArray("a = 1\tb:\t2") << QByteArray("a=1 b=2");
  QTest::newRow("units after") << QByteArray("V=12.5V I=3mA") << QByteArray("V=12.5[V] I=3[mA]");
  QTest::newRow("units before separators") << QByteArray("RH=48%,T=21.5\xf8"
                                                         "C;p=5m/s\tq=1")
                                           << QByteArray("RH=48[%] T=21.5[\xf8"
                                                         "C] p=5[m/s] q=1");
  QTest::newRow("no unit") << QByteArray("a=1b=2 c=3x:4 d=5 e") << QByteArray("a=1 c=3 d=5");
  QTest::newRow("unit too long") << QByteArray("a=1abcdefghijklmnopq b=2") << QByteArray("a=1 b=2");
  QTest::newRow("unit of 16") << QByteArray("a=1abcdefghijklmnop")
                              << QByteArray("a=1[abcdefghijklmnop]");
  QTest::newRow("names") << QByteArray("_x1=1 ch.2=2 Rh_3=3") << QByteArray("_x1=1 ch.2=2 Rh_3=3");
  QTest::newRow("signs") << QByteArray("a=-1.5 b=+2 c=-.5 d=5.")
                         << QByteArray("a=-1.5 b=2 c=-0.5 d=5");
  QTest::newRow("exponents") << QByteArray("a=1e3 b=-2.5E-2 c=4e+1 d=7e")
                             << QByteArray("a=1000 b=-0.025000000000000001 c=40 d=7[e]");
  QTest::newRow("pairs win over fields") << QByteArray("5 6 x=7") << QByteArray("x=7");
  // Dates and times are no readings.
  QTest::newRow("time value") << QByteArray("time: 10:38:15 T=1") << QByteArray("T=1");
  QTest::newRow("date value") << QByteArray("date=2026-12-14") << QByteArray("");
  QTest::newRow("version value") << QByteArray("ver=1.9.2") << QByteArray("");
  QTest::newRow("date and time alone") << QByteArray("2026-12-14 10:38:15") << QByteArray("");
  QTest::newRow("iso stamp alone") << QByteArray("2026-12-14T10:38:15.250Z") << QByteArray("");
  // Plain numbers.
  QTest::newRow("semicolons") << QByteArray("21.5;48.2;12.61")
                              << QByteArray("1=21.5 2=48.200000000000003 3=12.609999999999999");
  QTest::newRow("commas and blanks") << QByteArray(" 1, 2 ,3 ") << QByteArray("1=1 2=2 3=3");
  QTest::newRow("blanks") << QByteArray("1   -2  3e2") << QByteArray("1=1 2=-2 3=300");
  QTest::newRow("tabs") << QByteArray("1\t2\t3") << QByteArray("1=1 2=2 3=3");
  QTest::newRow("empty field counts") << QByteArray("1,,3") << QByteArray("1=1 3=3");
  QTest::newRow("stamped numbers")
      << QByteArray("14/12/2026 10:38:15.5 7 8") << QByteArray("1=7 2=8");
  QTest::newRow("numbers with units")
      << QByteArray("12.6V 48%,7") << QByteArray("1=12.6[V] 2=48[%] 3=7");
  // Garbage.
  QTest::newRow("empty") << QByteArray("") << QByteArray("");
  QTest::newRow("blanks only") << QByteArray("  \t ") << QByteArray("");
  QTest::newRow("text") << QByteArray("Logger Version 1.9 Build 1024") << QByteArray("");
  QTest::newRow("prompt") << QByteArray("[0]> ") << QByteArray("");
  QTest::newRow("no name") << QByteArray("=5 :6 9a=1") << QByteArray("");
  QTest::newRow("no value") << QByteArray("a= b=x c=. d=-") << QByteArray("");
  QTest::newRow("url") << QByteArray("http://host:80/") << QByteArray("");
  QTest::newRow("binary") << QByteArray("\x01\xff=\x80 3", 7) << QByteArray("");
  QTest::newRow("word among numbers") << QByteArray("1 2 x 3") << QByteArray("");
  QTest::newRow("dotted number") << QByteArray("1.2.3") << QByteArray("");
  // A long line is judged whole, and its fields keep their numbers.
  QTest::newRow("field 257") << "1" + QByteArray(256, ',') + "2" << QByteArray("1=1 257=2");
  QTest::newRow("word after 256 numbers") << QByteArray("1 ").repeated(256) + "x" << QByteArray("");
}

void TestPlotReadings::lineReadings() {
  QFETCH(QByteArray, line);
  QFETCH(QByteArray, expected);
  // parseReadings() has to drop what the vector held, since callers use one vector again for many
  // lines.
  std::vector<Reading> readings{{"stale", 1}};
  parseReadings(line, readings);
  QCOMPARE(describe(readings), expected);
}

void TestPlotReadings::longLineReadAsItStands() {
  // 10,000 fields: each is read, numbered as it stands.
  QByteArray numbers;
  // The last ';' leaves an empty field at the end, which must not count as number 10001.
  for (int i = 1; i <= 10000; ++i)
    numbers += QByteArray::number(i) + ';';
  std::vector<Reading> readings;
  parseReadings(numbers, readings);
  QCOMPARE(readings.size(), size_t(10000));
  QCOMPARE(describe({readings.back()}), QByteArray("10000=10000"));
  SeriesStore fields; // their series keep the numbers, and still no more of them than allowed
  fields.received(numbers + "\n", 0);
  QCOMPARE(int(fields.series().size()), SeriesStore::kMaxSeries);
  // Fields are numbered from 1 and the first ones keep their place, so the last series kept is
  // named after the limit itself.
  QCOMPARE(fields.series().back().name, QByteArray::number(SeriesStore::kMaxSeries));
  // A long line of pairs gives each pair.
  QByteArray pairs;
  // Only 40 names are used. The parser still gives 2000 readings, as it does not merge pairs of
  // the same name.
  for (int i = 0; i < 2000; ++i)
    pairs += "v" + QByteArray::number(i % 40) + "=" + QByteArray::number(i) + " ";
  parseReadings(pairs, readings);
  QCOMPARE(readings.size(), size_t(2000));
  QCOMPARE(readings[1999].value, 1999.0);
  // The store cuts a never-ending line at its bound; the rest is a new line.
  SeriesStore store;
  // The blanks and "1 " fill the limit exactly. "2 3" is then a line of its own, so its 2 becomes
  // field 1 and its 3 field 2.
  store.received(QByteArray(LineSplitter::kMaxLineBytes - 2, ' ') + "1 2 3\r\n", 0);
  QCOMPARE(store.series().size(), size_t(2));
  QCOMPARE(store.series()[0].points.front().value, 1.0); // "1 " ends the first line
  QCOMPARE(store.series()[0].points.size(), size_t(2));  // "2 3" is the second
  QCOMPARE(store.series()[1].points.back().value, 3.0);
}

void TestPlotReadings::linesSplitAsTheLogSplitsThem() {
  // Mixes CR LF, LF CR, a lone CR and a lone LF, with a line of text and an empty line that must
  // add no points.
  const QByteArray stream("T=1\r\nT=2\n\rT=3\rjunk\r\n\r\nT=4 RH=5\n");
  // The result must be the same wherever the stream is cut into pieces.
  for (const QList<QByteArray> &pieces : cuts(stream)) {
    SeriesStore store;
    qint64 now = 1000;
    // The clock moves before each piece, so the first one arrives at 1010.
    for (const QByteArray &piece : pieces)
      store.received(piece, now += 10);
    QCOMPARE(store.series().size(), size_t(2));
    const auto &t = store.series()[0].points;
    QCOMPARE(t.size(), size_t(4));
    QCOMPARE(t[3].value, 4.0);
    QCOMPARE(store.series()[1].name, QByteArray("RH"));
    // Each point has the time its line's first byte came.
    QCOMPARE(t[0].timeMs, 1010);
    QVERIFY(t[0].timeMs <= t[1].timeMs && t[1].timeMs <= t[2].timeMs);
  }
}

void TestPlotReadings::pauseEndsAnOpenLine() {
  SeriesStore store;
  store.received("T=1", 0);
  QVERIFY(store.isEmpty());
  // The pause runs from the line's first byte at 0. This byte comes 1 ms too early to end the line
  // and does not start the count again.
  store.received("5", SeriesStore::kLinePause.count() - 1);
  QVERIFY(store.isEmpty());
  // After the pause "T=15" is read as it stands; "7" starts a line of its own.
  store.received("7\r", SeriesStore::kLinePause.count());
  // T is one series. The lone 7 has no name, so it goes into the series of field 1.
  QCOMPARE(store.series().size(), size_t(2));
  QCOMPARE(store.series()[0].points.front().value, 15.0);
  QCOMPARE(store.series()[1].points.front().timeMs, SeriesStore::kLinePause.count());
  store.received("T=2", 5000);
  // Ends the line at once, without a line end or a pause.
  store.endOpenLine();
  QCOMPARE(store.series()[0].points.back().value, 2.0);
  // A clock stepped back an hour: the pause counts only the time that went forward.
  store.received("T=3", 6000);
  // The first call after the step adds nothing. Counting starts again from this earlier time, so
  // the line ends one full pause later and not after an hour.
  store.timePassed(6000 - 3'600'000);
  store.timePassed(6000 - 3'600'000 + SeriesStore::kLinePause.count() - 1);
  QCOMPARE(store.series()[0].points.back().value, 2.0);
  store.timePassed(6000 - 3'600'000 + SeriesStore::kLinePause.count());
  QCOMPARE(store.series()[0].points.back().value, 3.0);
  QCOMPARE(store.lastTimeMs(), 6000); // and its time holds at the latest seen
}

void TestPlotReadings::seriesKeepTheirUnit() {
  SeriesStore store;
  store.received("T=21.5 V=12.6\r\n12.6V 48%\r\nT=21.7C V=12.7V\r\nV=12mV 1=3 2=4\r\n", 0);
  QCOMPARE(store.series().size(), size_t(4));
  QCOMPARE(store.series()[0].unit, "C"); // the first line had none
  QCOMPARE(store.series()[1].unit, "V");
  QCOMPARE(store.series()[2].unit, "V");
  QCOMPARE(store.series()[3].unit, "%");
  QCOMPARE(store.series()[1].points.size(), size_t(3));
}

void TestPlotReadings::pointsAndSeriesBounded() {
  SeriesStore store;
  QByteArray line;
  // 8 names more than allowed. The surplus ones are dropped and those already there stay.
  for (int s = 0; s < SeriesStore::kMaxSeries + 8; ++s)
    line += "s" + QByteArray::number(s) + "=1 ";
  store.received(line + "\n", 0);
  QCOMPARE(int(store.series().size()), SeriesStore::kMaxSeries);
  QCOMPARE(store.series().back().name, "s" + QByteArray::number(SeriesStore::kMaxSeries - 1));
  const qint64 extra = 5;
  // With the first point at time 0 this makes kMaxPoints + 5 points in s0. The 5 oldest go, so the
  // front is the one with value 5.
  for (qint64 i = 1; i < SeriesStore::kMaxPoints + extra; ++i)
    store.received("s0=" + QByteArray::number(i) + "\n", i);
  const auto &points = store.series()[0].points;
  QCOMPARE(qsizetype(points.size()), SeriesStore::kMaxPoints);
  // The oldest went first.
  QCOMPARE(points.front().value, double(extra));
  QCOMPARE(points.back().value, double(SeriesStore::kMaxPoints + extra - 1));
  QCOMPARE(store.firstTimeMs(), 0); // the other series still hold their first point
}

void TestPlotReadings::csvExportExact() {
  SeriesStore store;
  const qint64 t0 =
      QDateTime(QDate(2026, 12, 14), QTime(10, 38, 15, 7), Qt::UTC).toMSecsSinceEpoch();
  store.received("T=21.5 RH=48.2\r\n", t0);
  // Text without readings makes no row in the file.
  store.received("hello\r\n", t0 + 100);
  store.received("RH=49 V=12.61\r\n", t0 + 1500);
  // Same time as the line before, yet it gets its own row: one row stands for one line received.
  store.received("T=-1e-05\r\n", t0 + 1500);
  store.received("T=22", t0 + 60000);
  // The last line has no line end and would otherwise be missing from the file.
  store.endOpenLine();
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  QVERIFY(store.writeCsv(buffer));
  // Columns follow the order in which the names first came, and a series without a value in a row
  // leaves its cell empty. Numbers appear in short form, 48.2 and not 17 digits.
  QCOMPARE(buffer.data(), QByteArray("time,T,RH,V\n"
                                     "2026-12-14T10:38:15.007,21.5,48.2,\n"
                                     "2026-12-14T10:38:16.507,,49,12.61\n"
                                     "2026-12-14T10:38:16.507,-1e-05,,\n"
                                     "2026-12-14T10:39:15.007,22,,\n"));
  // A device that will not take it says so.
  QBuffer closed;
  // This buffer was never opened, so writing to it fails and the result must say so.
  QVERIFY(!store.writeCsv(closed));
}

void TestPlotReadings::decimationKeepsEveryExtreme() {
  SeriesStore store;
  // 10,000 points over 10 s: a saw with one spike down and one up.
  for (int i = 0; i < 10000; ++i) {
    const double value = i == 4321 ? -50 : i == 8765 ? 70 : i % 10;
    store.received("x=" + QByteArray::number(value) + "\n", i);
  }
  const auto &series = store.series()[0];
  const DecimatedSeries d = decimate(series, 1000, 9000, 100);
  QCOMPARE(d.columns.size(), size_t(100));
  QVERIFY(d.hasBefore && d.hasAfter);
  QCOMPARE(d.before.timeMs, 999);
  QCOMPARE(d.after.timeMs, 9000);
  double low = 0, high = 0;
  for (const auto &column : d.columns) {
    QVERIFY(column.any);
    low = std::min(low, column.low);
    high = std::max(high, column.high);
  }
  QCOMPARE(low, -50.0);
  QCOMPARE(high, 70.0);
  QCOMPARE(d.columns[(4321 - 1000) / 80].low, -50.0);
  QCOMPARE(d.before.value, 9.0);
  QCOMPARE(d.columns[0].first, 0.0);
  // Its last is that of the run of points 1072 to 1087 across its right edge:
  // 15 ms, less than a quarter of its 80 ms, so drawn in it whole.
  QCOMPARE(d.columns[0].last, 7.0);
  QCOMPARE(nearestPoint(series, 4321)->value, -50.0);
  QCOMPARE(nearestPoint(series, 20000)->timeMs, 9999);
}

namespace {

// What decimate() gives, the slow way: every point in its column.
DecimatedSeries scanEveryPoint(const SeriesStore::Series &series, qint64 from, qint64 to,
                               int columns) {
  DecimatedSeries d;
  d.columns.resize(columns);
  for (const SeriesStore::Point &p : series.points) {
    if (p.timeMs < from) {
      d.hasBefore = true;
      d.before = p;
      continue;
    }
    if (p.timeMs >= to) {
      if (!d.hasAfter)
        d.after = p;
      d.hasAfter = true;
      continue;
    }
    const double at = (double(p.timeMs) - double(from)) * columns / (double(to) - double(from));
    auto &c = d.columns[int(std::clamp(std::floor(at), 0.0, double(columns - 1)))];
    if (!c.any)
      c = {true, p.value, p.value, p.value, p.value};
    c.low = std::min(c.low, p.value);
    c.high = std::max(c.high, p.value);
    c.last = p.value;
  }
  return d;
}

QByteArray describeEnds(const DecimatedSeries &d) {
  return "before " + (d.hasBefore ? QByteArray::number(d.before.timeMs) : "-") + " after " +
         (d.hasAfter ? QByteArray::number(d.after.timeMs) : "-");
}

// "" when `drawn` shows what `scanned` holds, each point in its own column or,
// as the summary may draw a short run across a column's edge, the one before;
// else what differs.
QByteArray differences(const DecimatedSeries &drawn, const DecimatedSeries &scanned) {
  if (describeEnds(drawn) != describeEnds(scanned))
    return describeEnds(drawn) + " vs " + describeEnds(scanned);
  const auto &d = drawn.columns, &s = scanned.columns;
  if (d.size() != s.size())
    return "column count";
  double dLow = INFINITY, dHigh = -INFINITY, sLow = INFINITY, sHigh = -INFINITY;
  for (size_t c = 0; c < d.size(); ++c) {
    const QByteArray at = "column " + QByteArray::number(qulonglong(c));
    // What column c draws comes from columns c and c + 1.
    if (d[c].any) {
      const bool next = c + 1 < s.size() && s[c + 1].any;
      if (!s[c].any && !next)
        return at + " drawn but empty";
      const double low = std::min(s[c].any ? s[c].low : INFINITY, next ? s[c + 1].low : INFINITY);
      const double high =
          std::max(s[c].any ? s[c].high : -INFINITY, next ? s[c + 1].high : -INFINITY);
      if (d[c].low < low || d[c].high > high)
        return at + " beyond its points";
      dLow = std::min(dLow, d[c].low);
      dHigh = std::max(dHigh, d[c].high);
    }
    // The points of column c are drawn in c or c - 1.
    if (s[c].any) {
      const bool before = c > 0 && d[c - 1].any;
      const double low = std::min(d[c].any ? d[c].low : INFINITY, before ? d[c - 1].low : INFINITY);
      const double high =
          std::max(d[c].any ? d[c].high : -INFINITY, before ? d[c - 1].high : -INFINITY);
      if (s[c].low < low || s[c].high > high)
        return at + " misses a point";
      sLow = std::min(sLow, s[c].low);
      sHigh = std::max(sHigh, s[c].high);
    }
  }
  if (dLow != sLow || dHigh != sHigh)
    return "extremes";
  return {};
}

} // namespace

void TestPlotReadings::decimationAsAScanOfEveryPoint_data() {
  QTest::addColumn<int>("points");
  QTest::addColumn<int>("shape"); // 0 steady, 1 bursts and gaps, 2 many on one millisecond
  QTest::newRow("steady") << 20'000 << 0;
  QTest::newRow("bursts and gaps") << 20'000 << 1;
  QTest::newRow("held clock") << 20'000 << 2;
  // More than a series holds: the oldest went, and runs of the summary with them.
  QTest::newRow("full, oldest gone") << int(SeriesStore::kMaxPoints) + 12'345 << 1;
}

void TestPlotReadings::decimationAsAScanOfEveryPoint() {
  QFETCH(int, points);
  QFETCH(int, shape);
  SeriesStore store;
  quint32 seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  qint64 t = 1'000'000;
  for (int i = 0; i < points; ++i) {
    t += shape == 0 ? 10 : shape == 1 ? (next() % 100 == 0 ? 50'000 : next() % 3) : (i % 500 == 0);
    store.received("x=" + QByteArray::number(int(next() % 2001) - 1000) + "\n", t);
  }
  const auto &series = store.series()[0];
  const qint64 first = series.points.front().timeMs, last = series.points.back().timeMs;
  const qint64 middle = (first + last) / 2;
  const std::pair<qint64, qint64> ranges[] = {
      {first, last + 1},    {first - 5000, last + 5000}, {middle - 3000, middle + 7},
      {middle, middle + 1}, {first + 1, last},           {last + 1, last + 100}};
  for (const auto &[from, to] : ranges)
    for (int columns : {1, 7, 640, 1999, 50'000}) {
      const QByteArray wrong = differences(decimate(series, from, to, columns),
                                           scanEveryPoint(series, from, to, columns));
      QVERIFY2(wrong.isEmpty(), wrong + QByteArray(" at ") + QByteArray::number(from) + " to " +
                                    QByteArray::number(to) + " in " + QByteArray::number(columns));
    }
}

void TestPlotReadings::summaryCostGoesWithColumns() {
  // A walk that refuses only runs across a column's boundary visits a bounded
  // number of pieces per column, however many points there are.
  constexpr qsizetype kPoints = 1'000'000;
  constexpr qsizetype kColumns = 1000;
  MinMaxPyramid pyramid;
  for (qsizetype i = 0; i < kPoints; ++i)
    pyramid.append(i, double(i % 977));
  for (int i = 0; i < 123; ++i)
    pyramid.dropFront();
  const qsizetype held = kPoints - 123;
  auto column = [&](qint64 timeMs) { return (timeMs - 123) * kColumns / held; };
  qsizetype pieces = 0, covered = 0;
  double high = -1;
  pyramid.walk(
      0, held, held / kColumns / 4,
      [&](const MinMaxPyramid::Run &run) { return column(run.firstMs) == column(run.lastMs); },
      [&](const MinMaxPyramid::Run &run) {
        ++pieces;
        covered += run.lastMs - run.firstMs + 1; // a point's time is its number here
        high = std::max(high, run.high);
      },
      [&](qsizetype) {
        ++pieces;
        ++covered;
      });
  QCOMPARE(covered, held);
  QCOMPARE(high, 976.0);
  // A few runs a column and, at each boundary, the finer runs and points of the run cut.
  const qsizetype bound = kColumns * MinMaxPyramid::kFanOut * 2 * MinMaxPyramid::kLevels;
  QVERIFY2(pieces < bound, qPrintable(QStringLiteral("%1 pieces").arg(pieces)));
  // Starting from runs of the whole, it still covers each point once.
  qsizetype coveredFromTheTop = 0;
  pyramid.walk(
      0, held, held,
      [&](const MinMaxPyramid::Run &run) { return column(run.firstMs) == column(run.lastMs); },
      [&](const MinMaxPyramid::Run &run) { coveredFromTheTop += run.lastMs - run.firstMs + 1; },
      [&](qsizetype) { ++coveredFromTheTop; });
  QCOMPARE(coveredFromTheTop, held);
}

void TestPlotReadings::clockStepBackKeepsTimesInOrder_data() {
  QTest::addColumn<qint64>("stepMs");
  QTest::addColumn<qint64>("windowMs"); // 0: everything
  const std::pair<const char *, qint64> steps[] = {
      {"-1 s", -1000}, {"-10 s", -10'000}, {"-120 s", -120'000}, {"-1 h", -3'600'000}};
  const std::pair<const char *, qint64> windows[] = {
      {"1 min", 60'000}, {"10 min", 600'000}, {"1 h", 3'600'000}, {"everything", 0}};
  // Every step is paired with every window, 16 rows in all.
  for (const auto &[stepName, step] : steps)
    for (const auto &[windowName, window] : windows)
      QTest::addRow("%s, %s", stepName, windowName) << step << window;
}

void TestPlotReadings::clockStepBackKeepsTimesInOrder() {
  QFETCH(qint64, stepMs);
  QFETCH(qint64, windowMs);
  // Two readings a second for three minutes; the wall clock steps back halfway.
  constexpr int kReadings = 360;
  // 97 divides none of the fixed windows evenly, so column edges fall between whole milliseconds
  // and rounding at the last column is tested.
  constexpr int kColumns = 97;
  SeriesStore store;
  qint64 clockMs = 1'800'000'000'000;
  int wrongViews = 0; // counted, so every view is still decimated after a wrong one
  for (int i = 0; i < kReadings; ++i) {
    // Reading 180 gets the step instead of the usual 500 ms. After -1 s the clock is back at its
    // peak two readings later; after -120 s the 179 readings left add only 89.5 s, so it never
    // gets there.
    clockMs += i == kReadings / 2 ? stepMs : 500;
    store.received("T=" + QByteArray::number(i % 13) + " V=" + QByteArray::number(i) + "\n",
                   clockMs);
    // The end is exclusive, so 1 ms more keeps the newest point inside.
    const qint64 to = store.lastTimeMs() + 1;
    // "Everything" as the pane shows it: at least a second.
    const qint64 from = to - (windowMs > 0 ? windowMs : std::max(1000LL, to - store.firstTimeMs()));
    for (const SeriesStore::Series &series : store.series()) {
      // Done after every reading, since a view could go wrong for just a moment around the step.
      const DecimatedSeries d = decimate(series, from, to, kColumns);
      // The newest point is in the last column, and none comes after it.
      wrongViews += int(d.columns.size()) != kColumns || d.hasAfter || !d.columns.back().any;
    }
  }
  QCOMPARE(wrongViews, 0);
  const auto &points = store.series()[1].points;
  // No reading may be dropped because its clock time lies in the past.
  QCOMPARE(int(points.size()), kReadings);
  // Equal times are allowed; only going back is not, since finding a point by its time relies on
  // this order.
  for (size_t i = 1; i < points.size(); ++i)
    QVERIFY2(points[i - 1].timeMs <= points[i].timeMs, qPrintable(QString::number(i)));
  QCOMPARE(store.lastTimeMs(), points.back().timeMs);
}

// Nothing here draws, so no display is needed.
QTEST_GUILESS_MAIN(TestPlotReadings)
#include "tst_plot_readings.moc"
