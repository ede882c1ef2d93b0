#pragma once

#include <QObject>
#include <QProcess>
#include <QStringList>

// One lrzsz sb/rb run whose stdin/stdout are the logger's link for the length of a batch.
class YmodemChild : public QObject {
  Q_OBJECT
public:
  explicit YmodemChild(QObject *parent = nullptr);
  ~YmodemChild() override;

  // Logger sends: sb -k FILES. Logger receives: rb -y into folder.
  bool startSend(const QStringList &files);
  bool startReceive(const QString &folder);
  void write(const QByteArray &bytes);

signals:
  void output(const QByteArray &bytes);
  void finished(int exitCode);

private:
  bool start(const QString &program, const QStringList &arguments, const QString &folder);
  QProcess process_;
};
