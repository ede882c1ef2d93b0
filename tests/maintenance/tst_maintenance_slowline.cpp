#include "comms/port.h"
#include "logger/relaylink.h"
#include "maintenance/maintenanceexchange.h"
#include "platform/ticks.h"

#include "comtable.h"
#include "loggersim.h"
#include "simport.h"
#include "testfiles.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qrl;
using Result = MaintenanceExchange::Result;

namespace {
enum class Line { Serial, Relay };
} // namespace
Q_DECLARE_METATYPE(Line)
Q_DECLARE_METATYPE(MaintenanceKind)

// Firmware upgrades and configuration updates against the logger simulator at
// the far end of slow serial lines and delayed relays: a good transfer ends as
// a success however long its bytes take on the line.
class TestMaintenanceSlowLine : public QObject {
  Q_OBJECT
  QTemporaryDir dir;
  QProcess sim;
  std::unique_ptr<TApdWinsockPort> port;

  QString store() const { return dir.filePath(QStringLiteral("store")); }

  // The simulator on a pty with the line options `extra` ("--baud N" for a
  // slow line, "--xoff" for XON/XOFF), the port on that pty at `baud`.
  bool linkSerial(int baud, const QStringList &extra) {
    const QByteArray ready =
        launchLoggerSim(sim, QStringList{"--pty", "--store", store(), "--sn", "4711"} + extra);
    if (!ready.startsWith("pty ") || !mapComPort(1, QString::fromLatin1(ready.mid(4))))
      return false;
    port = std::make_unique<TApdWinsockPort>();
    port->ComNumber = 1;
    port->Baud = baud;
    if (extra.contains("--xoff"))
      port->swFlowOptions = SWFlowOptions::swfBoth;
    port->Open(true);
    return waitForText("Running"); // its banner, once it sees a peer on the line
  }

  // The simulator as a relay whose link is `latencyMs` long each way.
  bool linkRelay(int latencyMs, const QStringList &extra = {}) {
    const quint16 tcpPort = startLoggerSim(
        sim, QStringList{"--latency", QString::number(latencyMs), "--store", store()} + extra);
    if (tcpPort == 0)
      return false;
    port = openSimPort(tcpPort);
    if (!port)
      return false;
    port->PutString(buildLinkCommand("4711", "op", "pw"));
    return waitForText("Running");
  }

  bool waitForText(const QByteArray &text) {
    const quint16 handle = port->AddDataTrigger(text, false);
    QSignalSpy triggered(port.get(), &TApdWinsockPort::OnTrigger);
    const bool seen = triggered.wait(15000);
    port->RemoveTrigger(handle);
    return seen;
  }

private slots:
  void initTestCase() {
    QVERIFY(dir.isValid());
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
  }
  void cleanup() {
    port.reset();
    stopLoggerSim(sim);
    setTickLength(kDefaultTick);
  }

  void transfer_data() {
    QTest::addColumn<MaintenanceKind>("kind");
    QTest::addColumn<Line>("line");
    QTest::addColumn<int>("rate"); // baud, or latency in ms each way
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("tickMs");
    // Short ticks: the final reply's 540 ticks are shorter than the line needs
    // for the file, as a longer file needs on a real tick.
    QTest::newRow("configuration, 9600 baud serial")
        << MaintenanceKind::Configuration << Line::Serial << 9600 << 4000 << 5;
    QTest::newRow("firmware, 9600 baud serial")
        << MaintenanceKind::Firmware << Line::Serial << 9600 << 4000 << 5;
    QTest::newRow("configuration, 1200 baud serial")
        << MaintenanceKind::Configuration << Line::Serial << 1200 << 400 << 5;
    // The request's 144 ticks must outlast one round trip.
    QTest::newRow("configuration, relay 600 ms each way")
        << MaintenanceKind::Configuration << Line::Relay << 600 << 4000 << 20;
    QTest::newRow("firmware, relay 600 ms each way")
        << MaintenanceKind::Firmware << Line::Relay << 600 << 30000 << 20;
  }
  void transfer() {
    QFETCH(MaintenanceKind, kind);
    QFETCH(Line, line);
    QFETCH(int, rate);
    QFETCH(int, size);
    QFETCH(int, tickMs);
    QVERIFY(line == Line::Serial ? linkSerial(rate, {"--baud", QString::number(rate)})
                                 : linkRelay(rate));
    runTransfer(kind, size, tickMs, Result::Succeeded);
  }

  // A line that stops taking data: a hold shorter than the exchange's waits
  // only slows it; a longer one ends it with its own text, the port's queue
  // emptied and the port still open. XON/XOFF from a slow logger paces it.
  void heldLine_data() {
    QTest::addColumn<MaintenanceKind>("kind");
    QTest::addColumn<Line>("line");
    QTest::addColumn<QStringList>("simOptions");
    QTest::addColumn<int>("size");
    QTest::addColumn<Result>("result");
    const auto firmware = MaintenanceKind::Firmware;
    const auto config = MaintenanceKind::Configuration;
    // 540 ticks of 5 ms: a queue still for 2.7 s has stopped.
    QTest::newRow("serial, held 1 s")
        << firmware << Line::Serial << QStringList{"--hold", "1000@3000"} << kHeldBytes
        << Result::Succeeded;
    QTest::newRow("serial, held for good")
        << firmware << Line::Serial << QStringList{"--hold", "100000000@3000"} << kHeldBytes
        << Result::LineHeld;
    QTest::newRow("relay, held 1 s") << config << Line::Relay << QStringList{"--hold", "1000@3000"}
                                     << kHeldBytes << Result::Succeeded;
    QTest::newRow("relay, held for good")
        << firmware << Line::Relay << QStringList{"--hold", "100000000@3000"} << kHeldBytes
        << Result::LineHeld;
    // The logger stops to store every 4 KB: the line is held by XOFF for a while.
    QTest::newRow("serial, XON/XOFF at 9600 baud")
        << firmware << Line::Serial << QStringList{"--baud", "9600", "--xoff"} << 9000
        << Result::Succeeded;
  }
  void heldLine() {
    QFETCH(MaintenanceKind, kind);
    QFETCH(Line, line);
    QFETCH(QStringList, simOptions);
    QFETCH(int, size);
    QFETCH(Result, result);
    const qsizetype baudAt = simOptions.indexOf("--baud");
    const int baud = baudAt >= 0 ? simOptions.value(baudAt + 1).toInt() : 115200;
    QVERIFY(line == Line::Serial ? linkSerial(baud, simOptions) : linkRelay(0, simOptions));
    runTransfer(kind, size, 5, result);
    if (result != Result::Succeeded) {
      // The port's own buffer is emptied (a socket's kernel keeps what it took).
      QCOMPARE(port->GetOutBuffFree(), TApdWinsockPort::kBufferBytes);
      if (line == Line::Serial)
        QCOMPARE(port->queuedBytes(), 0);
      QVERIFY(port->isOpen());
    }
  }

private:
  // More than the line's own buffers take while it holds, with the port's.
  static constexpr int kHeldBytes = 200000;

  void runTransfer(MaintenanceKind kind, int size, int tickMs, Result result) {
    QDir(store()).removeRecursively();
    setTickLength(std::chrono::milliseconds{tickMs});
    const QByteArray body = randomBytes(size, quint32(size));
    const QString path = dir.filePath(QStringLiteral("upload.bin"));
    QVERIFY(writeFile(path, body));
    const QByteArray remoteName = MaintenanceExchange::remoteFileName(kind, path, "4711");
    MaintenanceExchange exchange(port.get());
    connect(port.get(), &TApdWinsockPort::OnTrigger, &exchange,
            &MaintenanceExchange::handleTrigger);
    QSignalSpy finished(&exchange, &MaintenanceExchange::finished);
    exchange.start(kind, path, remoteName);
    QVERIFY(finished.wait(120000));
    QCOMPARE(finished.first().at(0).value<Result>(), result);
    if (result == Result::Succeeded)
      QCOMPARE(readFile(QDir(store()).filePath(QString::fromLatin1(remoteName))), body);
    else
      QVERIFY(finished.first().at(1).toString().contains("the line stopped taking data"));
  }
};

QTEST_GUILESS_MAIN(TestMaintenanceSlowLine)
#include "tst_maintenance_slowline.moc"
