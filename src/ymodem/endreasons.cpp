/*
 * Maps transfer end codes to one-line texts and file errors to end codes. A failed file
 * operation's errno goes through fileErrorEnd, which picks a shared code or the caller's fallback,
 * and ProtocolEndText later turns that code into words. Neither function keeps transfer state, so
 * they can be called in any order.
 */
#include "ymodem/endreasons.h"

#include <QRegularExpression>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qrl {

QString ProtocolEndText(int code) {
  switch (code) {
  case ecOK:
    return QStringLiteral("OK");
  case ecFileNotFound:
    return QStringLiteral("File not found");
  case ecPathNotFound:
    return QStringLiteral("Path not found");
  case ecAccessDenied:
    return QStringLiteral("File access denied");
  case ecDiskFull:
    return QStringLiteral("Disk is full");
  case ecNotOpen:
    return QStringLiteral("File/device not open");
  case ecNoSearchMask:
    return QStringLiteral("No search mask specified during transmit");
  case ecNoMatchingFiles:
    return QStringLiteral("No files matched search mask");
  case ecDirNotFound:
    return QStringLiteral("Directory in search mask doesn't exist");
  case ecCancelRequested:
    return QStringLiteral("Cancel requested");
  case ecTimeout:
    return QStringLiteral("Fatal time out");
  case ecUnexpectedChar:
    return QStringLiteral("Unrecoverable event during protocol");
  case ecTooManyErrors:
    return QStringLiteral("Too many errors during protocol");
  case ecSequenceError:
    return QStringLiteral("Block sequence error in Xmodem");
  case ecNoFilename:
    return QStringLiteral("No filename specified in protocol receive");
  case ecFileRejected:
    return QStringLiteral("File was rejected");
  case ecCantWriteFile:
    return QStringLiteral("Cant write file");
  case ecAbortNoCarrier:
    return QStringLiteral("Aborting due to carrier loss");
  case ecProtocolAbort:
    return QStringLiteral("Protocol aborted");
  default:
    break;
  }
  // The system's text goes into a one-line message: no control characters,
  // no runs of blanks.
  const int magnitude = std::abs(code);
  // The offset comes off first: systemErrorEnd(5) is -100005, whose magnitude 100005 becomes 5
  // again, while an unlisted -7 is looked up as 7. The text is copied at once because strerror may
  // reuse its buffer.
  QString text = QString::fromLocal8Bit(
      std::strerror(magnitude > kSystemErrorBase ? magnitude - kSystemErrorBase : magnitude));
  for (QChar &c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F)
      c = QLatin1Char(' ');
  // Runs after the loop above, so blanks made from control characters are merged too.
  static const QRegularExpression blanks(QStringLiteral(" {2,}"));
  return text.replace(blanks, QStringLiteral(" ")).trimmed();
}

// An errno without a case, EIO for instance, yields `fallback` unchanged, so the caller decides
// how unlisted errors are reported.
int fileErrorEnd(int errnoValue, int fallback) {
  switch (errnoValue) {
  case ENOENT:
    return ecFileNotFound;
  case ENOTDIR:
    return ecPathNotFound;
  case EACCES:
  case EPERM:
  case EROFS:
  case EISDIR:
    return ecAccessDenied;
  case ENOSPC:
  case EDQUOT:
    return ecDiskFull;
  default:
    return fallback;
  }
}

} // namespace qrl
