#pragma once

#include <QLabel>

namespace qrl {

// A one-line label for text that comes from a peer or a file: always plain
// text (markup from a logger is shown, never obeyed), cut with "…" where it does
// not fit, and cheap however long the text is (a peer may send a megabyte where
// a serial number belongs). text() keeps the whole text.
class ElidedLabel : public QLabel {
  Q_OBJECT
public:
  // No status line is this wide: longer texts are cut before they are measured.
  static constexpr qsizetype kLongestShownChars = 512;

  explicit ElidedLabel(QWidget *parent = nullptr);

  // The text as painted at the current width.
  QString shownText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  QString cappedText() const;
  QSize withMargins(int textWidth) const;
};

} // namespace qrl
