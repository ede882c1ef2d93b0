#pragma once

#include <QString>

#include <stdexcept>

namespace qrl {

// An error whose text is meant for the user, raised by the program's logic and
// shown by the one catch in the event dispatch (or by the caller).
class UserError : public std::runtime_error {
public:
  explicit UserError(const QString &message)
      : std::runtime_error(message.toStdString()), m_message(message) {}
  QString message() const { return m_message; }

private:
  QString m_message;
};

// A file that could not be created, opened or written.
class FileError : public UserError {
public:
  using UserError::UserError;
};

} // namespace qrl
