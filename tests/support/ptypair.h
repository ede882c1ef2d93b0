#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QThread>

namespace qrl::test {

// A pair of pseudo-terminals joined by socat, standing in for a null-modem
// cable: bytes written to one link's device come out of the other. The links
// live in `folder`; socat runs until stop() or destruction.
class PtyPair {
public:
  explicit PtyPair(const QString &folder, const QString &nameA = QStringLiteral("a"),
                   const QString &nameB = QStringLiteral("b"))
      : m_a(QDir(folder).filePath(nameA)), m_b(QDir(folder).filePath(nameB)) {}
  ~PtyPair() { stop(); }
  PtyPair(const PtyPair &) = delete;
  PtyPair &operator=(const PtyPair &) = delete;

  QString a() const { return m_a; }
  QString b() const { return m_b; }

  // Starts socat and waits (bounded) until it moves data. False if it did not.
  bool start(int timeoutMs = 5000) {
    stop();
    QFile::remove(m_a);
    QFile::remove(m_b);
    m_socat.setProcessChannelMode(QProcess::MergedChannels);
    m_socat.start(QStringLiteral("socat"), {QStringLiteral("-d"), QStringLiteral("-d"),
                                            QStringLiteral("pty,raw,echo=0,link=%1").arg(m_a),
                                            QStringLiteral("pty,raw,echo=0,link=%1").arg(m_b)});
    if (!m_socat.waitForStarted(timeoutMs))
      return false;
    QDeadlineTimer deadline(timeoutMs);
    QByteArray log;
    while (!deadline.hasExpired()) {
      m_socat.waitForReadyRead(50);
      log += m_socat.readAll();
      if (log.contains("starting data transfer loop") && QFileInfo::exists(m_a) &&
          QFileInfo::exists(m_b))
        return true;
      if (m_socat.state() == QProcess::NotRunning)
        return false;
    }
    return false;
  }

  // Ends socat, as pulling the cable would; bounded.
  void stop() {
    if (m_socat.state() == QProcess::NotRunning)
      return;
    m_socat.kill();
    m_socat.waitForFinished(5000);
  }

  bool running() const { return m_socat.state() == QProcess::Running; }

private:
  QString m_a;
  QString m_b;
  QProcess m_socat;
};

} // namespace qrl::test
