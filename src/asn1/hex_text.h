// hex_text.h - bytes as upper-case hexadecimal text, and the serial
// number text built on it.
//
// A certificate's serial number is shown, stored (as a user certificate's
// unique identifier) and compared as text in one form: each byte of the
// INTEGER's content as two upper-case hexadecimal digits, then every
// leading '0' character removed. The library and the engine module both
// write it, so both take it from here.
#ifndef QNT_ASN1_HEX_TEXT_H
#define QNT_ASN1_HEX_TEXT_H

#include <cstddef>
#include <string>

namespace qnt {

// UpperHex gives "%02X" of each of the |length| bytes at |data| (null only
// with length 0).
std::string UpperHex(const unsigned char *data, std::size_t length);

// SerialText is UpperHex with all leading '0' characters removed:
// 00 0A 1B gives "A1B", a single zero byte (or no byte) gives "".
std::string SerialText(const unsigned char *data, std::size_t length);

}  // namespace qnt

#endif  // QNT_ASN1_HEX_TEXT_H
