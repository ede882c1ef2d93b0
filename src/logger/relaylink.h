#pragma once

#include "comms/bytesink.h"

#include <QByteArray>
#include <QString>

namespace qrl {

class TApdWinsockPort;

// A leading integer read the way the C library's atoi does: blanks skipped,
// optional sign, digits; anything else ends it; no number gives 0.
int leadingInteger(const QByteArray &text);

// The relay server's link command for a configured "SN" value (serial number,
// optionally ":" and a command number), user and password. Values go in as
// they are (the relay expects them unescaped), less any line break.
QByteArray buildLinkCommand(const QByteArray &snValue, const QByteArray &user,
                            const QByteArray &password);

// Starts the relay link on a socket that just connected: the link command when
// "SN" is set, then the data trigger that waits for LINK_ESTABLISHED, whose
// handle it returns. Throws UserError when the command does not fit the output
// buffer; nothing went out then.
quint16 startRelayLink(TApdWinsockPort &port, const QByteArray &snValue, const QByteArray &user,
                       const QByteArray &password);

// What a relay says before it joins the link, kept to name a refusal
// ("LINK_REFUSED: wrong user or password") when it then closes the socket.
class RelayReply : public ByteSink {
public:
  // Keeps the bytes that arrive from now on (the last 200), until stop().
  void listen();
  void stop() { m_listening = false; }
  void receive(QByteArrayView bytes) override;
  bool mayReceiveLate() const override { return true; }
  // The last line the relay sent, trimmed; empty for none.
  QString lastLine() const;

private:
  QByteArray m_text;
  bool m_listening = false;
};

} // namespace qrl
