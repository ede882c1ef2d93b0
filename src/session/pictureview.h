#pragma once

#include <QByteArray>
#include <QImage>
#include <QWidget>

namespace qrl {

// The camera picture on the session window: centred, scaled down to fit with
// its aspect kept when larger than the view, at its own size when smaller. It
// keeps the JPEG bytes it was decoded from, so a save writes them unchanged.
class PictureView : public QWidget {
  Q_OBJECT
public:
  explicit PictureView(QWidget *parent = nullptr);

  void setPicture(const QImage &image, const QByteArray &jpeg);
  void clear();
  const QImage &picture() const { return m_image; }
  const QByteArray &jpeg() const { return m_jpeg; }
  // Where the picture is drawn, in the view's coordinates.
  QRect pictureRect() const;

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  QImage m_image;
  QByteArray m_jpeg;
};

} // namespace qrl
