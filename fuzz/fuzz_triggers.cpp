// The trigger and packet matcher against a plain byte-at-a-time model: random
// data triggers and packets, the stream cut into random reads, and handlers
// that add and remove triggers, switch and delete packets, feed more bytes,
// throw, or destroy the whole set. Both sides must report the same events in
// the same order, and the set must never touch freed memory (ASan).
//
// The model matches each trigger and packet by comparing the tail of the bytes
// it has seen with its string; what happens around an event (disarming,
// re-arming, who forgets what) follows the matcher's documented rules.
#include "comms/datapacket.h"
#include "comms/triggers.h"

#include <QByteArray>
#include <QCoreApplication>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <vector>

using namespace qrl;

namespace {

// A small alphabet, so that strings and streams meet often; case matters.
QByteArray alphabetBytes(const std::vector<uint8_t> &raw) {
  static constexpr char kAlphabet[] = {'A', 'B', 'a', 'b', '\r', 'C'};
  QByteArray out;
  // The array has no terminating NUL, so sizeof is the number of letters, 6: byte 7 gives index 1,
  // 'B'.
  for (uint8_t b : raw)
    out += kAlphabet[b % sizeof kAlphabet];
  return out;
}

// Folds ASCII letters only, on its own copy of the bytes.
QByteArray fold(QByteArray s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z')
      c = char(c - 'a' + 'A');
  return s;
}

// An empty pattern matches nothing, and neither does a window still shorter than the pattern. With
// ignoreCase, window "CaB" ends with "ab", since both tails fold to "AB".
bool endsWith(const QByteArray &window, const QByteArray &pattern, bool ignoreCase) {
  if (pattern.isEmpty() || window.size() < pattern.size())
    return false;
  const QByteArray tail = window.right(pattern.size());
  return ignoreCase ? fold(tail) == fold(pattern) : tail == pattern;
}

// Bit 1 of endCond ends a packet at its end string, bit 2 at its size; with both set the first one
// met ends it, and with 0 the start string alone is the packet. The size counts the start string
// as well.
struct PacketSpec {
  QByteArray start, end;
  int endCond = 0, size = 0;
  bool include = true, ignoreCase = true, autoEnable = true, enabled = true;
};

enum ActionKind {
  Nothing,
  AddTrigger,
  RemoveTrigger,
  Throw,
  ToggleEnabled,
  SetSize,
  ToggleAutoEnable,
  DeletePacket,
  Feed,
  DeleteSet,
  kActionKinds
};

// What one handler call does. The param is reduced modulo the current list size where it is used,
// so it stays a valid index however many triggers or packets there are by then.
struct Action {
  ActionKind kind = Nothing;
  int param = 0;
  QByteArray bytes; // AddTrigger's pattern, Feed's bytes
  bool ignoreCase = false;
};

struct Thrown {};

// ---------------------------------------------------------------- the model

class Model {
public:
  std::vector<QString> events;
  // Stream offset after the byte of every event about to be handled, handled
  // or skipped (its trigger or packet gone meanwhile).
  std::vector<qsizetype> attempts;

  // Keeps a reference, so the list must outlive the model. The model and the real set each step
  // through it with their own index; they stay in step as long as their events agree.
  Model(const std::vector<Action> &actions) : m_actions(actions) {}

  // Ids count up and are not reused after a removal. The window starts empty, so bytes that came
  // before the trigger was added cannot help it match.
  void addTrigger(const QByteArray &pattern, bool ignoreCase) {
    m_triggers.push_back({m_nextTrigger++, pattern, ignoreCase, {}});
  }
  // The id is the index in m_packets. Deleting a packet only clears its alive flag, so later ids
  // and indices do not shift.
  void addPacket(const PacketSpec &spec) {
    MPacket p;
    p.id = int(m_packets.size());
    p.spec = spec;
    p.enabled = spec.enabled;
    m_packets.push_back(p);
    updateArm(m_packets.back());
  }

  // One read: bytes in, then the retry after each throw, as the event loop would.
  void receive(const QByteArray &bytes) {
    // The bytes are queued once, before the loop. After a throw, pump() goes on with the events
    // and bytes still waiting; the event that threw is already off the queue. Each throw uses up
    // one action, so the retries end.
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    while (!m_dead) {
      try {
        pump();
        return;
      } catch (const Thrown &) {
      }
    }
  }

private:
  struct MTrigger {
    int id;
    QByteArray pattern;
    bool ignoreCase;
    QByteArray window;
  };
  // The fields startLen, endCond, size, end and ignoreCase are taken when the start string
  // matches. A handler that changes spec during a collection therefore affects the next packet,
  // not the current one.
  struct MPacket {
    int id = 0;
    PacketSpec spec;
    bool alive = true, enabled = false, armed = false, collecting = false;
    QByteArray window, data, endWindow, end;
    qsizetype startLen = 0;
    int endCond = 0, size = 0;
    bool ignoreCase = true;
  };
  struct MEvent {
    bool packet;
    int id;
    QByteArray data;
  };

  const std::vector<Action> &m_actions;
  size_t m_nextAction = 0;
  std::vector<MTrigger> m_triggers;
  int m_nextTrigger = 0;
  std::vector<MPacket> m_packets;
  // Index of the one packet that is collecting, or -1. While it is set, no other packet looks for
  // its start string.
  int m_collector = -1;
  std::deque<char> m_bytes;
  std::deque<MEvent> m_events;
  qsizetype m_offset = 0;
  bool m_dead = false;

  // Brings the matching state in line with enabled. Disabling drops a collection and its data;
  // enabling starts with an empty window, but a packet already armed or collecting keeps what it
  // has seen.
  void updateArm(MPacket &p) {
    if (!p.enabled) {
      if (p.collecting)
        stopCollecting(p);
      p.armed = false;
      p.window.clear();
    } else if (!p.armed && !p.collecting) {
      p.armed = true;
      p.window.clear();
    }
  }
  void stopCollecting(MPacket &p) {
    p.collecting = false;
    p.data.clear();
    if (m_collector == p.id)
      m_collector = -1;
  }
  // Queues the finished packet and leaves it disabled until rearm() runs after its handler.
  // Without the strings, "ABaaC" with start "AB" and end "C" gives mid(2, 5 - 2 - 1), which is
  // "aa". A packet ended by its size passes an endLen of 0, so just the start is cut off.
  void complete(MPacket &p, qsizetype endLen) {
    QByteArray data = p.data;
    if (!p.spec.include)
      data = data.mid(p.startLen, std::max<qsizetype>(0, data.size() - p.startLen - endLen));
    stopCollecting(p);
    p.armed = false;
    p.enabled = false;
    m_events.push_back({true, p.id, data});
  }
  void begin(MPacket &p, const QByteArray &startBytes) {
    // startBytes refers to the packet's own window, so its content and length must be taken before
    // the loop below clears the windows. It holds the bytes as received, in their own case, not
    // the spec's string.
    p.data = startBytes;
    p.startLen = startBytes.size();
    p.endCond = p.spec.endCond & 3;
    p.size = p.spec.size;
    p.end = p.spec.end;
    p.ignoreCase = p.spec.ignoreCase;
    p.endWindow.clear();
    for (MPacket &o : m_packets)
      o.window.clear();
    // A start string that already fills the size completes the packet at once and is not cut: size
    // 2 with start "ABA" reports all three bytes if strings are included.
    const bool sizeDone = (p.endCond & 2) && p.size <= p.startLen;
    const bool emptyEnd = (p.endCond & 1) && p.end.isEmpty();
    if (p.endCond == 0 || sizeDone || emptyEnd) {
      complete(p, 0);
      return;
    }
    p.collecting = true;
    p.armed = false;
    m_collector = p.id;
  }

  void step(char c) {
    // Triggers see each byte first, also those that a packet collects, so their events come before
    // a packet's event on the same byte. A match does not clear the window, so "AA" fires twice on
    // "AAA".
    for (MTrigger &t : m_triggers) {
      t.window = (t.window + c).right(TriggerSet::kMaxTriggerBytes);
      if (endsWith(t.window, t.pattern, t.ignoreCase))
        m_events.push_back({false, t.id, {}});
    }
    if (m_collector >= 0) {
      MPacket &p = m_packets[size_t(m_collector)];
      p.data += c;
      if (p.endCond & 1) {
        p.endWindow += c;
        // The end string is tested before the size. When one byte meets both, the end string
        // counts and is stripped if strings are not included.
        if (endsWith(p.endWindow, p.end, p.ignoreCase)) {
          complete(p, p.end.size());
          return;
        }
      }
      if ((p.endCond & 2) && p.data.size() >= p.size)
        complete(p, 0);
      return;
    }
    MPacket *winner = nullptr;
    // When several start strings end on the same byte, the packet added first wins. A packet with
    // an empty start string never begins.
    for (MPacket &p : m_packets) {
      if (!p.alive || !p.armed || p.spec.start.isEmpty())
        continue;
      p.window = (p.window + c).right(p.spec.start.size());
      if (!winner && endsWith(p.window, p.spec.start, p.spec.ignoreCase))
        winner = &p;
    }
    if (winner)
      begin(*winner, winner->window);
  }

  // Handles all waiting events before taking the next byte, so whatever a handler changes already
  // holds for that byte. It is re-entered from act() on Feed; the inner call then works off the
  // remaining events and bytes before the outer handler returns.
  void pump() {
    while (!m_dead) {
      if (!m_events.empty()) {
        // Copied and removed before the handler runs, because a nested pump() or a throw must not
        // meet the same event again.
        MEvent ev = m_events.front();
        m_events.pop_front();
        dispatch(ev);
        continue;
      }
      if (m_bytes.empty())
        return;
      const char c = m_bytes.front();
      m_bytes.pop_front();
      ++m_offset;
      step(c);
    }
  }

  void dispatch(const MEvent &ev) {
    attempts.push_back(m_offset);
    if (!ev.packet) {
      // A handler that ran earlier for the same byte may have removed this trigger. The event is
      // then dropped without a record and without using an action.
      const bool present = std::any_of(m_triggers.begin(), m_triggers.end(),
                                       [&](const MTrigger &t) { return t.id == ev.id; });
      if (!present)
        return;
      record(QStringLiteral("T%1").arg(ev.id));
      act();
      return;
    }
    MPacket &p = m_packets[size_t(ev.id)];
    if (!p.alive)
      return;
    record(QStringLiteral("P%1:%2").arg(ev.id).arg(QString::fromLatin1(ev.data.toHex())));
    try {
      // The packet is re-armed even when its handler throws; otherwise it would stay disabled
      // after the retry.
      act();
    } catch (const Thrown &) {
      rearm(ev.id);
      throw;
    }
    rearm(ev.id);
  }
  // Reads autoEnable after the handler, so a handler that toggles it decides about its own packet.
  // A packet deleted in its handler, or a deleted set, is left alone.
  void rearm(int id) {
    MPacket &p = m_packets[size_t(id)];
    if (m_dead || !p.alive)
      return;
    if (p.spec.autoEnable)
      p.enabled = true;
    updateArm(p);
  }
  void record(const QString &what) { events.push_back(what); }

  MPacket *livePacket(int param) {
    if (m_packets.empty())
      return nullptr;
    MPacket &p = m_packets[size_t(param) % m_packets.size()];
    return p.alive ? &p : nullptr;
  }

  void act() {
    if (m_nextAction >= m_actions.size())
      return;
    // The index moves on before the action runs, so events raised inside a Feed take the following
    // actions and a throw is not repeated. The finite list also bounds how deep feeds can nest.
    const Action &a = m_actions[m_nextAction++];
    switch (a.kind) {
    case AddTrigger:
      addTrigger(a.bytes, a.ignoreCase);
      break;
    case RemoveTrigger:
      if (!m_triggers.empty())
        m_triggers.erase(m_triggers.begin() + a.param % int(m_triggers.size()));
      break;
    case Throw:
      throw Thrown{};
    case ToggleEnabled:
      if (MPacket *p = livePacket(a.param)) {
        p->enabled = !p->enabled;
        updateArm(*p);
      }
      break;
    case SetSize:
      if (MPacket *p = livePacket(a.param))
        p->spec.size = a.param % 7;
      break;
    case ToggleAutoEnable:
      if (MPacket *p = livePacket(a.param))
        p->spec.autoEnable = !p->spec.autoEnable;
      break;
    case DeletePacket:
      // Clearing the collector lets the other packets look for their start strings again from the
      // next byte.
      if (MPacket *p = livePacket(a.param)) {
        if (m_collector == p->id)
          m_collector = -1;
        p->alive = false;
      }
      break;
    case Feed:
      // Fed bytes go behind those of the current read that still wait, and are matched before this
      // handler returns.
      m_bytes.insert(m_bytes.end(), a.bytes.begin(), a.bytes.end());
      pump();
      break;
    case DeleteSet:
      m_dead = true;
      break;
    default:
      break;
    }
  }
};

// ---------------------------------------------------------------- the real set

class Real : public QObject {
public:
  std::vector<QString> events;
  // What the set reported before handlers ran on bytes of the caller's read.
  std::vector<qsizetype> reached;

  // Handles are the set's own numbers, so they are mapped to the order of adding, which gives the
  // same event texts as the model.
  Real(const std::vector<Action> &actions) : m_actions(actions) {
    m_set = new TriggerSet;
    m_set->setPortOpen(true);
    QObject::connect(m_set, &TriggerSet::triggered, this, [this](TriggerKind, quint16 handle) {
      record(QStringLiteral("T%1").arg(m_triggerIds.at(handle)));
      act();
    });
  }
  // The set goes first, so the packets left are destroyed after the set they were built on, as
  // also happens after DeleteSet. Pointers already deleted are null, which delete ignores.
  ~Real() override {
    delete m_set;
    for (TApdDataPacket *p : m_packets)
      delete p;
  }

  void addTrigger(const QByteArray &pattern, bool ignoreCase) {
    const quint16 handle = m_set->AddDataTrigger(pattern, ignoreCase);
    m_triggerIds[handle] = m_nextTrigger++;
    m_handles.push_back(handle);
  }
  void addPacket(const PacketSpec &spec) {
    auto *p = new TApdDataPacket(*m_set);
    p->StartString = spec.start;
    p->EndString = spec.end;
    p->EndCond = spec.endCond;
    p->PacketSize = spec.size;
    p->IncludeStrings = spec.include;
    p->IgnoreCase = spec.ignoreCase;
    p->AutoEnable = spec.autoEnable;
    p->TimeOut = 0; // no clock in here
    const int id = int(m_packets.size());
    QObject::connect(p, &TApdDataPacket::OnPacket, this, [this, id](const QByteArray &data) {
      record(QStringLiteral("P%1:%2").arg(id).arg(QString::fromLatin1(data.toHex())));
      act();
    });
    m_packets.push_back(p);
    // Enabled last, when the fields, the handler and the entry in m_packets are all in place.
    p->setEnabled(spec.enabled);
  }

  void receive(const QByteArray &bytes) {
    // The set reports positions within the read; adding the start of the read gives the stream
    // offset the model uses. After 64 earlier bytes, a report of 3 becomes 67.
    const std::function<void(qsizetype)> reached = [this](qsizetype n) {
      this->reached.push_back(m_chunkStart + n);
    };
    m_chunkStart = m_offset;
    m_offset += bytes.size();
    bool first = true;
    // After a throw the bytes are not passed again, as that would match them twice; an empty read
    // makes the set go on with what it still holds. The loop also ends when a handler has deleted
    // the set.
    while (m_set) {
      try {
        if (first)
          m_set->receive(bytes, reached);
        else
          m_set->receive({});
        return;
      } catch (const Thrown &) {
        first = false;
      }
    }
  }

private:
  const std::vector<Action> &m_actions;
  size_t m_nextAction = 0;
  TriggerSet *m_set = nullptr;
  std::map<quint16, int> m_triggerIds;
  std::vector<quint16> m_handles; // live triggers, in the order added
  int m_nextTrigger = 0;
  std::vector<TApdDataPacket *> m_packets;
  qsizetype m_offset = 0, m_chunkStart = 0;

  void record(const QString &what) { events.push_back(what); }
  TApdDataPacket *livePacket(int param) {
    return m_packets.empty() ? nullptr : m_packets[size_t(param) % m_packets.size()];
  }

  // Must choose its targets exactly as the model's act() does, with the same modulo and the same
  // order of lists, or the two sides drift apart without any matcher error.
  void act() {
    if (m_nextAction >= m_actions.size())
      return;
    const Action &a = m_actions[m_nextAction++];
    switch (a.kind) {
    case AddTrigger:
      addTrigger(a.bytes, a.ignoreCase);
      break;
    case RemoveTrigger:
      if (!m_handles.empty()) {
        const auto it = m_handles.begin() + a.param % int(m_handles.size());
        m_set->RemoveTrigger(*it);
        m_handles.erase(it);
      }
      break;
    case Throw:
      throw Thrown{};
    case ToggleEnabled:
      if (TApdDataPacket *p = livePacket(a.param))
        p->setEnabled(!p->enabled());
      break;
    case SetSize:
      if (TApdDataPacket *p = livePacket(a.param))
        p->PacketSize = a.param % 7;
      break;
    case ToggleAutoEnable:
      if (TApdDataPacket *p = livePacket(a.param))
        p->AutoEnable = !p->AutoEnable;
      break;
    case DeletePacket:
      if (!m_packets.empty()) {
        // A reference to the slot, so that it can be set to null while later packets keep their
        // index. The packet may be the one whose handler is running.
        TApdDataPacket *&p = m_packets[size_t(a.param) % m_packets.size()];
        delete p;
        p = nullptr;
      }
      break;
    case Feed:
      // Counted here so that the next read starts at the right offset. No report callback is
      // passed, so fed bytes by themselves ask for no reports.
      m_offset += a.bytes.size();
      m_set->receive(a.bytes);
      break;
    case DeleteSet:
      // This runs inside a signal of the set being deleted. The null pointer stops the loop in
      // receive() and keeps the destructor from deleting it again.
      delete m_set;
      m_set = nullptr;
      break;
    default:
      break;
    }
  }
};

void fail(const char *what, size_t index, const QString &real, const QString &model) {
  fprintf(stderr, "triggers: %s at event %zu: set %s, model %s\n", what, index, qPrintable(real),
          qPrintable(model));
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  new QCoreApplication(*argc, *argv); // the set's timers want one
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::pair<QByteArray, bool>> triggers;
  // Sometimes more than fit the matcher's bit masks, for its other path.
  const int triggerCount =
      in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 6) : in.ConsumeIntegralInRange(60, 70);
  for (int i = 0; i < triggerCount; ++i) {
    const auto len = in.ConsumeIntegralInRange<size_t>(1, TriggerSet::kMaxTriggerBytes);
    triggers.emplace_back(alphabetBytes(in.ConsumeBytes<uint8_t>(len)), in.ConsumeBool());
    // ConsumeBytes returns less than asked for once the input runs out, so the pattern can be
    // empty although the length is at least 1.
    if (triggers.back().first.isEmpty())
      triggers.pop_back();
  }
  std::vector<PacketSpec> packets(in.ConsumeIntegralInRange(0, 4));
  for (PacketSpec &p : packets) {
    p.start = alphabetBytes(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 4)));
    p.end = alphabetBytes(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 3)));
    p.endCond = in.ConsumeIntegralInRange(0, 3);
    // Sizes from 0 to 8 against start strings of up to 4 bytes cover both packets that are full at
    // their start and packets that must collect more.
    p.size = in.ConsumeIntegralInRange(0, 8);
    p.include = in.ConsumeBool();
    p.ignoreCase = in.ConsumeBool();
    p.autoEnable = in.ConsumeBool();
    p.enabled = in.ConsumeBool();
  }
  std::vector<Action> actions(in.ConsumeIntegralInRange(0, 24));
  for (Action &a : actions) {
    a.kind = ActionKind(in.ConsumeIntegralInRange(0, kActionKinds - 1));
    a.param = in.ConsumeIntegralInRange(0, 255);
    a.ignoreCase = in.ConsumeBool();
    a.bytes = alphabetBytes(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(1, 4)));
    if (a.bytes.isEmpty())
      a.kind = Nothing;
  }

  Model model(actions);
  {
    // The inner scope destroys the real set and its packets before the processEvents() call at the
    // end.
    Real real(actions);
    // Both sides must get the same additions in the same order, since ids come from that order.
    for (const auto &[pattern, ignoreCase] : triggers) {
      model.addTrigger(pattern, ignoreCase);
      real.addTrigger(pattern, ignoreCase);
    }
    for (const PacketSpec &p : packets) {
      model.addPacket(p);
      real.addPacket(p);
    }
    while (in.remaining_bytes() > 0) {
      const auto len = in.ConsumeIntegralInRange<size_t>(0, 64);
      const QByteArray chunk = alphabetBytes(in.ConsumeBytes<uint8_t>(len));
      model.receive(chunk);
      real.receive(chunk);
    }
    // The common part is compared first, so a failure names the first event that differs; the
    // counts are compared afterwards.
    const size_t n = std::min(real.events.size(), model.events.size());
    for (size_t i = 0; i < n; ++i) {
      if (real.events[i] != model.events[i])
        fail("different event", i, real.events[i], model.events[i]);
    }
    // Each report is made before one event of the caller's read, in order.
    size_t at = 0;
    // The reports must appear among the model's attempts in order, each attempt used once;
    // attempts without a report, such as those on fed bytes, are passed over. With attempts 3, 3,
    // 7 the reports 3, 7 pass, while 3, 3, 3 fail at the third.
    for (size_t i = 0; i < real.reached.size(); ++i) {
      while (at < model.attempts.size() && model.attempts[at] != real.reached[i])
        ++at;
      if (at == model.attempts.size())
        fail("reported position", i, QString::number(real.reached[i]), QStringLiteral("none"));
      ++at;
    }
    if (real.events.size() != model.events.size())
      fail("event count", n, QString::number(real.events.size()),
           QString::number(model.events.size()));
  }
  // Retries the set queued for itself: none may reach freed memory.
  QCoreApplication::processEvents();
  return 0;
}
