#include "comms/tapidevice.h"

#include "comms/port.h"
#include "comms/porterror.h"
#include "platform/comnames.h"
#include "platform/modems.h"
#include "platform/ticks.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTimer>

#include <utility>

#include <functional>

namespace qrl {
namespace {

// Echo off, verbose results, full result set (BUSY, NO DIALTONE), DCD follows
// the carrier, DTR drop hangs up.
constexpr char kInitCommand[] = "ATE0V1X4&C1&D2\r";
constexpr int kInitTicks = 91;     // ~5 s for the modem to answer OK
constexpr int kDialTicks = 1200;   // ~66 s: longer than a modem's own carrier wait
constexpr int kGuardTicks = 20;    // ~1.1 s of silence around "+++"
constexpr int kHangupTicks = 20;   // for the modem to take ATH0 before we close
constexpr int kDcdPollTicks = 9;   // ~0.5 s
constexpr int kMaxLineBytes = 256; // a result line; longer is noise

bool lostDevice(QSerialPort::SerialPortError e) {
  return e == QSerialPort::ResourceError || e == QSerialPort::ReadError ||
         e == QSerialPort::WriteError;
}

// Watches a connected call on a line without DCD for the modem's NO CARRIER,
// which is how it reports the far end gone. The modem sends it as a line of its
// own; the same text inside the call's data (logger text, a file) is data.
class CarrierWatch : public ByteSink {
public:
  std::function<void()> onLost;
  bool mayReceiveLate() const override { return true; }
  void receive(QByteArrayView bytes) override {
    static constexpr QByteArrayView kText("NO CARRIER");
    for (char c : bytes) {
      if (c == '\r' || c == '\n') {
        const bool lost = m_candidate && m_matched == kText.size();
        reset();
        if (lost) {
          onLost();
          return;
        }
      } else if (m_candidate && m_matched < kText.size() && c == kText[m_matched]) {
        ++m_matched;
      } else {
        m_candidate = false;
      }
    }
  }
  // The call starts on a fresh line: its CONNECT line has just ended.
  void reset() {
    m_candidate = true;
    m_matched = 0;
  }

private:
  bool m_candidate = true; // the line so far can still be the result text
  qsizetype m_matched = 0;
};

// Hangs up a modem on a line without DTR: the escape sequence between guard
// times, then ATH0, then the device is closed. It runs on its own, so a session
// window that closes meanwhile still leaves the line hung up.
class ModemHangup : public QObject {
public:
  static inline int running = 0;

  explicit ModemHangup(QSerialPort *line) : QObject(QCoreApplication::instance()), m_line(line) {
    ++running;
    line->setParent(this);
    connect(line, &QSerialPort::readyRead, this, [line] { line->readAll(); });
    connect(line, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) {
      if (lostDevice(e))
        finish();
    });
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ModemHangup::step);
    m_timer.start(ticks(kGuardTicks));
    // The program may be ending with the windows that started us: the line is
    // hung up before it goes (a few seconds at most).
    if (QCoreApplication *app = QCoreApplication::instance())
      connect(app, &QCoreApplication::aboutToQuit, this, [this] {
        QEventLoop untilDone;
        connect(this, &QObject::destroyed, &untilDone, &QEventLoop::quit);
        untilDone.exec();
      });
  }
  ~ModemHangup() override { --running; }
  // Closes the device now; the object goes with the next event loop turn.
  void finish() {
    m_timer.stop();
    if (m_line->isOpen())
      m_line->close();
    deleteLater();
  }

private:
  void step() {
    switch (m_step++) {
    case 0:
      send("+++");
      m_timer.start(ticks(kGuardTicks));
      break;
    case 1:
      send("ATH0\r");
      m_timer.start(ticks(kHangupTicks));
      break;
    default:
      finish();
      break;
    }
  }
  void send(const QByteArray &bytes) {
    m_line->write(bytes);
    m_line->flush();
  }

  QSerialPort *m_line;
  QTimer m_timer;
  int m_step = 0;
};

} // namespace

struct TApdTapiDevice::Impl {
  enum class State { Idle, Init, Dialing, Connected };

  Impl(TApdTapiDevice *owner, TApdWinsockPort *p) : q(owner), port(p) {}

  TApdTapiDevice *q;
  QPointer<TApdWinsockPort> port;
  State state = State::Idle;
  int callId = 0;
  QString failureText;

  QPointer<QSerialPort> modem; // ours while the call is being set up
  QByteArray line;
  QString number;
  QTimer resultTimer;

  CarrierWatch carrier;
  QTimer dcdPoll;
  QMetaObject::Connection portClosedConn;

  QPointer<ModemHangup> hangup; // the escape-sequence hang-up of the last call
  int dialAfterHangup = 0;      // COM number of a call waiting for that hang-up

  void send(QSerialPort *sp, const QByteArray &bytes) {
    sp->write(bytes);
    sp->flush();
  }

  void startDial(int comNumber);
  void onModemBytes();
  void onResult(const QByteArray &result);
  void onConnect();
  void watchResultText();
  void fail(int code, const QString &text = {});
  void failLater(int code, const QString &text);
  void abandonModem(bool abortDial);
  void endConnected(bool byUs);
  void hangUp(QSerialPort *sp);
  void hangupDone();
};

TApdTapiDevice::TApdTapiDevice(TApdWinsockPort *port, QObject *parent)
    : QObject(parent), d(new Impl(this, port)) {
  d->resultTimer.setSingleShot(true);
  connect(&d->resultTimer, &QTimer::timeout, this, [this] { d->fail(cfTimeout); });
  connect(&d->dcdPoll, &QTimer::timeout, this, [this] {
    QSerialPort *sp = d->port ? d->port->serialDevice() : nullptr;
    if (d->state != Impl::State::Connected || !sp)
      return;
    const bool dcd = sp->pinoutSignals() & QSerialPort::DataCarrierDetectSignal;
    if (sp->error() != QSerialPort::NoError && !lostDevice(sp->error())) {
      sp->clearError();
      d->dcdPoll.stop(); // the line stopped reporting DCD: rely on NO CARRIER
      d->watchResultText();
      return;
    }
    if (!dcd)
      d->endConnected(false);
  });
  d->carrier.onLost = [this] {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (d->state == Impl::State::Connected)
            d->endConnected(false);
        },
        Qt::QueuedConnection);
  };
}

TApdTapiDevice::~TApdTapiDevice() {
  if (d->state == Impl::State::Connected && d->port) {
    QObject::disconnect(d->portClosedConn);
    d->port->detach(&d->carrier);
  }
  if (d->modem) {
    d->modem->close();
    delete d->modem;
  }
  // A hang-up under way finishes by itself.
  delete d;
}

bool TApdTapiDevice::callInProgress() const { return d->state != Impl::State::Idle; }

int TApdTapiDevice::hangupsRunning() { return ModemHangup::running; }

QString TApdTapiDevice::lastFailureText() const { return d->failureText; }

void TApdTapiDevice::Dial(const QString &number) {
  if (callInProgress())
    throw PortError(tr("A call is already in progress"));
  if (!d->port || !d->port->TapiMode)
    throw PortError(tr("The port is not set for dial-up"));
  const QString portName = modemPort(SelectedDevice);
  if (portName.isEmpty())
    throw PortError(tr("No modem named \"%1\"").arg(SelectedDevice));
  if (d->port->isOpen())
    throw PortError(tr("A call is already in progress"));
  // Only dial-string characters: a CR or ';' in a number would smuggle in
  // commands of its own.
  static const QRegularExpression dialChars(QStringLiteral("^[0-9*#,!@WwPpTt+ ()-]+$"));
  if (!dialChars.match(number.trimmed()).hasMatch())
    throw PortError(tr("\"%1\" is not a telephone number").arg(number.trimmed()));
  ++d->callId;
  CallFailureCode = cfNone;
  d->failureText.clear();
  d->number = number.trimmed();
  if (d->hangup) {
    // The last call is still being hung up on a line without DTR; a modem
    // that has not heard ATH0 yet would ignore the new dial.
    d->state = Impl::State::Init;
    d->dialAfterHangup = ComNameTable::comNumber(portName);
    return;
  }
  d->startDial(ComNameTable::comNumber(portName));
}

void TApdTapiDevice::Impl::startDial(int comNumber) {
  SerialSettings settings;
  settings.baud = 115200;
  settings.rtsCts = true;
  QSerialPort *sp = nullptr;
  try {
    sp = TApdWinsockPort::openSerialDevice(comNumber, settings, q);
  } catch (const PortError &e) {
    const QString text = e.message();
    const int code = text.contains(QLatin1String("of this program holds it")) ? cfPortInUseHere
                     : text.contains(QLatin1String("in use"))                 ? cfPortInUse
                     : text.contains(QLatin1String("no such device")) ||
                             text.contains(QLatin1String("no device is assigned"))
                         ? cfNoDevice
                         : cfPortOpen;
    // Dial has taken the request; the outcome follows as an event, as always.
    state = State::Init;
    failLater(code, text);
    return;
  }
  modem = sp;
  line.clear();
  QObject::connect(sp, &QSerialPort::readyRead, q, [this] { onModemBytes(); });
  QObject::connect(sp, &QSerialPort::errorOccurred, q, [this, sp](QSerialPort::SerialPortError e) {
    if (sp != modem || e == QSerialPort::NoError)
      return;
    if (lostDevice(e))
      fail(cfDeviceLost, TApdTapiDevice::tr("%1: the modem's device is gone").arg(sp->portName()));
    else
      sp->clearError(); // no DTR on a pseudo-terminal, and the like
  });
  // A pseudo-terminal has no DTR; the modem then simply does not see it.
  if (!sp->setDataTerminalReady(true))
    sp->clearError();
  state = State::Init;
  send(sp, kInitCommand);
  resultTimer.start(ticks(kInitTicks));
}

void TApdTapiDevice::Impl::onModemBytes() {
  QPointer<QSerialPort> sp = modem;
  const int call = callId;
  const QByteArray bytes = sp ? sp->readAll() : QByteArray();
  for (char c : bytes) {
    if (!sp || sp != modem || call != callId)
      return; // the call ended on an earlier line of this read
    if (c == '\r' || c == '\n') {
      const QByteArray result = line.trimmed();
      line.clear();
      if (!result.isEmpty())
        onResult(result);
    } else if (line.size() < kMaxLineBytes) {
      line.append(c);
    }
  }
}

void TApdTapiDevice::Impl::onResult(const QByteArray &result) {
  if (state == State::Init) {
    if (result == "OK") {
      state = State::Dialing;
      send(modem, "ATDT" + number.toLatin1() + '\r');
      resultTimer.start(ticks(kDialTicks));
    } else if (result == "ERROR") {
      fail(cfModemError);
    }
    return; // anything else is echo or a banner
  }
  if (state != State::Dialing)
    return;
  if (result.startsWith("CONNECT"))
    onConnect();
  else if (result == "BUSY")
    fail(cfBusy);
  else if (result == "NO ANSWER")
    fail(cfNoAnswer);
  else if (result == "NO DIALTONE" || result == "NO DIAL TONE")
    fail(cfNoDialtone);
  else if (result == "NO CARRIER")
    fail(cfNoCarrier);
  else if (result == "ERROR")
    fail(cfModemError);
}

void TApdTapiDevice::Impl::onConnect() {
  resultTimer.stop();
  QSerialPort *sp = modem;
  sp->disconnect(q);
  modem = nullptr;
  state = State::Connected;
  port->adoptSerial(sp); // empties both buffers
  portClosedConn =
      QObject::connect(port, &TApdWinsockPort::portClosed, q, [this] { endConnected(false); });

  // DCD tells the carrier's end for sure; watch it on a line that shows it
  // now (an adapter without the wire reads it as always low, which must not
  // end every call at once). Other lines have only the modem's result text.
  const bool dcd = sp->pinoutSignals() & QSerialPort::DataCarrierDetectSignal;
  if (sp->error() != QSerialPort::NoError) {
    sp->clearError();
    watchResultText();
  } else if (dcd) {
    dcdPoll.start(ticks(kDcdPollTicks));
  } else {
    watchResultText();
  }
  emit q->OnTapiPortOpen();
}

void TApdTapiDevice::Impl::watchResultText() {
  carrier.reset();
  port->attach(&carrier);
}

void TApdTapiDevice::Impl::fail(int code, const QString &text) {
  if (state != State::Init && state != State::Dialing)
    return; // one failure per call
  resultTimer.stop();
  abandonModem(state == State::Dialing);
  state = State::Idle;
  q->CallFailureCode = code;
  failureText = text.isEmpty() ? FailureCodeMsg(code) : text;
  emit q->OnTapiFail();
}

void TApdTapiDevice::Impl::failLater(int code, const QString &text) {
  const int call = callId;
  QMetaObject::invokeMethod(
      q,
      [this, call, code, text] {
        if (call == callId)
          fail(code, text);
      },
      Qt::QueuedConnection);
}

void TApdTapiDevice::Impl::abandonModem(bool abortDial) {
  QSerialPort *sp = modem;
  modem = nullptr;
  if (!sp)
    return;
  sp->disconnect(q);
  if (abortDial && sp->isOpen()) {
    // Any character stops a dialling modem; then hang up properly.
    send(sp, "\r");
    hangUp(sp);
    return;
  }
  sp->close();
  sp->deleteLater();
}

void TApdTapiDevice::CancelCall() {
  switch (d->state) {
  case Impl::State::Idle:
    return;
  case Impl::State::Init:
  case Impl::State::Dialing: {
    // Cancelled before it connected: that is a failed call, reported once.
    d->resultTimer.stop();
    d->dialAfterHangup = 0;
    d->abandonModem(d->state == Impl::State::Dialing);
    d->state = Impl::State::Idle;
    CallFailureCode = cfCancelled;
    d->failureText = FailureCodeMsg(cfCancelled);
    d->callId++; // a queued open failure of this call must not report again
    QMetaObject::invokeMethod(this, &TApdTapiDevice::OnTapiFail, Qt::QueuedConnection);
    return;
  }
  case Impl::State::Connected:
    d->endConnected(true);
    return;
  }
}

void TApdTapiDevice::Impl::endConnected(bool byUs) {
  if (state != State::Connected)
    return;
  state = State::Idle;
  dcdPoll.stop();
  QObject::disconnect(portClosedConn);
  if (port) {
    port->detach(&carrier);
    if (QSerialPort *sp =
            port->releaseSerial(byUs ? QString() : QStringLiteral("the call ended"))) {
      sp->setParent(q);
      hangUp(sp);
    }
  }
  emit q->OnTapiPortClose();
}

void TApdTapiDevice::Impl::hangUp(QSerialPort *sp) {
  if (hangup)
    hangup->finish();
  sp->disconnect(q);
  // Dropping DTR hangs up a modem set to &D2; closing keeps it low (HUPCL).
  if (sp->setDataTerminalReady(false)) {
    sp->close();
    sp->deleteLater();
    return;
  }
  // No DTR (a pseudo-terminal, a three-wire cable): the escape sequence.
  sp->clearError();
  hangup = new ModemHangup(sp);
  QObject::connect(hangup, &QObject::destroyed, q, [this] { hangupDone(); });
}

void TApdTapiDevice::Impl::hangupDone() {
  if (const int comNumber = std::exchange(dialAfterHangup, 0))
    startDial(comNumber);
}

QString TApdTapiDevice::FailureCodeMsg(int code) {
  switch (code) {
  case cfNone:
    return tr("No failure");
  case cfBusy:
    return tr("The line is busy");
  case cfNoAnswer:
    return tr("No answer");
  case cfNoCarrier:
    return tr("No carrier: no modem answered the call");
  case cfNoDialtone:
    return tr("No dial tone");
  case cfModemError:
    return tr("The modem answered ERROR");
  case cfTimeout:
    return tr("The modem gave no result in time");
  case cfCancelled:
    return tr("The call was cancelled");
  case cfPortInUse:
    return tr("The modem's port is in use by another program");
  case cfPortInUseHere:
    return tr("The modem's port is in use by another session of this program");
  case cfNoDevice:
    return tr("The modem's port has no device");
  case cfPortOpen:
    return tr("The modem's port could not be opened");
  case cfDeviceLost:
    return tr("The modem's device went away");
  default:
    return code >= 0 ? tr("The call ended (line disconnect mode 0x%1)").arg(code, 0, 16)
                     : tr("The call failed (error %1)").arg(code);
  }
}

} // namespace qrl
