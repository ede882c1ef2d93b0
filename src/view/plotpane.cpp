/*
 * Builds the plot pane's controls, wires them to the canvas and polls the series store for news
 * while the pane is visible. Control runs both ways: the selectors, buttons and legend boxes call
 * the canvas, and its signals bring the controls back in line with signals blocked where an echo
 * would act on the canvas again. New readings are not pushed here; a timer compares the store's
 * revision with the one last drawn. Legend rows and store series share their indexes, which the
 * check boxes and titles rely on.
 */
#include "view/plotpane.h"

#include "plot/seriesstore.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace qrl {
namespace {

constexpr int kLegendWidthPx = 100;

} // namespace

// --- pane ---------------------------------------------------------------------

const std::vector<qint64> &PlotPane::windowSpansMs() {
  // The position here is the entry's index in the window selector, so both lists must keep the
  // same order. "Custom" (index 4) has no span, which is how the selector's handler tells it
  // apart.
  static const std::vector<qint64> spans = {60'000, 600'000, 3'600'000, 0};
  return spans;
}

PlotPane::PlotPane(SeriesStore *store, QWidget *parent) : QWidget(parent), m_store(store) {
  setObjectName(QStringLiteral("PlotPane"));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(2);

  auto *bar = new QHBoxLayout;
  m_window = new QComboBox(this);
  m_window->setObjectName(QStringLiteral("PlotWindow"));
  m_window->addItems({QStringLiteral("Last 1 min"), QStringLiteral("Last 10 min"),
                      QStringLiteral("Last 1 h"), QStringLiteral("Everything"),
                      QStringLiteral("Custom")});
  // "Custom" says what a zoom or a drag shows; it is not a choice.
  static_cast<QStandardItemModel *>(m_window->model())->item(kCustomWindow)->setEnabled(false);
  m_pause = new QToolButton(this);
  m_pause->setObjectName(QStringLiteral("PlotPause"));
  m_pause->setText(QStringLiteral("Pause"));
  m_pause->setCheckable(true);
  m_follow = new QToolButton(this);
  m_follow->setObjectName(QStringLiteral("PlotFollow"));
  m_follow->setText(QStringLiteral("Follow"));
  m_follow->setToolTip(QStringLiteral("Back to the chosen window and its newest readings"));
  m_follow->setEnabled(false);
  m_layout = new QComboBox(this);
  m_layout->setObjectName(QStringLiteral("PlotLayout"));
  m_layout->addItems({QStringLiteral("One axis"), QStringLiteral("One strip per series")});
  auto *save = new QToolButton(this);
  save->setObjectName(QStringLiteral("PlotSave"));
  save->setText(QStringLiteral("Save"));
  save->setPopupMode(QToolButton::InstantPopup);
  auto *saveMenu = new QMenu(save);
  QAction *saveImage = saveMenu->addAction(QStringLiteral("Save plot as &PNG..."));
  QAction *saveData = saveMenu->addAction(QStringLiteral("Save data as &CSV..."));
  save->setMenu(saveMenu);
  bar->addWidget(m_window);
  bar->addWidget(m_pause);
  bar->addWidget(m_follow);
  bar->addWidget(m_layout);
  bar->addStretch(1);
  bar->addWidget(save);
  layout->addLayout(bar);

  m_plotArea = new QWidget(this);
  auto *area = new QHBoxLayout(m_plotArea);
  area->setContentsMargins(0, 0, 0, 0);
  area->setSpacing(2);
  m_canvas = new PlotCanvas(store, m_plotArea);
  m_legend = new QListWidget(m_plotArea);
  m_legend->setObjectName(QStringLiteral("PlotLegend"));
  m_legend->setFixedWidth(kLegendWidthPx);
  m_legend->setSelectionMode(QAbstractItemView::NoSelection);
  area->addWidget(m_canvas, 1);
  area->addWidget(m_legend);
  layout->addWidget(m_plotArea, 1);

  connect(m_window, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index < 0 || index >= int(windowSpansMs().size()))
      return; // "Custom", shown by the canvas
    // Remembered apart from the selector, which moves to "Custom" during a zoom, so that
    // showViewState() can put the choice back.
    m_chosenWindow = index;
    m_canvas->setSpanMs(windowSpansMs()[index]);
  });
  m_window->setCurrentIndex(kDefaultWindow);
  // A combo box signals only when its index changes, so this direct call makes the starting span
  // independent of which entry was current before.
  m_canvas->setSpanMs(windowSpansMs()[kDefaultWindow]);
  connect(m_pause, &QToolButton::toggled, m_canvas, &PlotCanvas::setPaused);
  connect(m_follow, &QToolButton::clicked, m_canvas, &PlotCanvas::follow);
  connect(m_canvas, &PlotCanvas::viewChanged, this, &PlotPane::showViewState);
  // Until the user chooses, the canvas does, and the selector says which.
  connect(m_layout, &QComboBox::activated, this, [this](int index) {
    m_canvas->setLayout(index == 1 ? PlotCanvas::Layout::Strips : PlotCanvas::Layout::OneAxis);
  });
  connect(m_canvas, &PlotCanvas::stripsChanged, this, [this](bool strips) {
    const QSignalBlocker blocker(m_layout);
    m_layout->setCurrentIndex(strips ? 1 : 0);
  });
  // Any change to a row arrives here, a new title included, so the full list of flags is rebuilt
  // in row order.
  connect(m_legend, &QListWidget::itemChanged, this, [this] {
    std::vector<bool> shown;
    for (int i = 0; i < m_legend->count(); ++i)
      shown.push_back(m_legend->item(i)->checkState() == Qt::Checked);
    m_canvas->setShown(std::move(shown));
  });
  connect(saveImage, &QAction::triggered, this, &PlotPane::saveImageRequested);
  connect(saveData, &QAction::triggered, this, &PlotPane::saveDataRequested);

  m_refresh = new QTimer(this);
  m_refresh->setInterval(kRefresh);
  connect(m_refresh, &QTimer::timeout, this, &PlotPane::refreshWhenDue);
}

void PlotPane::showEvent(QShowEvent *event) {
  m_refresh->start();
  refresh();
  QWidget::showEvent(event);
}

void PlotPane::hideEvent(QHideEvent *event) {
  m_refresh->stop();
  QWidget::hideEvent(event);
}

void PlotPane::refresh() {
  // A line the logger left open is read after the same pause as the log's.
  m_store->timePassed(QDateTime::currentMSecsSinceEpoch());
  updateLegend();
  // timePassed() above may itself complete a reading, so the revision is looked at only after it.
  if (m_store->revision() != m_drawnRevision) {
    m_drawnRevision = m_store->revision();
    // Restarted only when a redraw is requested. While the store is quiet the time runs past due,
    // so the next reading is picked up on the first tick after it.
    m_sinceDrawn.start();
    m_canvas->update();
  }
}

void PlotPane::refreshWhenDue() {
  // For example, 100 ms a pixel is raised to 250, 400 stays 400, and 6000 is cut to 1000. Ticks
  // come every 250 ms, so a due time of 400 is met at about 500.
  const qint64 due =
      std::clamp(m_canvas->msPerPixel(), qint64(kRefresh.count()), qint64(kSlowestRefresh.count()));
  if (m_sinceDrawn.isValid() && m_sinceDrawn.elapsed() < due)
    return;
  refresh();
}

void PlotPane::showViewState() {
  {
    const QSignalBlocker blocker(m_pause);
    m_pause->setChecked(m_canvas->paused());
  }
  {
    // Unblocked, returning to the chosen entry would run the selector's handler and set the
    // canvas's span again from inside its own notification.
    const QSignalBlocker blocker(m_window);
    m_window->setCurrentIndex(m_canvas->custom() ? kCustomWindow : m_chosenWindow);
  }
  m_follow->setEnabled(m_canvas->paused() || m_canvas->custom());
}

void PlotPane::updateLegend() {
  const auto &series = m_store->series();
  if (size_t(m_legend->count()) > series.size())
    m_legend->clear(); // the store was emptied
  // A unit may come with a later reading.
  for (int i = 0; i < m_legend->count(); ++i)
    if (m_legend->item(i)->text() != seriesTitle(series[i]))
      m_legend->item(i)->setText(seriesTitle(series[i]));
  // Existing rows keep their check state, and only series beyond them are added. After a clear the
  // count is 0, so all rows are rebuilt, checked.
  for (size_t i = m_legend->count(); i < series.size(); ++i) {
    QPixmap swatch(12, 12);
    swatch.fill(seriesColour(int(i)));
    // The name comes from the logger: plain text, as any text from a peer.
    auto *item = new QListWidgetItem(QIcon(swatch), seriesTitle(series[i]));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    // Set before the item joins the list, so adding a row does not emit itemChanged.
    item->setCheckState(Qt::Checked);
    m_legend->addItem(item);
  }
}

QImage PlotPane::plotImage(const QString &sessionName) {
  refresh();
  const QImage plot = m_plotArea->grab().toImage();
  if (sessionName.isEmpty())
    return plot;
  // The grabbed picture is measured in device pixels, the painter in logical ones. At a scale of
  // 2, a 22-unit caption adds 44 pixel rows, and a plot 1600 pixels wide leaves 800 - 8 = 792
  // units for the text.
  const qreal scale = plot.devicePixelRatio();
  const int captionHeight = fontMetrics().height() + 6;
  QImage image(plot.width(), plot.height() + int(captionHeight * scale), plot.format());
  image.setDevicePixelRatio(scale);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setPen(kPlotLabelColour);
  painter.drawText(QRectF(4, 0, plot.width() / scale - 8, captionHeight),
                   Qt::AlignLeft | Qt::AlignVCenter, imageCaption(sessionName));
  painter.drawImage(QPointF(0, captionHeight), plot);
  return image;
}

QString PlotPane::imageCaption(const QString &sessionName) const {
  if (m_store->isEmpty())
    return sessionName;
  const auto [from, to] = m_canvas->visibleRange();
  auto local = [](qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  };
  // One arg() call with all three texts replaces them in a single pass, so a "%2" within the
  // session name stays as it is.
  return QStringLiteral("%1, %2 to %3").arg(sessionName, local(from), local(to));
}

void PlotPane::setWindowIndex(int index) { m_window->setCurrentIndex(index); }
void PlotPane::setPaused(bool paused) { m_pause->setChecked(paused); }
bool PlotPane::paused() const { return m_canvas->paused(); }

void PlotPane::setSeriesShown(int index, bool shown) {
  // Gives a series that has just arrived its row first. An index without a row is ignored;
  // otherwise the changed check box passes the flags to the canvas, as a click would.
  updateLegend();
  if (QListWidgetItem *item = m_legend->item(index))
    item->setCheckState(shown ? Qt::Checked : Qt::Unchecked);
}

} // namespace qrl
