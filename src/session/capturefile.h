#pragma once

#include <QByteArrayView>
#include <QFile>
#include <QString>
#include <QTimer>

#include <chrono>

#include <functional>

namespace qrl {

// The session's capture of raw received bytes to a file: off, on (a new file)
// or appending to an existing one.
class CaptureFile {
public:
  enum Mode { Off = 0, On = 1, Append = 2 };
  // Received bytes reach the file at most this long after they came.
  static constexpr std::chrono::milliseconds kFlushDelay{250};

  CaptureFile();
  ~CaptureFile();

  Mode mode() const { return m_mode; }
  QString fileName() const { return m_fileName; }

  // While capturing, a new name closes the current file and goes on in the
  // new one, created empty.
  void setFileName(const QString &fileName);
  // Appends to an existing file, else creates it. Throws FileError.
  void start();
  void stop();
  // Buffers the bytes, handed to the file within kFlushDelay; a failed write
  // (a full disk) stops the capture and is reported once.
  void write(QByteArrayView bytes);
  // Hands what is buffered to the file, so it survives a crash of the program.
  // Stopping, changing the file and destruction flush too.
  void flush();
  void setErrorHandler(std::function<void(const QString &)> handler) {
    m_onError = std::move(handler);
  }

private:
  void openNew(QIODevice::OpenMode how);
  void fail();

  QString m_fileName;
  QFile m_file;
  Mode m_mode = Off;
  QTimer m_flushSoon;
  std::function<void(const QString &)> m_onError;
};

} // namespace qrl
