#pragma once

#include "simoptions.h"

#include <QByteArray>
#include <QObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

class CameraPictures;
class YmodemChild;

// One logger as seen through one link: bytes in through receive(), bytes out through
// output(). It keeps the console, the maintenance transfer and the camera pass-through.
class LoggerSession : public QObject {
  Q_OBJECT
public:
  LoggerSession(const SimOptions &options, CameraPictures *pictures, QObject *parent = nullptr);
  ~LoggerSession() override;

  // The link is up: print the banner.
  void start();
  void receive(const QByteArray &bytes);
  // Taking a file by YMODEM, whose receiver allows no more than a second's gap.
  bool inYmodem() const { return state_ == State::Ymodem; }

signals:
  void output(const QByteArray &bytes);
  void log(const QString &line);

private:
  enum class State { Text, Request, Header, Body, Camera, Ymodem };

  void takeText(char c);
  void takeRequestByte(char c);
  void takeHeaderByte(char c);
  qsizetype takeBody(const QByteArray &bytes, qsizetype from);
  void takeCameraByte(char c);

  void command(const QString &line);
  void request(unsigned char code);
  void finishFile();
  bool storeFile(QString &where);
  void takePicture(const QByteArray &command);
  void sendPacket(const QByteArray &command);
  void startYmodem(bool loggerSends);

  void text(const QByteArray &bytes);
  void reply(bool ack);
  void banner();
  void modeText();
  QByteArray noise();
  void printReadings();

  const SimOptions &options_;
  CameraPictures *pictures_ = nullptr;
  State state_ = State::Text;
  bool menu_ = false;
  QByteArray line_;
  QByteArray request_;
  QByteArray header_;
  int transferKind_ = 0; // request code byte of the running maintenance transfer
  QString fileName_;
  qint64 fileSize_ = 0;
  QByteArray body_;
  QByteArray camera_;
  QByteArray picture_;
  int payloadBytes_ = 480;
  std::unique_ptr<YmodemChild> ymodem_;
  std::unique_ptr<QTemporaryDir> scratch_;
  QRandomGenerator noise_{4711};
  QTimer *readings_ = nullptr;
  qint64 readingsCount_ = 0;
};
