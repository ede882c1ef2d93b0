#include "comms/triggers.h"

#include "comms/datapacket.h"
#include "comms/porterror.h"
#include "platform/ticks.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qrl {
namespace {

// A packet that never sees its end string would otherwise grow until its
// time-out; past this it is dropped as if it had timed out.
constexpr qsizetype kMaxPacketBytes = 1 << 20;

// The triggers look ahead of the packets at most this far: a packet event
// before their next match makes them step that stretch again.
constexpr qsizetype kLookAheadBytes = 2048;

// The masks below hold one bit per trigger or packet; past this many the
// matcher steps every entry on every byte instead.
constexpr int kMaskBits = 64;

// Letters compare in upper case. Only ASCII letters fold: binary replies
// (0x80..0xFF) must not match each other just because a code page calls them letters.
constexpr std::array<uchar, 256> makeUpper() {
  std::array<uchar, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') ? uchar(c - 'a' + 'A') : uchar(c);
  return t;
}
constexpr std::array<uchar, 256> kUpper = makeUpper();

// Streaming KMP matcher: state = length of the longest prefix matched so far.
// A false start falls back along the failure links instead of losing the
// bytes that may begin the real match (01 01 06 04 holds 01 06 04).
struct Matcher {
  std::vector<uchar> pat; // folded when fold
  std::vector<int> fail;
  bool fold = false;

  void set(const QByteArray &bytes, bool ignoreCase) {
    fold = ignoreCase;
    pat.assign(bytes.begin(), bytes.end());
    if (fold)
      for (uchar &c : pat)
        c = kUpper[c];
    fail.assign(pat.size(), 0);
    for (size_t i = 1, k = 0; i < pat.size(); ++i) {
      while (k > 0 && pat[i] != pat[k])
        k = size_t(fail[k - 1]);
      if (pat[i] == pat[k])
        ++k;
      fail[i] = int(k);
    }
  }
  int size() const { return int(pat.size()); }
  bool empty() const { return pat.empty(); }
  // Next state; a state equal to size() is a match (call afterMatch() next).
  int step(int s, uchar c) const {
    const uchar b = fold ? kUpper[c] : c;
    while (s > 0 && pat[size_t(s)] != b)
      s = fail[size_t(s) - 1];
    if (pat[size_t(s)] == b)
      ++s;
    return s;
  }
  int afterMatch() const { return fail.back(); }
  // Marks the bytes that can begin a match.
  template <typename F> void forFirstBytes(F f) const {
    if (pat.empty())
      return;
    f(pat[0]);
    if (fold && pat[0] >= 'A' && pat[0] <= 'Z')
      f(uchar(pat[0] - 'A' + 'a'));
  }
};

struct DataTrigger {
  quint16 handle = 0;
  quint64 serial = 0;
  Matcher m;
  int state = 0;
};

struct TimerTrigger {
  quint16 handle = 0;
  QTimer *timer = nullptr;
};

struct PacketSlot {
  TApdDataPacket *packet = nullptr;
  quint64 serial = 0;
  bool armed = false; // looking for its start string
  bool collecting = false;
  // Start string as compiled; recompiled when the packet's fields change.
  QByteArray startText;
  Matcher start;
  int startState = 0;
  // Collection of one packet; settings taken when its start string is seen.
  QByteArray data;
  qsizetype startLen = 0;
  int endCond = ecNone;
  qsizetype size = 0;
  Matcher end;
  int endState = 0;
  QTimer *timeout = nullptr;
};

struct Event {
  enum Kind { Trigger, Packet } kind = Trigger;
  quint64 serial = 0;
  quint16 handle = 0;
  QByteArray data;
};

// Which bytes, and which pairs of bytes, can begin a match of any idle
// matcher. Logger text is full of the start strings' first letters (s, r, l,
// u); their second letters rule out most of those, so the idle scan rarely
// stops. A row of 256 bits of second bytes for each first byte: half a KiB,
// where a bit for every pair would cost 8 KiB a port (qrl-fleet holds
// thousands). First bytes beyond the sixteenth share the last row: a filter
// that lets a few more pairs through is still exact after the matchers run.
struct StartFilter {
  static constexpr int kRows = 16;
  // The byte's row in `seconds`; row 0, all clear, for a byte no matcher
  // starts with, so that a lookup needs no branch.
  std::array<uchar, 256> first{};
  std::array<std::array<quint64, 4>, kRows + 2> seconds{};
  // The distinct first bytes, for comparing 16 input bytes at a time; -1: too many.
  std::array<uchar, kRows> firstList{};
  int firstCount = 0;
  int rows = 0;

  void clear() {
    first.fill(0);
    for (auto &row : seconds)
      row.fill(0);
    firstCount = 0;
    rows = 0;
  }
  void add(const Matcher &m) {
    m.forFirstBytes([&](uchar a) {
      if (!first[a]) {
        if (firstCount >= 0)
          firstCount = firstCount < kRows ? firstCount + 1 : -1; // -1: the pair scan alone
        if (firstCount > 0)
          firstList[size_t(firstCount - 1)] = a;
        first[a] = uchar(1 + std::min(rows++, int(kRows)));
      }
      auto &row = seconds[first[a]];
      for (int b = 0; b < 256; ++b)
        if (m.size() == 1 || (m.fold ? kUpper[b] : uchar(b)) == m.pat[1])
          row[size_t(b) >> 6] |= quint64(1) << (b & 63);
    });
  }
  bool pair(const uchar *p) const { return (seconds[first[p[0]]][p[1] >> 6] >> (p[1] & 63)) & 1; }
};

// Skip bytes no idle matcher can start on; the common case on a quiet stream.
inline const uchar *skipIdle(const uchar *p, const uchar *e, const StartFilter &f) {
#if defined(__SSE2__)
  if (f.firstCount > 0) {
    __m128i wanted[16];
    for (int k = 0; k < f.firstCount; ++k)
      wanted[k] = _mm_set1_epi8(char(f.firstList[size_t(k)]));
    while (e - p > 16) {
      const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      __m128i hit = _mm_cmpeq_epi8(in, wanted[0]);
      for (int k = 1; k < f.firstCount; ++k)
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(in, wanted[k]));
      for (unsigned bits = unsigned(_mm_movemask_epi8(hit)); bits; bits &= bits - 1) {
        const uchar *at = p + std::countr_zero(bits);
        if (f.pair(at))
          return at;
      }
      p += 16;
    }
  }
#endif
  while (e - p >= 5) {
    if (f.pair(p))
      return p;
    if (f.pair(p + 1))
      return p + 1;
    if (f.pair(p + 2))
      return p + 2;
    if (f.pair(p + 3))
      return p + 3;
    p += 4;
  }
  while (e - p >= 2 && !f.pair(p))
    ++p;
  // The last byte's successor is in the next read: judge it by itself.
  if (e - p == 1 && !f.first[*p])
    ++p;
  return p;
}

} // namespace

struct TriggerSet::Impl {
  TriggerSet *q;
  explicit Impl(TriggerSet *owner) : q(owner) {}

  bool portOpen = false;
  quint64 nextSerial = 1;
  quint16 nextHandle = 1;

  // Data triggers, in the order added.
  std::vector<DataTrigger> triggers;
  StartFilter trigFirst;
  std::array<quint64, 256> trigFirstMask{};
  quint64 trigActive = 0; // triggers with a partial match
  bool trigMany = false;

  std::vector<TimerTrigger> timers;

  // Packets, in the order registered: on a tie the first one wins.
  std::vector<std::unique_ptr<PacketSlot>> packets;
  // May hold packets no longer armed (a superset filters correctly), so that
  // the disarm and re-arm around every packet do not rebuild it.
  StartFilter pktFirst;
  std::vector<quint64> pktFiltered;
  bool pktFilterStale = true;
  std::array<quint64, 256> pktFirstMask{};
  quint64 pktActive = 0;
  bool pktMany = false;
  bool pktAnyArmed = false;
  PacketSlot *collector = nullptr;
  // The stream's last bytes, enough to hand over a start string split across reads.
  QByteArray history;
  qsizetype historyLen = 0;

  // Input not yet matched: the caller's view, then copies of bytes that
  // arrived from inside a handler. Nothing here is held across an emit.
  QByteArrayView cur;
  qsizetype curPos = 0;
  QByteArray curOwned;
  std::deque<QByteArray> pending;
  std::deque<Event> events;
  int depth = 0;
  bool retryQueued = false;
  // The outermost caller's progress report, and whether `cur` is its buffer.
  const std::function<void(qsizetype)> *reached = nullptr;
  bool curIsCaller = false;

  // ---- handles ----
  // A session holds a handful at a time: a search costs less than a table of
  // all 65535 for every port (thousands of them in qrl-fleet).
  bool handleTaken(quint16 h) const {
    return std::any_of(triggers.begin(), triggers.end(),
                       [h](const DataTrigger &t) { return t.handle == h; }) ||
           std::any_of(timers.begin(), timers.end(),
                       [h](const TimerTrigger &t) { return t.handle == h; });
  }
  quint16 allocHandle() {
    for (int tries = 0; tries < 65535; ++tries) {
      const quint16 h = nextHandle;
      nextHandle = nextHandle == 65535 ? 1 : quint16(nextHandle + 1);
      if (!handleTaken(h))
        return h;
    }
    throw PortError(QStringLiteral("No free trigger handle"));
  }

  // ---- data triggers ----
  void rebuildTriggerTables() {
    trigFirst.clear();
    trigFirstMask.fill(0);
    trigActive = 0;
    trigMany = triggers.size() > size_t(kMaskBits);
    for (size_t i = 0; i < triggers.size(); ++i) {
      DataTrigger &t = triggers[i];
      if (t.state > 0 && !trigMany)
        trigActive |= quint64(1) << i;
      trigFirst.add(t.m);
      t.m.forFirstBytes([&](uchar c) {
        if (!trigMany)
          trigFirstMask[c] |= quint64(1) << i;
      });
    }
  }

  // Steps the triggers over [p, e) up to the first byte on which any fires;
  // returns the position after that byte (or e) and lists who fired.
  const uchar *scanTriggers(const uchar *p, const uchar *e, std::vector<size_t> &fired) {
    if (triggers.empty())
      return e;
    if (trigMany) {
      while (p < e) {
        const uchar c = *p++;
        for (size_t i = 0; i < triggers.size(); ++i) {
          DataTrigger &t = triggers[i];
          t.state = t.m.step(t.state, c);
          if (t.state == t.m.size()) {
            t.state = t.m.afterMatch();
            fired.push_back(i);
          }
        }
        if (!fired.empty())
          return p;
      }
      return e;
    }
    while (p < e) {
      if (!trigActive) {
        p = skipIdle(p, e, trigFirst);
        if (p == e)
          break;
      }
      const uchar c = *p++;
      quint64 todo = trigActive | trigFirstMask[c];
      quint64 active = 0;
      while (todo) {
        const int i = std::countr_zero(todo);
        todo &= todo - 1;
        DataTrigger &t = triggers[size_t(i)];
        t.state = t.m.step(t.state, c);
        if (t.state == t.m.size()) {
          t.state = t.m.afterMatch();
          fired.push_back(size_t(i));
        }
        if (t.state > 0)
          active |= quint64(1) << i;
      }
      trigActive = active;
      if (!fired.empty())
        return p; // bits come lowest first: already in the order added
    }
    return e;
  }

  // ---- packets ----
  PacketSlot *slotOf(const TApdDataPacket *packet) const {
    for (const auto &s : packets)
      if (s->packet == packet)
        return s.get();
    return nullptr;
  }
  PacketSlot *slotBySerial(quint64 serial) const {
    for (const auto &s : packets)
      if (s->serial == serial)
        return s.get();
    return nullptr;
  }

  void rebuildPacketTables() {
    if (pktFilterStale) {
      pktFirst.clear();
      pktFiltered.clear();
      pktFilterStale = false;
    }
    pktFirstMask.fill(0);
    pktActive = 0;
    pktAnyArmed = false;
    pktMany = packets.size() > size_t(kMaskBits);
    historyLen = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      PacketSlot &s = *packets[i];
      if (!s.armed || s.start.empty())
        continue;
      pktAnyArmed = true;
      historyLen = std::max<qsizetype>(historyLen, s.start.size());
      if (s.startState > 0 && !pktMany)
        pktActive |= quint64(1) << i;
      if (std::find(pktFiltered.begin(), pktFiltered.end(), s.serial) == pktFiltered.end()) {
        pktFirst.add(s.start);
        pktFiltered.push_back(s.serial);
      }
      s.start.forFirstBytes([&](uchar c) {
        if (!pktMany)
          pktFirstMask[c] |= quint64(1) << i;
      });
    }
  }

  void compileStart(PacketSlot &s) {
    s.startState = 0;
    if (!s.start.empty() && s.startText == s.packet->StartString &&
        s.start.fold == s.packet->IgnoreCase)
      return;
    s.startText = s.packet->StartString;
    s.start.set(s.startText, s.packet->IgnoreCase);
    pktFilterStale = true;
  }

  // A handler or the session may edit StartString/IgnoreCase of an armed packet.
  void refreshStartStrings() {
    bool changed = false;
    for (const auto &s : packets) {
      if (!s->armed)
        continue;
      if (s->packet->StartString != s->startText || s->packet->IgnoreCase != s->start.fold) {
        compileStart(*s);
        changed = true;
      }
    }
    if (changed)
      rebuildPacketTables();
  }

  void stopCollecting(PacketSlot &s) {
    s.collecting = false;
    s.data = QByteArray();
    if (s.timeout)
      s.timeout->stop();
    if (collector == &s)
      collector = nullptr;
  }

  // Brings a packet's arming in line with Enabled and the port.
  void updateArm(PacketSlot &s) {
    const bool want = s.packet->m_enabled && portOpen;
    if (!want) {
      if (s.collecting)
        stopCollecting(s);
      s.armed = false;
      s.startState = 0;
    } else if (!s.armed && !s.collecting) {
      s.armed = true;
      compileStart(s);
    }
    rebuildPacketTables();
  }

  // Time-out or overflow: the bytes go, the packet stays off until enabled again.
  void dropCollection(PacketSlot &s) {
    stopCollecting(s);
    s.armed = false;
    s.packet->m_enabled = false;
    rebuildPacketTables();
  }

  QByteArray lastBytes(const uchar *segStart, const uchar *end, qsizetype n) const {
    const qsizetype inSeg = end - segStart;
    if (inSeg >= n)
      return QByteArray(reinterpret_cast<const char *>(end - n), n);
    QByteArray out = history.right(n - inSeg);
    out.append(reinterpret_cast<const char *>(segStart), inSeg);
    return out;
  }

  void keepHistory(const uchar *segStart, const uchar *end) {
    if (historyLen == 0)
      return;
    const qsizetype n = end - segStart;
    if (n >= historyLen) {
      history = QByteArray(reinterpret_cast<const char *>(end - historyLen), historyLen);
    } else {
      history.append(reinterpret_cast<const char *>(segStart), n);
      if (history.size() > historyLen)
        history.remove(0, history.size() - historyLen);
    }
  }

  // The packet is complete: disarm it and queue its delivery.
  void complete(PacketSlot &s, qsizetype endLen, Event &ev) {
    QByteArray data = std::move(s.data);
    if (!s.packet->IncludeStrings) {
      const qsizetype inner = std::max<qsizetype>(0, data.size() - s.startLen - endLen);
      data = data.mid(s.startLen, inner);
    }
    stopCollecting(s);
    s.armed = false;
    s.packet->m_enabled = false;
    rebuildPacketTables();
    ev.kind = Event::Packet;
    ev.serial = s.serial;
    ev.data = std::move(data);
  }

  // Start string seen: either the packet is complete already or it collects.
  bool begin(PacketSlot &s, QByteArray startBytes, Event &ev) {
    const TApdDataPacket &pk = *s.packet;
    s.data = std::move(startBytes);
    s.startLen = s.data.size();
    s.endCond = pk.EndCond & (ecString | ecPacketSize);
    s.size = pk.PacketSize;
    s.end.set(pk.EndString, pk.IgnoreCase);
    s.endState = 0;
    // Everyone else forgets their partial starts: this packet owns the stream now.
    for (const auto &o : packets)
      o->startState = 0;
    pktActive = 0;
    const bool sizeDone = (s.endCond & ecPacketSize) && s.size <= s.startLen;
    const bool emptyEnd = (s.endCond & ecString) && s.end.empty();
    if (s.endCond == ecNone || sizeDone || emptyEnd) {
      complete(s, 0, ev);
      return true;
    }
    s.collecting = true;
    s.armed = false;
    collector = &s;
    if (pk.TimeOut > 0) {
      if (!s.timeout) {
        s.timeout = new QTimer(q);
        s.timeout->setSingleShot(true);
        const quint64 serial = s.serial;
        QObject::connect(s.timeout, &QTimer::timeout, q, [this, serial] {
          if (PacketSlot *t = slotBySerial(serial); t && t->collecting)
            dropCollection(*t);
        });
      }
      s.timeout->start(ticks(pk.TimeOut));
    }
    rebuildPacketTables();
    return false;
  }

  // Feeds the collecting packet; returns the position after its last byte if it completes.
  const uchar *collect(PacketSlot &s, const uchar *p, const uchar *e, Event &ev, bool &done) {
    qsizetype n = e - p;
    if (s.endCond & ecPacketSize)
      n = std::min<qsizetype>(n, s.size - s.data.size());
    n = std::min<qsizetype>(n, kMaxPacketBytes - s.data.size());
    const uchar *stop = p + n;
    if (s.endCond & ecString) {
      const Matcher &m = s.end;
      const uchar first = m.pat[0];
      const bool plainFirst = !m.fold || first < 'A' || first > 'Z';
      const uchar *q2 = p;
      while (q2 < stop) {
        if (s.endState == 0) {
          if (plainFirst) {
            const void *hit = std::memchr(q2, first, size_t(stop - q2));
            if (!hit)
              break;
            q2 = static_cast<const uchar *>(hit);
          } else {
            while (q2 < stop && kUpper[*q2] != first)
              ++q2;
            if (q2 == stop)
              break;
          }
        }
        s.endState = m.step(s.endState, *q2++);
        if (s.endState == m.size()) {
          s.data.append(reinterpret_cast<const char *>(p), q2 - p);
          complete(s, m.size(), ev);
          done = true;
          return q2;
        }
      }
    }
    s.data.append(reinterpret_cast<const char *>(p), n);
    if ((s.endCond & ecPacketSize) && s.data.size() >= s.size) {
      complete(s, 0, ev);
      done = true;
    } else if (s.data.size() >= kMaxPacketBytes) {
      dropCollection(s);
    }
    return stop;
  }

  // Steps the packets over [p, e) up to the first byte that completes one.
  const uchar *scanPackets(const uchar *p, const uchar *e, Event &ev, bool &done) {
    const uchar *const segStart = p;
    done = false;
    while (p < e && !done) {
      if (collector) {
        p = collect(*collector, p, e, ev, done);
        continue;
      }
      if (!pktAnyArmed) {
        p = e;
        break;
      }
      if (!pktActive && !pktMany) {
        p = skipIdle(p, e, pktFirst);
        if (p == e)
          break;
      }
      const uchar c = *p++;
      PacketSlot *winner = nullptr;
      if (pktMany) {
        for (const auto &s : packets) {
          if (!s->armed || s->start.empty())
            continue;
          s->startState = s->start.step(s->startState, c);
          if (s->startState == s->start.size() && !winner)
            winner = s.get();
        }
      } else {
        quint64 todo = pktActive | pktFirstMask[c];
        quint64 active = 0;
        while (todo) {
          const int i = std::countr_zero(todo);
          todo &= todo - 1;
          PacketSlot &s = *packets[size_t(i)];
          s.startState = s.start.step(s.startState, c);
          if (s.startState == s.start.size() && !winner)
            winner = &s;
          if (s.startState > 0)
            active |= quint64(1) << i;
        }
        pktActive = active;
      }
      if (winner)
        done = begin(*winner, lastBytes(segStart, p, winner->start.size()), ev);
    }
    keepHistory(segStart, p);
    return p;
  }

  // ---- the pump ----
  bool nextInput() {
    if (curPos < cur.size())
      return true;
    if (pending.empty()) {
      cur = {};
      curPos = 0;
      curOwned.clear();
      return false;
    }
    curOwned = std::move(pending.front());
    pending.pop_front();
    cur = curOwned;
    curPos = 0;
    curIsCaller = false;
    return true;
  }

  // Matches queued input and delivers events in stream order. A handler may
  // feed more bytes (a nested receive): it continues from here, so nothing is
  // reordered and nothing waits for a modal box to close.
  void drain() {
    QPointer<TriggerSet> alive(q);
    std::vector<size_t> fired;
    std::vector<int> saved;
    while (true) {
      if (!events.empty()) {
        Event ev = std::move(events.front());
        events.pop_front();
        if (curIsCaller && reached && *reached) {
          (*reached)(curPos);
          if (!alive)
            return;
        }
        dispatch(ev);
        if (!alive)
          return;
        continue;
      }
      if (!nextInput())
        return;
      const uchar *base = reinterpret_cast<const uchar *>(cur.data());
      const uchar *p = base + curPos;
      const uchar *e = base + std::min(cur.size(), curPos + kLookAheadBytes);

      saved.clear();
      for (const DataTrigger &t : triggers)
        saved.push_back(t.state);
      const quint64 savedActive = trigActive;
      fired.clear();
      const uchar *tEnd = scanTriggers(p, e, fired);

      Event pev;
      bool pDone = false;
      const uchar *pEnd = scanPackets(p, tEnd, pev, pDone);
      if (pDone && pEnd < tEnd) {
        // A packet completes first: its handler must run before the triggers
        // see the later bytes, so step them again only that far.
        for (size_t i = 0; i < triggers.size(); ++i)
          triggers[i].state = saved[i];
        trigActive = savedActive;
        fired.clear();
        scanTriggers(p, pEnd, fired);
        tEnd = pEnd;
      }
      curPos = tEnd - base;
      for (size_t i : fired) {
        Event ev;
        ev.kind = Event::Trigger;
        ev.serial = triggers[i].serial;
        ev.handle = triggers[i].handle;
        events.push_back(std::move(ev));
      }
      if (pDone)
        events.push_back(std::move(pev));
    }
  }

  void dispatch(Event &ev) {
    if (ev.kind == Event::Trigger) {
      // Removed by an earlier handler for the same byte: stays silent.
      const bool present = std::any_of(triggers.begin(), triggers.end(),
                                       [&](const DataTrigger &t) { return t.serial == ev.serial; });
      if (present)
        emit q->triggered(TriggerKind::Data, ev.handle);
      return;
    }
    PacketSlot *s = slotBySerial(ev.serial);
    if (!s)
      return;
    QPointer<TApdDataPacket> packet(s->packet);
    // A handler may destroy the whole set (its session window closes): then
    // nothing of ours may be touched after it returns.
    QPointer<TriggerSet> alive(q);
    try {
      emit packet->OnPacket(ev.data);
      if (alive && packet && slotBySerial(ev.serial))
        emit packet->OnStringPacket(ev.data);
    } catch (...) {
      if (alive)
        rearm(ev.serial, packet);
      throw;
    }
    if (alive)
      rearm(ev.serial, packet);
  }

  // After the handlers: the handler may have switched AutoEnable or changed the next size.
  void rearm(quint64 serial, const QPointer<TApdDataPacket> &packet) {
    PacketSlot *s = slotBySerial(serial);
    if (!packet || !s)
      return;
    if (packet->AutoEnable)
      packet->m_enabled = true;
    updateArm(*s);
    refreshStartStrings();
  }

  // A handler threw: keep the unmatched bytes (the caller's buffer is going
  // away) and finish them from the event loop.
  void rescue() {
    if (curPos < cur.size())
      pending.emplace_front(cur.data() + curPos, cur.size() - curPos);
    cur = {};
    curPos = 0;
    curOwned.clear();
    curIsCaller = false;
    if ((!pending.empty() || !events.empty()) && !retryQueued) {
      retryQueued = true;
      QTimer::singleShot(0, q, [this] {
        retryQueued = false;
        q->receive({});
      });
    }
  }
};

TriggerSet::TriggerSet(QObject *parent) : QObject(parent), d(new Impl(this)) {}

TriggerSet::~TriggerSet() {
  for (const auto &s : d->packets)
    s->packet->m_set = nullptr;
  delete d;
}

quint16 TriggerSet::AddDataTrigger(const QByteArray &bytes, bool ignoreCase) {
  if (bytes.isEmpty() || bytes.size() > kMaxTriggerBytes)
    throw PortError(tr("A data trigger must be 1 to %1 bytes long, not %2")
                        .arg(kMaxTriggerBytes)
                        .arg(bytes.size()));
  DataTrigger t;
  t.handle = d->allocHandle();
  t.serial = d->nextSerial++;
  t.m.set(bytes, ignoreCase);
  d->triggers.push_back(std::move(t));
  d->rebuildTriggerTables();
  return d->triggers.back().handle;
}

quint16 TriggerSet::AddTimerTrigger() {
  TimerTrigger t;
  t.handle = d->allocHandle();
  t.timer = new QTimer(this);
  t.timer->setSingleShot(true);
  const quint16 handle = t.handle;
  connect(t.timer, &QTimer::timeout, this,
          [this, handle] { emit triggered(TriggerKind::Timer, handle); });
  d->timers.push_back(t);
  return handle;
}

void TriggerSet::SetTimerTrigger(quint16 handle, int ticks, bool activate) {
  auto it = std::find_if(d->timers.begin(), d->timers.end(),
                         [&](const TimerTrigger &t) { return t.handle == handle; });
  if (it == d->timers.end())
    throw PortError(tr("%1 is not a timer trigger").arg(handle));
  if (activate)
    it->timer->start(qrl::ticks(std::max(ticks, 0)));
  else
    it->timer->stop();
}

bool TriggerSet::mayReceiveLate() const {
  return d->triggers.empty() &&
         std::none_of(d->packets.begin(), d->packets.end(),
                      [](const auto &slot) {
                        return (slot->armed || slot->collecting) && !slot->packet->Passive;
                      });
}

void TriggerSet::RemoveTrigger(quint16 handle) {
  // Unknown handles are ignored: a session may remove what already went.
  auto dt = std::find_if(d->triggers.begin(), d->triggers.end(),
                         [&](const DataTrigger &t) { return t.handle == handle; });
  if (dt != d->triggers.end()) {
    d->triggers.erase(dt);
    d->rebuildTriggerTables();
    return;
  }
  auto tt = std::find_if(d->timers.begin(), d->timers.end(),
                         [&](const TimerTrigger &t) { return t.handle == handle; });
  if (tt != d->timers.end()) {
    // deleteLater: the timer may be the one whose signal is running now.
    tt->timer->stop();
    tt->timer->disconnect(this);
    tt->timer->deleteLater();
    d->timers.erase(tt);
  }
}

void TriggerSet::addPacket(TApdDataPacket *packet) {
  if (!packet || d->slotOf(packet))
    return;
  auto s = std::make_unique<PacketSlot>();
  s->packet = packet;
  s->serial = d->nextSerial++;
  packet->m_set = this;
  d->packets.push_back(std::move(s));
  d->updateArm(*d->packets.back());
}

void TriggerSet::removePacket(TApdDataPacket *packet) {
  auto it = std::find_if(d->packets.begin(), d->packets.end(),
                         [&](const auto &s) { return s->packet == packet; });
  if (it == d->packets.end())
    return;
  if (d->collector == it->get())
    d->collector = nullptr;
  if ((*it)->timeout) {
    (*it)->timeout->disconnect(this);
    (*it)->timeout->deleteLater();
  }
  packet->m_set = nullptr;
  d->packets.erase(it);
  d->pktFilterStale = true;
  d->rebuildPacketTables();
}

void TriggerSet::packetChanged(TApdDataPacket *packet) {
  if (PacketSlot *s = d->slotOf(packet))
    d->updateArm(*s);
}

void TriggerSet::setPortOpen(bool open) {
  if (d->portOpen == open)
    return;
  d->portOpen = open;
  // A new connection starts clean: no partial match carries over.
  for (DataTrigger &t : d->triggers)
    t.state = 0;
  d->rebuildTriggerTables();
  d->history.clear();
  for (const auto &s : d->packets) {
    s->armed = false;
    if (s->collecting)
      d->stopCollecting(*s);
    d->updateArm(*s);
  }
}

bool TriggerSet::portOpen() const { return d->portOpen; }

void TriggerSet::receive(QByteArrayView bytes) { receive(bytes, {}); }

void TriggerSet::receive(QByteArrayView bytes, const std::function<void(qsizetype)> &reached) {
  QPointer<TriggerSet> alive(this);
  ++d->depth;
  if (d->depth == 1 && d->cur.isEmpty() && d->pending.empty()) {
    d->cur = bytes; // no copy on the usual path
    d->curPos = 0;
    d->curIsCaller = true;
    d->reached = &reached;
  } else if (!bytes.isEmpty()) {
    d->pending.emplace_back(bytes.data(), bytes.size());
  }
  try {
    d->refreshStartStrings();
    d->drain();
  } catch (...) {
    if (alive && --d->depth == 0) {
      d->reached = nullptr;
      d->rescue();
    }
    throw;
  }
  if (alive && --d->depth == 0) {
    d->reached = nullptr;
    d->curIsCaller = false;
  }
}

} // namespace qrl
