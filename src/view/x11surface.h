#pragma once

#include <QAbstractNativeEventFilter>
#include <QColor>
#include <QImage>
#include <QRect>

#include <functional>
#include <memory>

struct xcb_connection_t;

namespace qrl {

// Draws straight onto a native child window of an X display: a scroll is one
// copy inside the window, done by the server, where Qt's backing store copies
// the whole view twice (in its pixmap, then onto the window) for every frame.
class X11Surface : public QAbstractNativeEventFilter {
public:
  // Null unless the application runs on X and the window takes 32-bit pixels
  // laid out as QImage::Format_RGB32.
  static std::unique_ptr<X11Surface> create(quintptr window);
  ~X11Surface() override;
  X11Surface(const X11Surface &) = delete;
  X11Surface &operator=(const X11Surface &) = delete;

  quintptr window() const { return m_window; }

  // Pixels in device units; the image must be Format_RGB32.
  void putImage(const QImage &image, const QRect &from, QPoint to);
  void fill(const QRect &rect, const QColor &color);
  // Moves the pixels of area by dy rows within the window. Refused (false,
  // nothing moved) while part of the window may be hidden: pixels under
  // another window are not there to be copied.
  bool scroll(const QRect &area, int dy);
  void flush();

  // Called whenever the server says how much of the window shows; what was
  // copied while that changed may be wrong, so the caller draws it all again.
  void setVisibilityHandler(std::function<void()> handler) { m_onVisibility = std::move(handler); }

  bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
  X11Surface(xcb_connection_t *connection, quintptr window, quint32 gc, bool alpha);

  xcb_connection_t *m_connection;
  quintptr m_window;
  quint32 m_gc;
  // A 32-bit window's top byte is alpha, which must be opaque.
  bool m_alpha;
  bool m_unobscured = false;
  std::function<void()> m_onVisibility;
  QByteArray m_scratch;
};

} // namespace qrl
