#pragma once

#include "lineshaper.h"

#include <QString>
#include <QStringList>

// Everything the command line chooses: who the logger is, where it listens and which
// faults it plays.
struct SimOptions {
  QString listen;         // "host:port", empty when not listening on TCP
  bool pty = false;       // also serve a pseudo-terminal
  bool relay = false;     // a relay server sits in front of the logger
  QString user;           // relay user expected in the link command
  QString password;       // relay password; never printed
  bool linkFirst = false; // relay: LINK_ESTABLISHED before the logger's "SN=" line
  QString version = QStringLiteral("1.9");
  QString sn = QStringLiteral("4711");
  int build = 107;
  QString storeDir; // received maintenance and YMODEM files go here
  bool verbose = false;
  QString cameraJpeg; // fixed picture instead of generated ones
  bool startInMenu = false;
  QStringList sendFiles; // files the logger sends by YMODEM
  QString recordPath;    // every byte sent on a TCP link is appended here
  LineShape line;        // speed, latency and stalls of the line, pty or socket
  int rxBufferBytes = 0; // the console's input holds this many bytes (0: no limit)
  int readingsMs = 0;    // running, a line of readings this often (0: none)

  // Faults.
  bool nakRequest = false;
  bool nakFile = false;
  bool nakCamera = false;
  bool silentRequest = false;
  bool silentFinal = false;
  bool silentStatus = false;
  QList<int> silentPackets; // camera packet numbers left unanswered
  qint64 dropAfterBytes = -1;
  bool garble = false;
};

// Parses argv; on error or --help prints to the right stream and returns false with
// exitCode set.
bool parseSimOptions(const QStringList &arguments, SimOptions &options, int &exitCode);
