#pragma once

#include <QString>

namespace qrl {

// How a YMODEM transfer ended: 0 for success, else one of these, or a negated
// operating-system error number (offset by kSystemErrorBase where it would
// read as one of these: EIO is 5, as ecAccessDenied is -5).
enum ProtocolEnd : int {
  ecOK = 0,
  ecFileNotFound = -2,
  ecPathNotFound = -3,
  ecAccessDenied = -5,
  ecDiskFull = -101,
  ecNotOpen = -103,
  ecNoSearchMask = -6002,
  ecNoMatchingFiles = -6003,
  ecDirNotFound = -6004,
  ecCancelRequested = -6005,
  ecTimeout = -6006,
  ecUnexpectedChar = -6007,
  ecTooManyErrors = -6008,
  ecSequenceError = -6009,
  ecNoFilename = -6010,
  ecFileRejected = -6011,
  ecCantWriteFile = -6012,
  ecAbortNoCarrier = -6014,
  ecProtocolAbort = -6016,
};

// The text shown for an end reason. Codes of our own have fixed texts; any
// other shows the system's text for its magnitude, on one line.
QString ProtocolEndText(int code);

// The end reason for a file operation that failed with `errnoValue`.
int fileErrorEnd(int errnoValue, int fallback);

constexpr int kSystemErrorBase = 100000;
// The end reason that shows the system's own text for `errnoValue`.
constexpr int systemErrorEnd(int errnoValue) { return -(kSystemErrorBase + errnoValue); }

} // namespace qrl
