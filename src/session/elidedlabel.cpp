#include "session/elidedlabel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QtMath>

namespace qrl {
namespace {
const QChar kEllipsis(0x2026);
} // namespace

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QString ElidedLabel::cappedText() const {
  QString head = text().left(kLongestShownChars);
  // A line break would make a second line in a one-line strip.
  head.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
  if (text().size() > kLongestShownChars)
    head += kEllipsis;
  return head;
}

QString ElidedLabel::shownText() const {
  return fontMetrics().elidedText(cappedText(), Qt::ElideRight,
                                  contentsRect().width() - 2 * margin());
}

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

QSize ElidedLabel::minimumSizeHint() const {
  return withMargins(text().isEmpty() ? 0 : fontMetrics().horizontalAdvance(kEllipsis));
}

void ElidedLabel::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  drawFrame(&painter);
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  style()->drawItemText(&painter, area, int(alignment()) | Qt::TextSingleLine, palette(),
                        isEnabled(), shownText(), foregroundRole());
}

} // namespace qrl
