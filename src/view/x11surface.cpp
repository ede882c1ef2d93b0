/*
 * Sends image rows and in-window copies to an X window through xcb, and works out which pixels a
 * copy failed to bring along. create() checks that the window's pixel layout matches the image
 * format, then registers the object as a native event filter. Drawing requests only queue on the
 * connection until flush(). The server's answers come back later through nativeEventFilter(),
 * which keeps m_unobscured current and passes exposure reports to missed(). The list of unreported
 * copies links the two directions: scroll() appends to it, missed() consumes it.
 */
#include "view/x11surface.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QRegion>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qrl {
namespace {

// Beyond this many copies without a report the server is far behind; what
// comes late is then drawn whole.
constexpr size_t kMaxUnreported = 64;

// The connection is borrowed from Qt, so nothing here closes it. Null means no application object
// exists or Qt runs on another platform.
xcb_connection_t *x11Connection() {
  auto *x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// xcb allocates replies with malloc, so they must be released with free rather than delete.
struct Reply {
  void operator()(void *reply) const { std::free(reply); }
};
template <typename T> using ReplyPtr = std::unique_ptr<T, Reply>;

// Depth is a property of the list a visual sits in, not of the visual itself, hence the nested
// walk. *depth is written only when the visual is found.
const xcb_visualtype_t *findVisual(const xcb_setup_t *setup, xcb_visualid_t id, quint8 *depth) {
  for (auto screen = xcb_setup_roots_iterator(setup); screen.rem; xcb_screen_next(&screen))
    for (auto d = xcb_screen_allowed_depths_iterator(screen.data); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == id) {
          *depth = d.data->depth;
          return v.data;
        }
  return nullptr;
}

// The window's pixels must be what a Format_RGB32 image holds in memory.
bool takesRgb32(const xcb_setup_t *setup, const xcb_visualtype_t &visual, quint8 depth) {
  if (visual._class != XCB_VISUAL_CLASS_TRUE_COLOR || visual.red_mask != 0xFF0000 ||
      visual.green_mask != 0xFF00 || visual.blue_mask != 0xFF || (depth != 24 && depth != 32))
    return false;
  // Format_RGB32 is a native-endian 32-bit word, so both ends must be little-endian for its bytes
  // to go out unconverted.
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
      QSysInfo::ByteOrder != QSysInfo::LittleEndian)
    return false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == depth)
      return f.data->bits_per_pixel == 32 && f.data->scanline_pad == 32;
  return false;
}

} // namespace

std::unique_ptr<X11Surface> X11Surface::create(quintptr window) {
  xcb_connection_t *connection = x11Connection();
  if (!connection || window == 0)
    return nullptr;
  // Waits for a round trip to the server; a failed request yields a null reply.
  const ReplyPtr<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, xcb_window_t(window)), nullptr));
  if (!attributes)
    return nullptr;
  quint8 depth = 0;
  const xcb_setup_t *setup = xcb_get_setup(connection);
  const xcb_visualtype_t *visual = findVisual(setup, attributes->visual, &depth);
  if (!visual || !takesRgb32(setup, *visual, depth))
    return nullptr;
  // The server tells when another window comes over this one or leaves it.
  const quint32 events = attributes->your_event_mask | XCB_EVENT_MASK_VISIBILITY_CHANGE;
  // Setting the mask replaces this client's whole selection on the window, so the bits already
  // selected are merged in; without them Qt would stop getting its own events.
  xcb_change_window_attributes(connection, xcb_window_t(window), XCB_CW_EVENT_MASK, &events);
  const xcb_gcontext_t quiet = xcb_generate_id(connection);
  const xcb_gcontext_t reporting = xcb_generate_id(connection);
  const quint32 off = 0;
  const quint32 on = 1;
  xcb_create_gc(connection, quiet, xcb_window_t(window), XCB_GC_GRAPHICS_EXPOSURES, &off);
  xcb_create_gc(connection, reporting, xcb_window_t(window), XCB_GC_GRAPHICS_EXPOSURES, &on);
  std::unique_ptr<X11Surface> surface(
      new X11Surface(connection, window, quiet, reporting, depth));
  QCoreApplication::instance()->installNativeEventFilter(surface.get());
  return surface;
}

X11Surface::X11Surface(xcb_connection_t *connection, quintptr window, quint32 quietGc,
                       quint32 reportingGc, quint8 depth)
    : m_connection(connection), m_window(window), m_quietGc(quietGc), m_reportingGc(reportingGc),
      m_depth(depth) {}

X11Surface::~X11Surface() {
  if (auto *app = QCoreApplication::instance())
    app->removeNativeEventFilter(this);
  xcb_free_gc(m_connection, m_quietGc);
  xcb_free_gc(m_connection, m_reportingGc);
  // Pushes out the queued frees, as no later drawing call may come to do it.
  xcb_flush(m_connection);
}

void X11Surface::putImage(const QImage &image, const QRect &from, QPoint to) {
  const QRect area = from & image.rect();
  if (area.isEmpty() || image.format() != QImage::Format_RGB32)
    return;
  const qsizetype rowBytes = qsizetype(area.width()) * 4;
  // A request holds as many whole rows as the server takes at once.
  const qsizetype maxBytes =
      std::min<qsizetype>(qsizetype(xcb_get_maximum_request_length(m_connection)) * 4, 1 << 22) -
      64;
  // With an area 800 pixels wide a row is 3200 bytes; at the 4 MiB cap, less 64 bytes kept for the
  // request header, that gives 4194240 / 3200 = 1310 rows per request.
  const int rowsPerPut = int(std::max<qsizetype>(1, maxBytes / rowBytes));
  const bool wholeRows = area.width() == image.width() && image.bytesPerLine() == rowBytes;
  for (int y = area.top(); y <= area.bottom(); y += rowsPerPut) {
    const int rows = std::min(rowsPerPut, area.bottom() + 1 - y);
    const uchar *data = image.constScanLine(y) + qsizetype(area.left()) * 4;
    // The server reads rows packed end to end, so a part of a wider image is first gathered in
    // m_scratch; full-width rows go straight from the image.
    if (!wholeRows) {
      m_scratch.resize(rowBytes * rows);
      for (int r = 0; r < rows; ++r)
        std::memcpy(m_scratch.data() + r * rowBytes,
                    image.constScanLine(y + r) + qsizetype(area.left()) * 4, size_t(rowBytes));
      data = reinterpret_cast<const uchar *>(m_scratch.constData());
    }
    xcb_put_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_window_t(m_window), m_quietGc,
                  quint16(area.width()), quint16(rows), qint16(to.x()),
                  qint16(to.y() + y - area.top()), 0, m_depth, quint32(rowBytes * rows), data);
  }
}

void X11Surface::scroll(const QRect &area, int dy) {
  // Only pixels whose source and target both lie in area are copied. For rows 0 to 99 and dy =
  // -19, rows 19 to 99 land on 0 to 80, and the caller must draw 81 to 99.
  const QRect to = area & area.translated(0, dy);
  if (to.isEmpty())
    return;
  const QRect from = to.translated(0, -dy);
  const xcb_gcontext_t gc = m_unobscured ? m_quietGc : m_reportingGc;
  const xcb_void_cookie_t copy = xcb_copy_area(
      m_connection, xcb_window_t(m_window), xcb_window_t(m_window), gc, qint16(from.x()),
      qint16(from.y()), qint16(to.x()), qint16(to.y()), quint16(to.width()), quint16(to.height()));
  if (m_unobscured)
    return;
  if (m_unreported.size() == kMaxUnreported)
    m_unreported.pop_front();
  // Events carry just the low 16 bits of a sequence number, so the copy is stored under the same
  // truncated value.
  m_unreported.push_back({quint16(copy.sequence), area, dy});
}

void X11Surface::flush() { xcb_flush(m_connection); }

void X11Surface::redraw(const QRect &rect) const {
  if (m_redraw)
    m_redraw(rect);
}

// The server reports a copy's missed pixels, or that it missed none (a null
// rectangle), with the copy's own sequence number, in the order of the copies.
void X11Surface::missed(quint16 sequence, const QRect &rect, bool last) {
  auto copy = std::find_if(m_unreported.begin(), m_unreported.end(),
                           [sequence](const Copy &c) { return c.sequence == sequence; });
  // The copy was dropped from the full list or cleared by a visibility change, so later moves
  // can't be traced and the whole window is redrawn.
  if (copy == m_unreported.end()) {
    if (!rect.isNull())
      redraw({});
    return;
  }
  QRegion stale(rect);
  // Follows the missed pixels through the copies made since. If rows 50 to 59 were missed and a
  // later copy moved by -19, rows 31 to 40 are stale too; the old place stays in the region.
  for (auto later = copy + 1; later != m_unreported.end() && !stale.isEmpty(); ++later)
    stale += (stale & later->area).translated(0, later->dy) & later->area;
  for (const QRect &r : stale)
    redraw(r);
  // Reports come in copy order, so the earlier entries are finished as well. One copy can yield
  // several exposure events, and its entry must stay until the last.
  if (last)
    m_unreported.erase(m_unreported.begin(), copy + 1);
}

bool X11Surface::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) {
  if (eventType != "xcb_generic_event_t")
    return false;
  const auto *event = static_cast<const xcb_generic_event_t *>(message);
  // The top bit only marks events sent by another client, so it is masked off before comparing
  // types.
  switch (event->response_type & 0x7F) {
  case XCB_VISIBILITY_NOTIFY: {
    const auto *visibility = static_cast<const xcb_visibility_notify_event_t *>(message);
    if (visibility->window != m_window)
      return false;
    // A quiet copy made while this changed may have missed pixels unreported.
    m_unobscured = visibility->state == XCB_VISIBILITY_UNOBSCURED;
    // The full redraw covers whatever the pending reports would name. The event is passed on,
    // since others may want it too, while the exposure reports below are consumed.
    m_unreported.clear();
    redraw({});
    return false;
  }
  case XCB_GRAPHICS_EXPOSURE: {
    const auto *exposure = static_cast<const xcb_graphics_exposure_event_t *>(message);
    if (exposure->drawable != m_window)
      return false;
    missed(exposure->sequence, QRect(exposure->x, exposure->y, exposure->width, exposure->height),
           exposure->count == 0);
    return true;
  }
  case XCB_NO_EXPOSURE: {
    const auto *none = static_cast<const xcb_no_exposure_event_t *>(message);
    if (none->drawable != m_window)
      return false;
    missed(none->sequence, {}, true);
    return true;
  }
  default:
    return false;
  }
}

} // namespace qrl
