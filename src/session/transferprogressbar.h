#pragma once

#include <QProgressBar>

namespace qrl {

// The progress strip's bar. A transfer counts whole 1029-byte blocks, so a
// short file gives a maximum of 0: that is an empty bar, not the style's busy
// animation (nothing unknown is being waited for).
class TransferProgressBar : public QProgressBar {
  Q_OBJECT
public:
  using QProgressBar::QProgressBar;

protected:
  void paintEvent(QPaintEvent *event) override;
};

} // namespace qrl
