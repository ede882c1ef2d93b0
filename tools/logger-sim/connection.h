#pragma once

#include "lineshaper.h"
#include "relaygate.h"
#include "simoptions.h"

#include <QObject>

#include <memory>

class CameraPictures;
class LoggerSession;

// One link from the program's side, whatever carries it: the line's shape (speed,
// latency, stalls, holds, XON/XOFF), the relay door if there is one, then the logger,
// with the dropped-link fault and the --verbose log.
class Connection : public QObject {
  Q_OBJECT
public:
  Connection(int id, const SimOptions &options, CameraPictures *pictures,
             QObject *parent = nullptr);
  ~Connection() override;

  void open();
  // Bytes read from the link; the carrier asks hold() how many it may read.
  void receive(const QByteArray &bytes);
  ReadHold &hold() { return hold_; }

signals:
  void output(const QByteArray &bytes);
  // abrupt: a dropped link rather than an orderly close after the last text.
  void closeRequested(bool abrupt);

private:
  void take(const QByteArray &bytes);
  void send(const QByteArray &bytes);
  void close(bool abrupt);
  void startLogger();
  void feedLogger(const QByteArray &bytes);
  void keepInput(const QByteArray &bytes);
  void serveConsole();
  void log(const QString &line) const;
  void flowControl();

  int id_ = 0;
  const SimOptions &options_;
  CameraPictures *pictures_ = nullptr;
  RelayGate gate_;
  bool linked_ = false;
  bool closing_ = false;
  qint64 loggerBytes_ = 0;
  bool closeWhenSent_ = false;
  ShapedLine line_;
  ReadHold hold_;
  bool xoffSent_ = false;
  // --rx-buffer: the console's input, and what it threw away.
  QByteArray input_;
  qint64 inputLost_ = 0;
  bool losing_ = false;
  bool serving_ = false;
  std::unique_ptr<LoggerSession> logger_;
};
