/*
 * Keeps a decoded image together with its JPEG bytes and paints it centred, working out its place
 * anew at each paint, so a resize needs no stored geometry.
 */
#include "session/pictureview.h"

#include <QPainter>

namespace qrl {

PictureView::PictureView(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("CameraImage"));
}

void PictureView::setPicture(const QImage &image, const QByteArray &jpeg) {
  m_image = image;
  m_jpeg = jpeg;
  update();
}

void PictureView::clear() { setPicture({}, {}); }

QRect PictureView::pictureRect() const {
  if (m_image.isNull())
    return {};
  QSize size = m_image.size();
  // A 1600x1200 image in an 800x700 view becomes 800x600.
  if (size.width() > width() || size.height() > height())
    size.scale(this->size(), Qt::KeepAspectRatio);
  QRect area(QPoint(), size);
  area.moveCenter(rect().center());
  return area;
}

void PictureView::paintEvent(QPaintEvent *) {
  if (m_image.isNull())
    return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(pictureRect(), m_image);
}

} // namespace qrl
