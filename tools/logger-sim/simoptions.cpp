/*
 * Turns the command line into the SimOptions that the rest of the simulator works from. The parser
 * first sorts the words into options, then parseSimOptions copies and checks them one after
 * another, and the first bad value ends the run through fail. Settings that depend on several
 * options are worked out last, when their inputs are known to be valid.
 */
#include "simoptions.h"

#include <QCommandLineParser>
#include <QTextStream>

#include <cstdio>

namespace {

// This is a raw string, so sequences such as \r\n reach the help as visible characters. A closing
// parenthesis directly followed by a double quote would end it early. The 4 KB and 384 bytes named
// under --xoff are the figures busySpells uses, so change both together.
const char *const kDescription =
    R"(Plays one QRL-250 field data logger (and optionally the relay server in
front of it) on loopback TCP or on a pseudo-terminal, for tests and demos.

Logger console (type a line, end it with CR; input is echoed):
  CR alone        print the banner ("Logger Version <v> Build <n>", "SN=<sn>")
                  followed by the current mode text
  M or MENU       enter the configuration menu; its prompt reads "Select [0]: "
  0               (in the menu) leave the menu; the logger prints "Running"
  1 or STATUS     show version, build, serial number and store folder
  NAME=VALUE      a setting, as a configuration text holds them: answered "OK"
  SB (menu: 2)    the logger sends its files by YMODEM (lrzsz sb -k); the files are
                  the --send-file ones, or a generated data.log
  RB (menu: 3)    the logger receives files by YMODEM (lrzsz rb) into --store
  The logger starts in running mode unless --menu is given.

Maintenance and camera requests are answered in either mode:
  01 A5 04 firmware upgrade, 01 A3 04 configuration update: ACK (01 06 04), then
  the header "FILENAME=<name>&FILESIZE=<n>\r\n" and exactly n bytes, stored as
  <store>/<base name>, then the final ACK.
  01 81 04 camera pass-through: ACK, then "UH" take-picture, "UE" packet requests
  answered with "UR" and "UF" packets; 0x1A closes the pass-through.

Relay (--relay): the first line must be
  MODULE=QRL-250&INT=3600&SN=<sn>&CMD=<n>&USR="<user>"&PSW="<password>"\r
  Right serial number and credentials: the logger's "SN=<sn>\r\n" line, then
  "LINK_ESTABLISHED\r\n", then the logger (--link-first: "LINK_ESTABLISHED\r\n"
  first, so the program links before it knows the serial number).
  Otherwise "LINK_REFUSED ...\r\n" and the socket is closed.

Line shape (on the pty and on the socket, relay included):
  --baud N        the logger's bytes leave at N/10 bytes per second, and it
                  reads the program's no faster, as a UART would
  --latency MS    each direction delayed by MS, as on a mobile or satellite relay
  --stall MS@BYTES  the logger's output goes quiet for MS once BYTES bytes have
                  left (repeatable)
  --hold MS@BYTES  the logger stops reading the link for MS once it has received
                  BYTES bytes (relay phase included): the program's writes back up
                  and block, then everything arrives in order (repeatable)
  --xoff          software flow control: XOFF (0x13) once more than 256 bytes
                  from the program wait for the logger, XON (0x11) when no more
                  than 64 do; both leave at once, ahead of the logger's output
                  still on the line. Meant with --baud: the program's bytes then
                  come at the line's pace and stop while XOFF holds, and every
                  4 KB the logger stores them for as long as 384 bytes take on
                  the line (0.8 s at most inside a YMODEM file), so its input
                  backs up. 0x11 and 0x13 from the
                  program are data to the logger
  --rx-buffer N   a small logger's console: it handles one byte of its input
                  only once what it wrote last (echo, answers) has left the
                  line, keeps at most N bytes waiting and throws away what
                  arrives beyond that; it echoes what it kept. Meant with
                  --baud: a paste at full speed then loses bytes

Faults (options may be repeated):
  --nak request   NAK the firmware and configuration requests
  --nak file      NAK after the whole file was received (nothing stored)
  --nak camera    NAK the camera pass-through request
  --silent request | final | packet:N | status
                  no reply to the firmware/configuration request, no final
                  reply after the file, no reply to camera packet N, or no
                  reply to STATUS (the typed line is still echoed)
  --drop-after N  close the link once the logger has received N bytes
  --garble        noise bytes between the logger's texts and replies)";

// Every 4 KB the logger stores what it took, for the time 384 bytes take on the
// line: longer than its 256-byte input buffer lasts, so it asks for a pause.
QList<LineShape::Pause> busySpells(int baud) {
  // The positions are spaced evenly and rise from 4096, one pause for each.
  constexpr qint64 kEvery = 4096;
  // The list is finite: 64 MB at one pause per 4096 bytes makes 16384 entries, the last at exactly
  // 64 MB. Nothing is scheduled beyond that.
  constexpr qint64 kMaxBytes = 64LL * 1024 * 1024;
  // A byte costs ten bits on the line, in step with the N/10 bytes per second of --baud. At 9600
  // baud this gives 400 ms, at 115200 it gives 33 ms, the fraction being cut off. The rate must
  // not be zero, which the caller ensures.
  const int ms = int(384 * 10 * 1000LL / baud);
  QList<LineShape::Pause> spells;
  for (qint64 at = kEvery; at <= kMaxBytes; at += kEvery)
    spells.append({ms, at});
  return spells;
}

// Returns false in every case, so a check can report, set the exit code and leave in one return
// statement. Exit code 2 marks a usage error, the same code main returns for a bad --listen value.
bool fail(const QString &message, int &exitCode) {
  // The stream is a temporary, so it is flushed when this statement ends and the message is out
  // before the program exits.
  QTextStream(stderr) << "qrl-logger-sim: " << message << "\n";
  exitCode = 2;
  return false;
}

} // namespace

// A false return means the program should end with exitCode, which is 0 after --help and 2 after
// an error. On success exitCode is left as it was. After a failure options may be partly filled,
// so the caller must not use it.
bool parseSimOptions(const QStringList &arguments, SimOptions &options, int &exitCode) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(kDescription));
  parser.addHelpOption();
  // An option with a value name as its last argument, such as "host:port", takes a value; one
  // without is a plain switch. These objects also serve below as the keys for isSet and value.
  const QCommandLineOption listen(
      "listen", "Listen on TCP, e.g. 127.0.0.1:0 (0 picks a free port).", "host:port");
  const QCommandLineOption pty("pty", "Create a pseudo-terminal and serve it.");
  const QCommandLineOption relay("relay", "Play the relay server in front of the logger.");
  const QCommandLineOption linkFirst(
      "link-first", "Relay: LINK_ESTABLISHED before the logger's SN= line (the other order).");
  const QCommandLineOption user("user", "Relay user name.", "name");
  const QCommandLineOption password(
      "password", "Relay password (never printed; else $QRL_SIM_PASSWORD).", "text");
  // Here --version takes a value and sets what the simulated logger reports. Qt's ready-made
  // version option uses the same name and would clash with it. The defaults in brackets are help
  // text only; the real ones are the initial values in SimOptions.
  const QCommandLineOption version("version", "Firmware version shown in the banner (1.9).", "v");
  const QCommandLineOption sn("sn", "Logger serial number (4711).", "sn");
  const QCommandLineOption build("build", "Build number shown in the banner (107).", "n");
  const QCommandLineOption store("store", "Folder for received files.", "dir");
  const QCommandLineOption verbose("verbose", "Log received bytes readably on stderr.");
  const QCommandLineOption jpeg("camera-jpeg", "Serve this file as the camera picture.", "file");
  const QCommandLineOption menu("menu", "Start in the configuration menu.");
  const QCommandLineOption sendFile("send-file", "File the logger sends by YMODEM (repeatable).",
                                    "file");
  const QCommandLineOption nak("nak", "Fault: NAK request|file|camera.", "what");
  const QCommandLineOption silent("silent", "Fault: no reply to request|final|packet:N|status.",
                                  "what");
  const QCommandLineOption record(
      "record",
      "Append every byte the links send on TCP to this file (what left, not what was "
      "written: an abrupt close drops the rest).",
      "file");
  const QCommandLineOption dropAfter("drop-after", "Fault: close after N received bytes.", "n");
  const QCommandLineOption garble("garble", "Fault: noise between texts.");
  const QCommandLineOption baud("baud", "Line: N baud (bytes at N/10 per second).", "n");
  const QCommandLineOption latency("latency", "Line: each direction delayed by MS.", "ms");
  const QCommandLineOption stall("stall", "Line: quiet for MS after BYTES bytes out.", "ms@bytes");
  const QCommandLineOption hold("hold", "Line: not read for MS after BYTES bytes in.", "ms@bytes");
  const QCommandLineOption xoff("xoff", "Line: XOFF/XON as the logger's input backs up.");
  const QCommandLineOption rxBuffer("rx-buffer", "Console: N bytes of input, the rest lost.", "n");
  const QCommandLineOption readings(
      "readings", "Running: print a line of slowly varying readings every SECONDS.", "seconds");
  // An option has to be in one of these two lists, or the parser rejects it as unknown.
  parser.addOptions({listen, pty, relay, linkFirst, user, password, version, sn, build, store,
                     verbose, jpeg, menu, sendFile, nak, silent, dropAfter, garble, record});
  parser.addOptions({baud, latency, stall, hold, xoff, rxBuffer, readings});

  // Unlike process(), parse() neither prints nor exits by itself, so errors get the program's own
  // prefix and exit code, and help is handled by hand below.
  if (!parser.parse(arguments))
    return fail(parser.errorText(), exitCode);
  // Help comes before the value checks, so --help works without --listen or --pty and beside a bad
  // --baud value. An unknown option has already failed above.
  if (parser.isSet("help")) {
    std::fputs(qPrintable(parser.helpText()), stdout);
    exitCode = 0;
    return false;
  }
  if (!parser.positionalArguments().isEmpty())
    return fail("unexpected argument " + parser.positionalArguments().first(), exitCode);

  // An absent option gives an empty string, which later stands for no TCP listener.
  options.listen = parser.value(listen);
  options.pty = parser.isSet(pty);
  options.relay = parser.isSet(relay);
  options.linkFirst = parser.isSet(linkFirst);
  options.user = parser.value(user);
  // The environment keeps the password out of the process list.
  options.password =
      parser.isSet(password) ? parser.value(password) : qEnvironmentVariable("QRL_SIM_PASSWORD");
  // Copied only when given, since value() would otherwise replace the default with an empty
  // string. The serial number and build number below follow the same rule.
  if (parser.isSet(version))
    options.version = parser.value(version);
  if (parser.isSet(sn))
    options.sn = parser.value(sn);
  if (parser.isSet(build)) {
    bool ok = false;
    // A failed conversion stores 0 here, which does no harm because the next check ends the run.
    options.build = parser.value(build).toInt(&ok);
    if (!ok)
      return fail("--build needs a number", exitCode);
  }
  options.storeDir = parser.value(store);
  options.verbose = parser.isSet(verbose);
  options.cameraJpeg = parser.value(jpeg);
  options.startInMenu = parser.isSet(menu);
  // values() keeps every repetition in command-line order, while value() returns only the last
  // one.
  options.sendFiles = parser.values(sendFile);
  options.recordPath = parser.value(record);

  // Repeated faults add up: --nak request --nak file sets both flags, and neither cancels the
  // other.
  for (const QString &what : parser.values(nak)) {
    if (what == "request")
      options.nakRequest = true;
    else if (what == "file")
      options.nakFile = true;
    else if (what == "camera")
      options.nakCamera = true;
    else
      return fail("--nak takes request, file or camera", exitCode);
  }
  for (const QString &what : parser.values(silent)) {
    if (what == "request") {
      options.silentRequest = true;
    } else if (what == "final") {
      options.silentFinal = true;
    } else if (what == "status") {
      options.silentStatus = true;
    } else if (what.startsWith("packet:")) {
      bool ok = false;
      // Skips the seven characters of "packet:", so packet:3 gives 3. Both packet:0 and packet:x
      // are refused, as packets count from 1.
      const int packet = what.mid(7).toInt(&ok);
      if (!ok || packet < 1)
        return fail("--silent packet:N needs a packet number from 1", exitCode);
      options.silentPackets.append(packet);
    } else {
      return fail("--silent takes request, final, packet:N or status", exitCode);
    }
  }
  if (parser.isSet(dropAfter)) {
    bool ok = false;
    // Read as a 64-bit number, so the limit may lie beyond 2 GB.
    options.dropAfterBytes = parser.value(dropAfter).toLongLong(&ok);
    if (!ok || options.dropAfterBytes < 0)
      return fail("--drop-after needs a byte count", exitCode);
  }
  options.garble = parser.isSet(garble);
  if (parser.isSet(baud)) {
    bool ok = false;
    options.line.baud = parser.value(baud).toInt(&ok);
    // Ten baud is one byte per second, the slowest rate accepted. The bound also keeps zero and
    // negative rates away from the division in busySpells.
    if (!ok || options.line.baud < 10)
      return fail("--baud needs a rate of at least 10", exitCode);
  }
  if (parser.isSet(latency)) {
    bool ok = false;
    options.line.latencyMs = parser.value(latency).toInt(&ok);
    if (!ok || options.line.latencyMs < 0)
      return fail("--latency needs milliseconds", exitCode);
  }
  // Each entry is parsed and added by the line shape itself, and the first one it rejects ends the
  // run. The holds below work alike.
  for (const QString &what : parser.values(stall))
    if (!options.line.addStall(what))
      return fail("--stall takes MS@BYTES", exitCode);
  for (const QString &what : parser.values(hold))
    if (!options.line.addHold(what))
      return fail("--hold takes MS@BYTES", exitCode);
  options.line.xoff = parser.isSet(xoff);
  if (parser.isSet(rxBuffer)) {
    bool ok = false;
    options.rxBufferBytes = parser.value(rxBuffer).toInt(&ok);
    if (!ok || options.rxBufferBytes < 1)
      return fail("--rx-buffer needs a byte count of at least 1", exitCode);
  }
  if (parser.isSet(readings)) {
    bool ok = false;
    const double seconds = parser.value(readings).toDouble(&ok);
    // The upper bound of one day is 86,400,000 ms, which still fits an int, and the lower bound
    // gives a 10 ms interval.
    if (!ok || seconds < 0.01 || seconds > 86400)
      return fail("--readings needs seconds from 0.01 to 86400", exitCode);
    // Stored in whole milliseconds: 2.5 seconds become 2500, and any smaller fraction is cut off.
    options.readingsMs = int(seconds * 1000);
  }
  // Must follow the --baud check, because the length of a pause depends on the rate. With --xoff
  // alone no busy spells are scheduled, as there is no line speed to derive them from.
  if (options.line.xoff && options.line.baud > 0)
    options.line.busy = busySpells(options.line.baud);
  // Either endpoint is enough and both may run together. With neither, no peer could ever reach
  // the simulator, so that is a usage error.
  if (options.listen.isEmpty() && !options.pty)
    return fail("give --listen host:port and/or --pty (see --help)", exitCode);
  return true;
}
