#include "session/statusline.h"

#include "session/elidedlabel.h"

#include <QEvent>

#include <algorithm>

namespace qrl {
namespace {
constexpr int kSideMarginPx = 8;
constexpr int kGapPx = 8;
constexpr int kHeightPx = 25;
} // namespace

StatusLine::StatusLine(QWidget *parent)
    : QFrame(parent), m_status(new ElidedLabel(this)), m_error(new ElidedLabel(this)) {
  setFixedHeight(kHeightPx);
  m_status->setText(QStringLiteral("-"));
  m_status->setObjectName(QStringLiteral("StatusLab"));
  m_error->setObjectName(QStringLiteral("ErrorLab"));
  m_error->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_error->setStyleSheet(QStringLiteral("color: red;"));
  m_error->setMaxRows(2);
}

void StatusLine::setStatus(const QString &address, const QString &state) {
  m_address = address;
  m_state = state;
  showStatus();
}

void StatusLine::setHeld(qint64 waiting) {
  m_held = waiting;
  showStatus();
}

void StatusLine::setAwaitingReply(bool awaiting) {
  m_awaitingReply = awaiting;
  showStatus();
}

void StatusLine::showStatus() {
  const QString held =
      m_held > 0 ? QStringLiteral(" [HELD: %1 bytes waiting]").arg(m_held) : QString();
  const QString awaiting =
      m_awaitingReply ? QStringLiteral(" [WAITING for the logger's reply]") : QString();
  m_status->setTextKeepingEnd(m_address, m_state + awaiting + held);
}

// A label whose text changed asks for a new layout this way (the line has no
// layout object of its own).
bool StatusLine::event(QEvent *event) {
  if (event->type() == QEvent::LayoutRequest)
    arrange();
  return QFrame::event(event);
}

void StatusLine::resizeEvent(QResizeEvent *event) {
  QFrame::resizeEvent(event);
  arrange();
}

void StatusLine::showEvent(QShowEvent *event) {
  QFrame::showEvent(event);
  arrange();
}

// Both on one row where they fit; otherwise the error takes rows of its own
// below the status (two at most), so neither the link state nor an error of
// a hundred characters is cut.
void StatusLine::arrange() {
  const int available = std::max(0, width() - 2 * kSideMarginPx);
  const int errorNeeds = m_error->text().isEmpty() ? 0 : m_error->sizeHint().width();
  const int statusNeeds = m_status->sizeHint().width();
  const bool ownRow = errorNeeds > 0 && statusNeeds + kGapPx + errorNeeds > available;
  const int errorLines = ownRow ? int(m_error->wrappedLines(available).size()) : 0;
  const int errorHeight =
      std::max(kHeightPx, errorLines * m_error->fontMetrics().lineSpacing() + 6);
  const int wanted = kHeightPx + (ownRow ? errorHeight : 0);
  if (height() != wanted)
    setFixedHeight(wanted);
  if (ownRow) {
    m_status->setGeometry(kSideMarginPx, 0, available, kHeightPx);
    m_error->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_error->setGeometry(kSideMarginPx, kHeightPx, available, errorHeight);
    return;
  }
  const int statusWidth = std::max(0, available - errorNeeds - (errorNeeds > 0 ? kGapPx : 0));
  m_status->setGeometry(kSideMarginPx, 0, statusWidth, kHeightPx);
  m_error->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_error->setGeometry(kSideMarginPx + available - errorNeeds, 0, errorNeeds, kHeightPx);
}

} // namespace qrl
