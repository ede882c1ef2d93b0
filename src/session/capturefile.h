#pragma once

#include <QByteArrayView>
#include <QFile>
#include <QString>

#include <functional>

namespace qrl {

// The session's capture of raw received bytes to a file: off, on (a new file)
// or appending to an existing one.
class CaptureFile {
public:
  enum Mode { Off = 0, On = 1, Append = 2 };

  Mode mode() const { return m_mode; }
  QString fileName() const { return m_fileName; }

  // While capturing, a new name closes the current file and goes on in the
  // new one, created empty.
  void setFileName(const QString &fileName);
  // Appends to an existing file, else creates it. Throws FileError.
  void start();
  void stop();
  // Buffers the bytes; a failed write (a full disk) stops the capture and is
  // reported once.
  void write(QByteArrayView bytes);
  // Hands what is buffered to the file, so it survives a crash of the program.
  // Stopping and changing the file flush too.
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
  std::function<void(const QString &)> m_onError;
};

} // namespace qrl
