#pragma once

// Bytes and sizes of the YMODEM wire, shared by the engine's sending and
// receiving halves; not for other users.

namespace qrl::ymodemwire {

constexpr char SOH = 0x01;
constexpr char STX = 0x02;
constexpr char EOT = 0x04;
constexpr char ACK = 0x06;
constexpr char NAK = 0x15;
constexpr char CAN = 0x18;
constexpr char CRC_REQUEST = 'C';
constexpr char CPMEOF = 0x1A;
constexpr int kShortBlock = 128;
constexpr int kLongBlock = 1024;
constexpr int kFrameOverhead = 5; // header, number, complement, two CRC bytes

} // namespace qrl::ymodemwire
