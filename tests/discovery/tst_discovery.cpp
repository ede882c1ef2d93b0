#include "comms/port.h"
#include "comms/porterror.h"
#include "comms/tapidevice.h"
#include "discovery/modemlink.h"
#include "fakesysfs.h"
#include "ptypair.h"
#include "testenv.h"

#include <QSerialPort>
#include <QSignalSpy>
#include <QTest>

using namespace qrl;

// Serial-port and modem lists built from a fake sysfs tree, the COM name table
// and the user's modem list.
class TestDiscovery : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnvironment> env;

  static FakeSysfs::Usb modem(const QString &tty, const QString &vendor, const QString &model) {
    FakeSysfs::Usb usb;
    usb.tty = tty;
    usb.manufacturer = vendor;
    usb.product = model;
    return usb;
  }
  QString touch(const QString &name) { return touchFile(env->path(name)); }

private slots:
  void init() { env = std::make_unique<TestEnvironment>(); }
  void cleanup() { env.reset(); }

  void modemSources_data() {
    QTest::addColumn<bool>("sysfs");
    QTest::addColumn<bool>("userList");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<bool>("initialized");
    QTest::newRow("both") << true << true
                          << QStringList{"U.S.Robotics USB Modem", "Office Modem", "Bench"}
                          << QStringList{"COM1", "COM7", "COM2"} << true;
    QTest::newRow("sysfs only") << true << false << QStringList{"U.S.Robotics USB Modem"}
                                << QStringList{"COM1"} << true;
    QTest::newRow("user list only") << false << true << QStringList{"Office Modem", "Bench"}
                                    << QStringList{"COM7", "COM2"} << true;
    QTest::newRow("neither") << false << false << QStringList{} << QStringList{} << false;
  }

  // USB modems come first, named from vendor and model; a CDC-ACM device that
  // speaks no AT commands and a virtual console are not modems.
  void modemSources() {
    QFETCH(bool, sysfs);
    QFETCH(bool, userList);
    QFETCH(QStringList, names);
    QFETCH(QStringList, ports);
    QFETCH(bool, initialized);
    std::unique_ptr<FakeSysfs> tree;
    if (sysfs) {
      tree = std::make_unique<FakeSysfs>(env->path("sys"));
      FakeSysfs::Usb serial = modem("ttyACM0", "Arduino", "Uno");
      serial.protocol = 0;
      tree->add(serial);
      tree->add(modem("ttyACM1", "U.S.Robotics", "USB Modem"));
      tree->addVirtual("tty1");
    } else {
      setSysfsRoot(env->path("no-sysfs-here"));
    }
    if (userList)
      writeModemList("Office Modem=COM7\nBench=com2\n");

    TModemLink link;
    QCOMPARE(link.Initialize(), initialized);
    QStringList found{"kept"};
    link.GetModemNames(found, {}, false);
    QCOMPARE(found, QStringList{"kept"} + names);
    link.GetModemNames(found, {}, true);
    QCOMPARE(found, names);
    QStringList modemPorts;
    link.AddModemPorts(modemPorts, true);
    QCOMPARE(modemPorts, ports);
    link.Shutdown();
    link.GetModemNames(found, {}, true);
    QVERIFY(found.isEmpty());
    setSysfsRoot({});
  }

  void usbModemNames_data() {
    QTest::addColumn<QString>("vendor");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("name");
    QTest::newRow("vendor and model") << "Zoom"
                                      << "56K USB"
                                      << "Zoom 56K USB";
    QTest::newRow("model only") << QString() << "56K USB"
                                << "56K USB";
    QTest::newRow("no strings") << QString() << QString() << "USB modem 0baf:0303";
    QTest::newRow("long name cut") << QString(300, 'v') << "x" << QString(255, 'v');
  }

  void usbModemNames() {
    QFETCH(QString, vendor);
    QFETCH(QString, model);
    QFETCH(QString, name);
    FakeSysfs tree(env->path("sys"));
    tree.add(modem("ttyACM0", vendor, model));
    const QList<TModemDevice> modems = discoverModems();
    QCOMPARE(modems.size(), 1);
    QCOMPARE(modems[0].Name, name);
  }

  // Names come in discovery order with duplicates; the port filter ignores case.
  void namesByPort() {
    FakeSysfs tree(env->path("sys"));
    tree.add(modem("ttyACM0", "Zoom", "56K"));
    writeComTable("COM4=/dev/ttyACM0\n");
    writeModemList("Zoom 56K=COM5\nSpare=com4\nOther=COM6\n");
    TModemLink link;
    link.Initialize();
    QStringList names;
    link.GetModemNames(names, {}, true);
    QCOMPARE(names, (QStringList{"Zoom 56K", "Zoom 56K", "Spare", "Other"}));
    link.GetModemNames(names, "com4", true);
    QCOMPARE(names, (QStringList{"Zoom 56K", "Spare"}));
    QStringList ports{"com5"};
    link.AddModemPorts(ports, false);
    QCOMPARE(ports, (QStringList{"com5", "COM4", "COM6"}));
  }

  // The machine's ports by COM number, then the modems' ports not listed yet:
  // COM1, COM2, COM10 and a USB modem that gets COM3 give COM1, COM2, COM10, COM3.
  void serialPortOrder() {
    FakeSysfs tree(env->path("sys"));
    tree.add(modem("ttyACM42", "Zoom", "56K"));
    const QStringList machine =
        writeComTable(QStringLiteral("COM10=%1\nCOM2=%2\nCOM1=%3\nCOM5=%4\n")
                          .arg(touch("c"), touch("b"), touch("a"), env->path("unplugged")));
    writeModemList("Same port=com2\nTwin=COM3\nBehind adapter=COM8\n");
    QStringList ports{"stale"};
    ListSerialPorts(ports);
    QCOMPARE(ports,
             QStringList({"COM1", "COM2", "COM10"}) + machine + QStringList({"COM3", "COM8"}));
    // The modem's port got the lowest free number, for good.
    QCOMPARE(ComNameTable().device(3), QStringLiteral("/dev/ttyACM42"));
  }

  void noSourcesGiveAnEmptyList() {
    setSysfsRoot(env->path("no-sysfs-here"));
    const QStringList machine = writeComTable({});
    QStringList ports{"stale"};
    ListSerialPorts(ports);
    QCOMPARE(ports, machine);
    setSysfsRoot({});
  }

  // Listing opens nothing, so a port another program holds is still offered;
  // opening it then says it is in use.
  void heldPortIsListed() {
    test::PtyPair pty(env->path({}));
    QVERIFY(pty.start());
    FakeSysfs tree(env->path("sys"));
    writeComTable(QStringLiteral("COM6=%1\n").arg(pty.a()));
    QSerialPort holder(pty.a());
    QVERIFY(holder.open(QIODevice::ReadWrite));
    QStringList ports;
    ListSerialPorts(ports);
    QVERIFY(ports.contains("COM6"));
    try {
      SerialSettings settings;
      delete TApdWinsockPort::openSerialDevice(6, settings, nullptr);
      QFAIL("a held port opened");
    } catch (const PortError &e) {
      QVERIFY2(e.message().contains("in use"), qPrintable(e.message()));
    }
  }

  // The dialer finds a USB modem through the same discovery, by its exact name.
  void dialerFindsUsbModem() {
    FakeSysfs tree(env->path("sys"));
    tree.add(modem("ttyACM97", "Zoom", "56K"));
    writeComTable({});
    TApdWinsockPort port;
    port.TapiMode = true;
    TApdTapiDevice dialer(&port);
    dialer.SelectedDevice = "zoom 56k";
    QVERIFY_THROWS_EXCEPTION(PortError, dialer.Dial("5551234"));
    dialer.SelectedDevice = "Zoom 56K";
    QSignalSpy failed(&dialer, &TApdTapiDevice::OnTapiFail);
    dialer.Dial("5551234");
    QVERIFY(failed.wait(5000));
    // No such device on this machine: the fake modem's port was found all the same.
    QCOMPARE(dialer.CallFailureCode, int(cfNoDevice));
    QVERIFY2(dialer.lastFailureText().contains("/dev/ttyACM97"),
             qPrintable(dialer.lastFailureText()));
  }
};

QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_discovery.moc"
