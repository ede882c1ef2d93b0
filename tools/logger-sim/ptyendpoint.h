#pragma once

#include "simoptions.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class CameraPictures;
class Connection;
class QSocketNotifier;

// A pseudo-terminal standing in for the logger's serial line. Each time a peer opens the
// device a fresh logger link begins; when the peer closes it, the next open starts again.
class PtyEndpoint : public QObject {
  Q_OBJECT
public:
  PtyEndpoint(const SimOptions &options, CameraPictures *pictures, QObject *parent = nullptr);
  ~PtyEndpoint() override;

  // Returns false with errorText set when the pseudo-terminal cannot be made.
  bool open();
  QString deviceName() const { return device_; }
  QString errorText() const { return error_; }

private:
  void watchForPeer();
  void startLink();
  void readMaster();
  void holdReading();
  void resumeReading();
  void write(const QByteArray &bytes);
  void flush();
  void peerGone();

  const SimOptions &options_;
  CameraPictures *pictures_ = nullptr;
  int master_ = -1;
  QString device_;
  QString error_;
  QTimer peerPoll_;
  QSocketNotifier *reader_ = nullptr;
  QSocketNotifier *writer_ = nullptr;
  QByteArray pending_;
  std::unique_ptr<Connection> connection_;
  bool dropped_ = false;
  int links_ = 0;
};
