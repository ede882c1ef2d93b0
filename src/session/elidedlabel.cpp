/*
 * Cuts a label's text to the space it has, for painting and for the size hints alike. Painting
 * asks shownText(), which hands plain text to wrappedLines() and fits a kept end itself, so that
 * the head gives way first. The kept end is stored beside the text and checked against it at each
 * use, so a plain setText() needs no override. Measuring works on capped text, never on the whole.
 */
#include "session/elidedlabel.h"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QTextDocument>
#include <QToolTip>
#include <QtMath>

#include <algorithm>

namespace qrl {
namespace {
const QChar kEllipsis(0x2026);

// At most kLongestShownChars of `text`, on one line.
QString capped(const QString &text) {
  // Cut first, so the replacing below touches at most 512 characters however long the text is.
  QString head = text.left(ElidedLabel::kLongestShownChars);
  // A line break would make a second line in a one-line strip.
  head.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
  if (text.size() > ElidedLabel::kLongestShownChars)
    head += kEllipsis;
  return head;
}
} // namespace

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ElidedLabel::setTextKeepingEnd(const QString &head, const QString &end) {
  m_keptEnd = end;
  setText(head + end);
}

// The kept end counts only while the text is still the one it came with.
qsizetype ElidedLabel::keptEndChars() const {
  return !m_keptEnd.isEmpty() && text().endsWith(m_keptEnd) ? m_keptEnd.size() : 0;
}

QString ElidedLabel::cappedText() const {
  // Head and end are capped apart: one cap over both would drop the end behind a head of 512
  // characters or more.
  const qsizetype endChars = keptEndChars();
  return capped(text().chopped(endChars)) + capped(text().right(endChars));
}

void ElidedLabel::setMaxRows(int rows) {
  // At least one row, since wrappedLines() compares with m_maxRows - 1. A repaint is enough: both
  // size hints stay one row high whatever the count.
  m_maxRows = std::max(1, rows);
  update();
}

QStringList ElidedLabel::wrappedLines(int width) const {
  const QFontMetrics metrics = fontMetrics();
  const QString text = cappedText();
  if (m_maxRows == 1 || keptEndChars() > 0)
    return {metrics.elidedText(text, Qt::ElideRight, width)};
  QStringList lines;
  QString line;
  const QStringList words = text.split(QLatin1Char(' '));
  for (qsizetype i = 0; i < words.size(); ++i) {
    const QString longer = line.isEmpty() ? words[i] : line + QLatin1Char(' ') + words[i];
    // An empty line takes the next word even if it is too wide, so no empty row is put out before
    // a long word.
    if (line.isEmpty() || metrics.horizontalAdvance(longer) <= width) {
      line = longer;
      continue;
    }
    // With 2 rows allowed, the first overflow stores row one; at the second, lines.size() is 1 and
    // all remaining words join row two.
    if (lines.size() == m_maxRows - 1) { // the last row takes the rest, cut
      line += QLatin1Char(' ') + words.mid(i).join(QLatin1Char(' '));
      break;
    }
    lines << line;
    line = words[i];
  }
  lines << metrics.elidedText(line, Qt::ElideRight, width);
  return lines;
}

QString ElidedLabel::shownText() const {
  const int width = contentsRect().width() - 2 * margin();
  const QFontMetrics metrics = fontMetrics();
  const qsizetype endChars = keptEndChars();
  if (endChars == 0)
    return wrappedLines(width).join(QLatin1Char('\n'));
  const QString end = capped(text().right(endChars));
  const int endWidth = metrics.horizontalAdvance(end);
  if (endWidth > width)
    return metrics.elidedText(end, Qt::ElideRight, width);
  const QString head = capped(text().chopped(endChars));
  if (metrics.horizontalAdvance(head + end) <= width)
    return head + end;
  // The end is measured first and the head gets what is left: at width 100 with an end of 30, the
  // head is cut to 70.
  return metrics.elidedText(head, Qt::ElideRight, width - endWidth) + end;
}

QString ElidedLabel::toolTipText() const { return capped(text()); }

QSize ElidedLabel::withMargins(int textWidth) const {
  const QMargins m = contentsMargins();
  return {textWidth + m.left() + m.right() + 2 * margin(),
          fontMetrics().height() + m.top() + m.bottom() + 2 * margin()};
}

QSize ElidedLabel::sizeHint() const {
  // Rounded up: a hint a fraction short would cut the last letter.
  return withMargins(
      text().isEmpty() ? 0 : qCeil(QFontMetricsF(font()).horizontalAdvance(cappedText())));
}

// The kept end and a "…" for the rest.
QSize ElidedLabel::minimumSizeHint() const {
  if (text().isEmpty())
    return withMargins(0);
  const QString end = capped(text().right(keptEndChars()));
  // Without a kept end this is the width of "…" alone, so a layout may squeeze the label that far.
  return withMargins(qCeil(QFontMetricsF(font()).horizontalAdvance(kEllipsis + end)));
}

bool ElidedLabel::event(QEvent *event) {
  // A tool tip set on the widget goes the usual way through QLabel.
  if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
    const QString tip = toolTipText();
    auto *help = static_cast<QHelpEvent *>(event);
    // Escaped: a tool tip would otherwise take markup from a peer as its own.
    if (tip.isEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(tip), this);
    return true;
  }
  return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  drawFrame(&painter);
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  // The single-line flag would turn the "\n" between wrapped rows into a blank, so it is set for
  // one row only.
  const int lines = m_maxRows == 1 ? int(Qt::TextSingleLine) : 0;
  style()->drawItemText(&painter, area, int(alignment()) | lines, palette(), isEnabled(),
                        shownText(), foregroundRole());
}

} // namespace qrl
