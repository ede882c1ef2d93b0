/*
 * Drives the plot through a whole session window: a test logger writes bytes to the link, and the
 * checks read the collected series, the pane, the session's configuration and the saved files.
 * Tests start with `open()`, optionally with extra session-file lines, and then switch the plot
 * through its menu action or find it already on. Bytes arrive through the event loop, so checks
 * that expect data poll for it, while checks that expect none wait a fixed time.
 */
#include "main/mainfrm.h"
#include "plot/seriesstore.h"
#include "session/childfrm.h"
#include "view/plotpane.h"
#include "view/terminalwidget.h"

#include "mainwindowfixture.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMdiSubWindow>
#include <QSplitter>
#include <QTest>

#include <memory>

using namespace qrl;

// The plot as a session shows it: View > Plot, the readings of the link, saving.
class TestPlotSession : public MainWindowFixture {
  Q_OBJECT

  void open(const QByteArray &extra = {}) {
    openLinkedSession("site.zvc", extra);
    // A failed check inside a helper returns from that helper alone, so the failure is asked for
    // here before `session` is used.
    if (QTest::currentTestFailed())
      return;
    QTRY_VERIFY_WITH_TIMEOUT(session->terminalActive(), 5000);
    // Brings the menu action up to date now, as tests read its enabled and checked state right
    // after this.
    frame->UpdateCommandState();
  }

private slots:
  void init() { setUpWindow(); }
  void cleanup() { tearDownWindow(); }

  void viewPlotShowsTheReadingsOfTheLink();
  void savedChoiceOpensWithThePlot();
  void savesPictureAndData();
  void plotGetsHalfTheWindowAndRoomBesideIt();
};

void TestPlotSession::viewPlotShowsTheReadingsOfTheLink() {
  open();
  QVERIFY(frame->mnuPlot->isEnabled());
  QVERIFY(!frame->mnuPlot->isChecked());
  // Off: nothing is collected.
  logger->write("T=1\r\n");
  // Absence cannot be polled for, so the bytes get a fixed time to arrive.
  QTest::qWait(100);
  QVERIFY(session->plotData().isEmpty());

  frame->mnuPlot->trigger();
  QVERIFY(frame->mnuPlot->isChecked());
  QVERIFY(session->plotPane()->isVisible());
  QVERIFY(session->AdTerminal->isVisible()); // beside the terminal, not instead
  QCOMPARE(session->Configuration.value("PLOT"), "1");
  logger->write("2026-12-14 10:38:15 T=21.5 RH=48.2\r\n21.5;48.2;12.61\r\n");
  // The pairs give T and RH, and the bare numbers give series 1, 2 and 3; the date and time give
  // none. Index 4 is therefore series 3, whose value is 12.61.
  QTRY_COMPARE(session->plotData().series().size(), size_t(5));
  QCOMPARE(session->plotData().series()[1].name, "RH");
  QCOMPARE(session->plotData().series()[4].points.back().value, 12.61);

  frame->mnuPlot->trigger();
  QVERIFY(!session->plotPane()->isVisible());
  QVERIFY(session->Configuration.value("PLOT").isEmpty());
  QVERIFY(!frame->mnuPlot->isChecked());
  logger->write("T=3\r\n");
  QTest::qWait(100);
  // Only 21.5 is held: T=1 came before the plot was on and T=3 after it went off. Turning it off
  // keeps what was collected.
  QCOMPARE(session->plotData().series()[0].points.size(), size_t(1));
}

void TestPlotSession::savedChoiceOpensWithThePlot() {
  open("PLOT=1\r\n");
  QVERIFY(frame->mnuPlot->isChecked());
  QVERIFY(session->plotPane()->isVisible());
  // The camera takes the terminal's place, and the plot's with it.
  session->AdTerminal->hide();
  QVERIFY(!session->plotPane()->isVisible());
  session->AdTerminal->show();
  QVERIFY(session->plotPane()->isVisible());
}

void TestPlotSession::savesPictureAndData() {
  open("PLOT=1\r\n");
  logger->write("T=21.5 RH=48.2\r\nRH=49\r\n");
  QTRY_COMPARE(session->plotData().series().size(), size_t(2));
  // RH gets its second point from the second line, so both lines are in before anything is saved.
  QTRY_COMPARE(session->plotData().series()[1].points.size(), size_t(2));
  // Answers are queued in the order the dialogs open: picture first, then data.
  prompts->fileAnswers << env->path("out.png") << env->path("out.csv");
  emit session->plotPane()->saveImageRequested();
  emit session->plotPane()->saveDataRequested();
  QCOMPARE(prompts->fileDialogs,
           QStringList({QStringLiteral("Save plot as PNG"), QStringLiteral("Save data as CSV")}));
  // Offered beside the session file, named after it.
  QCOMPARE(prompts->fileDialogPresets.at(0), QStringLiteral("site.png"));
  QCOMPARE(prompts->fileDialogFolders.at(1), QFileInfo(env->path("site.zvc")).absolutePath());
  QImage picture(env->path("out.png"));
  QVERIFY(!picture.isNull());
  QCOMPARE(picture.size(), session->plotPane()->plotImage(session->windowTitle()).size());
  QFile csv(env->path("out.csv"));
  QVERIFY(csv.open(QIODevice::ReadOnly));
  const QList<QByteArray> rows = csv.readAll().split('\n');
  // Three line ends split into four pieces, the last one empty.
  QCOMPARE(rows.size(), 4); // header, two lines, the last line end
  QCOMPARE(rows[0], "time,T,RH");
  // Only the row's end is compared, because its time is that of arrival.
  QVERIFY2(rows[1].endsWith(",21.5,48.2"), rows[1].constData());
  QVERIFY2(rows[2].endsWith(",,49"), rows[2].constData());
}

void TestPlotSession::plotGetsHalfTheWindowAndRoomBesideIt() {
  open();
  auto *window = qobject_cast<QMdiSubWindow *>(session->parentWidget());
  QVERIFY(window);
  QWidget *area = window->parentWidget();
  const QRect before = window->geometry();
  // Growing by half must fit, or the widening checked below could not happen.
  QVERIFY2(before.width() * 3 / 2 < area->width(), "the main window has room beside the session");
  frame->mnuPlot->trigger();
  auto *split = session->findChild<QSplitter *>(QStringLiteral("TerminalSplit"));
  QVERIFY(split);
  // Wider by as much as the terminal had, within the main window...
  QVERIFY2(window->width() > before.width() * 3 / 2, qPrintable(QString::number(window->width())));
  QVERIFY(window->geometry().right() <= area->width());
  // ...and the plot has at least half of it.
  QVERIFY2(
      session->plotPane()->width() * 2 >= split->width() - split->handleWidth(),
      qPrintable(QStringLiteral("%1 of %2").arg(session->plotPane()->width()).arg(split->width())));
  // Turned off, the window is as it was.
  frame->mnuPlot->trigger();
  QCOMPARE(window->geometry(), before);
  // Where there is no room, the plot still has half.
  window->setGeometry(QRect(QPoint(0, 0), area->size()));
  frame->mnuPlot->trigger();
  QCOMPARE(window->geometry(), QRect(QPoint(0, 0), area->size()));
  // The handle belongs to neither side: a split of 805 with a handle of 5 asks at least 400 of the
  // plot.
  QVERIFY(session->plotPane()->width() * 2 >= split->width() - split->handleWidth());
}

QTEST_MAIN(TestPlotSession)
#include "tst_plot_session.moc"
