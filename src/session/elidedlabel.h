#pragma once

#include <QLabel>

namespace qrl {

// A one-line label for text that comes from a peer or a file: always plain
// text (markup from a logger is shown, never obeyed), cut with "…" where it does
// not fit, and cheap however long the text is (a peer may send a megabyte where
// a serial number belongs). text() keeps the whole text, and so does the tool
// tip (up to the same bound).
class ElidedLabel : public QLabel {
  Q_OBJECT
public:
  // No status line is this wide: longer texts are cut before they are measured.
  static constexpr qsizetype kLongestShownChars = 512;

  explicit ElidedLabel(QWidget *parent = nullptr);

  // Shows head + end; where both do not fit, the head is cut first, so the end
  // stays readable as long as it fits alone. A later setText() forgets the end.
  void setTextKeepingEnd(const QString &head, const QString &end);

  // Up to `rows` lines (1 by default): the text wraps at blanks and the last
  // line is cut. A kept end makes it one line again.
  void setMaxRows(int rows);
  // The lines the text takes at `width`, at most the rows allowed.
  QStringList wrappedLines(int width) const;

  // The text as painted at the current width, lines joined by "\n".
  QString shownText() const;
  // What the tool tip shows: the whole text as plain text, empty for none.
  QString toolTipText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  bool event(QEvent *event) override;
  void paintEvent(QPaintEvent *event) override;

private:
  qsizetype keptEndChars() const;
  QString cappedText() const;
  QSize withMargins(int textWidth) const;

  QString m_keptEnd;
  int m_maxRows = 1;
};

} // namespace qrl
