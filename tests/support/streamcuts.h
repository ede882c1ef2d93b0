#pragma once

#include <QByteArray>
#include <QList>

// The same input whole, cut once at every position, and byte by byte: a
// matcher must give the same answer for every way the stream can arrive.
inline QList<QList<QByteArray>> cuts(const QByteArray &in) {
  QList<QList<QByteArray>> out{{in}};
  for (qsizetype i = 1; i < in.size(); ++i)
    out.append({in.left(i), in.mid(i)});
  QList<QByteArray> bytes;
  for (char c : in)
    bytes.append(QByteArray(1, c));
  out.append(bytes);
  return out;
}
