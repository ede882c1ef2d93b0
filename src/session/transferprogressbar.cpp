#include "session/transferprogressbar.h"

#include <QStyleOptionProgressBar>
#include <QStylePainter>

namespace qrl {

void TransferProgressBar::paintEvent(QPaintEvent *event) {
  if (minimum() != maximum()) {
    QProgressBar::paintEvent(event);
    return;
  }
  // Drawn as the first of one step: what a bar with a range of one shows at 0.
  QStyleOptionProgressBar option;
  initStyleOption(&option);
  option.maximum = option.minimum + 1;
  option.progress = option.minimum;
  option.text = format()
                    .replace(QLatin1String("%m"), locale().toString(option.maximum))
                    .replace(QLatin1String("%v"), locale().toString(option.progress))
                    .replace(QLatin1String("%p"), locale().toString(0));
  QStylePainter painter(this);
  painter.drawControl(QStyle::CE_ProgressBar, option);
}

} // namespace qrl
