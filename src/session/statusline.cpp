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

void StatusLine::showStatus() {
  const QString held =
      m_held > 0 ? QStringLiteral(" [HELD: %1 bytes waiting]").arg(m_held) : QString();
  m_status->setTextKeepingEnd(m_address, m_state + held);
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

void StatusLine::arrange() {
  const QRect area = contentsRect().adjusted(kSideMarginPx, 0, -kSideMarginPx, 0);
  const int available = std::max(0, area.width());
  const int errorNeeds = m_error->text().isEmpty() ? 0 : m_error->sizeHint().width();
  const int statusNeeds = m_status->sizeHint().width() + kGapPx;
  const int statusFloor = m_status->minimumSizeHint().width() + kGapPx;
  // Room left by a short status goes to the error; a long one leaves it half,
  // and less where the link state would not fit beside it.
  int errorWidth = std::min(errorNeeds, std::max(available / 2, available - statusNeeds));
  if (statusFloor <= available) // a state wider than the line is cut anyway
    errorWidth = std::min(errorWidth, available - statusFloor);
  const int statusWidth = std::max(0, available - errorWidth - (errorWidth > 0 ? kGapPx : 0));
  m_status->setGeometry(area.left(), area.top(), statusWidth, area.height());
  m_error->setGeometry(area.left() + available - errorWidth, area.top(), errorWidth, area.height());
}

} // namespace qrl
