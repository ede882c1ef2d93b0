// The session's plot of the readings it receives: the View menu's choice, the
// pane beside the terminal and saving what it shows.
#include "session/childfrm.h"

#include "dialogs/filedialog.h"
#include "platform/savefile.h"
#include "view/plotpane.h"
#include "view/terminalwidget.h"

#include <QBuffer>
#include <QEvent>
#include <QFileInfo>
#include <QLayout>
#include <QMdiSubWindow>
#include <QSplitter>

namespace qrl {

void TChildFrm::buildPlot() {
  m_plotPane = new PlotPane(&m_plotData, m_terminalSplit);
  m_plotPane->hide();
  m_terminalSplit->addWidget(m_plotPane);
  m_terminalSplit->setStretchFactor(0, 3);
  m_terminalSplit->setStretchFactor(1, 2);
  connect(m_plotPane, &PlotPane::saveImageRequested, this, &TChildFrm::SavePlotImage);
  connect(m_plotPane, &PlotPane::saveDataRequested, this, &TChildFrm::SavePlotData);
  // The plot goes and comes with the terminal (the camera takes its place).
  AdTerminal->installEventFilter(this);
}

bool TChildFrm::plotChosen() const { return Configuration.intValue("PLOT", 0) != 0; }

void TChildFrm::SetPlot(bool on) {
  if (on == plotChosen())
    return;
  // Absent unless chosen, so a session that never plots saves as it was.
  Configuration.setValue("PLOT", on ? QByteArray("1") : QByteArray());
  Unsaved = true;
  showPlotIfChosen();
}

void TChildFrm::showPlotIfChosen() {
  m_plotCollecting = plotChosen();
  if (!m_plotCollecting)
    m_plotData.endOpenLine();
  const bool show = m_plotCollecting && !AdTerminal->isHidden();
  if (show == m_plotPane->isVisibleTo(this))
    return;
  if (!show) {
    m_plotPane->hide();
    narrowAfterPlot();
    return;
  }
  // The terminal keeps its width where the main window has room beside it;
  // either way the plot gets at least half (the terminal asks for all 160
  // columns, and would leave the plot a sliver).
  const int terminalWidth = m_terminalSplit->width();
  widenForPlot(terminalWidth);
  m_plotPane->show();
  const int width = m_terminalSplit->width();
  const int terminal = std::min(terminalWidth, width / 2);
  m_terminalSplit->setSizes({terminal, width - terminal});
}

void TChildFrm::widenForPlot(int plotWidth) {
  auto *frame = qobject_cast<QMdiSubWindow *>(parentWidget());
  if (!frame || !frame->parentWidget() || frame->isMaximized() || frame->isMinimized())
    return;
  const int room = frame->parentWidget()->width();
  const int width = std::min(frame->width() + plotWidth, room);
  if (width <= frame->width())
    return;
  const QRect before = frame->geometry();
  // Wider to the right while that fits, then back towards the left edge.
  const int left = std::max(0, std::min(before.left(), room - width));
  frame->setGeometry(left, before.top(), width, before.height());
  m_beforePlot = {before, frame->geometry()};
  // The splitter follows the frame at once, so the sizes given next hold.
  layout()->activate();
}

void TChildFrm::narrowAfterPlot() {
  auto *frame = qobject_cast<QMdiSubWindow *>(parentWidget());
  // Only a frame the plot widened and the user left as it was.
  if (frame && m_beforePlot && frame->geometry() == m_beforePlot->second && !frame->isMaximized())
    frame->setGeometry(m_beforePlot->first);
  m_beforePlot.reset();
}

bool TChildFrm::eventFilter(QObject *watched, QEvent *event) {
  if (watched == AdTerminal &&
      (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
    showPlotIfChosen();
  return QWidget::eventFilter(watched, event);
}

namespace {

// Where the plot's files go first: beside the session file, named after it.
FileDialogSetup plotFileSetup(const QString &title, const QString &filter, const char *suffix) {
  FileDialogSetup setup;
  setup.title = title;
  setup.filter = filter;
  setup.defaultSuffix = QLatin1String(suffix);
  setup.save = true;
  setup.confirmOverwrite = true;
  return setup;
}

QString chooseSavePath(const TChildFrm &session, const FileDialogSetup &setup) {
  FileDialog dialog(setup);
  if (!session.ConfigFileName.isEmpty()) {
    const QFileInfo file(session.ConfigFileName);
    dialog.InitialDir = file.absolutePath();
    dialog.FileName = file.completeBaseName() + '.' + setup.defaultSuffix;
  }
  return dialog.Execute() ? dialog.FileName : QString();
}

} // namespace

void TChildFrm::SavePlotImage() {
  const QString path = chooseSavePath(
      *this, plotFileSetup(QStringLiteral("Save plot as PNG"),
                           QStringLiteral("PNG pictures (*.png);;Any files (*)"), "png"));
  if (path.isEmpty())
    return;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  m_plotPane->plotImage(windowTitle()).save(&buffer, "PNG");
  saveWholeFile(path, png);
}

void TChildFrm::SavePlotData() {
  const QString path = chooseSavePath(
      *this, plotFileSetup(QStringLiteral("Save data as CSV"),
                           QStringLiteral("CSV files (*.csv);;Any files (*)"), "csv"));
  if (path.isEmpty())
    return;
  QByteArray csv;
  QBuffer buffer(&csv);
  buffer.open(QIODevice::WriteOnly);
  m_plotData.writeCsv(buffer);
  saveWholeFile(path, csv);
}

} // namespace qrl
