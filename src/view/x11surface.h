#pragma once

#include <QAbstractNativeEventFilter>
#include <QImage>
#include <QRect>

#include <deque>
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
  // Moves the pixels of area by dy rows within the window, in the server.
  // Pixels that were not there to copy (under another window, off the screen)
  // are reported to the redraw handler.
  void scroll(const QRect &area, int dy);
  void flush();

  // Called with a rectangle to draw again, or a null one for the whole window.
  void setRedrawHandler(std::function<void(const QRect &)> handler) {
    m_redraw = std::move(handler);
  }

  bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
  X11Surface(xcb_connection_t *connection, quintptr window, quint32 quietGc, quint32 reportingGc,
             quint8 depth);
  void redraw(const QRect &rect) const;
  void missed(quint16 sequence, const QRect &rect, bool last);

  xcb_connection_t *m_connection;
  quintptr m_window;
  // While nothing hides the window a copy has nothing to report, and the
  // server's "nothing to report" for every frame would wake the program.
  quint32 m_quietGc;
  quint32 m_reportingGc;
  // 24, or 32 with the top byte alpha, which a Format_RGB32 image holds opaque.
  quint8 m_depth;
  bool m_unobscured = false;
  // Copies whose report has not come: a report names the pixels as they
  // were at its copy, and the copies after it have moved them on.
  struct Copy {
    quint16 sequence;
    QRect area;
    int dy;
  };
  std::deque<Copy> m_unreported;
  std::function<void(const QRect &)> m_redraw;
  QByteArray m_scratch;
};

} // namespace qrl
