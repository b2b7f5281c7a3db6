// hex_text.cpp - bytes as upper-case hexadecimal text (hex_text.h).
#include "asn1/hex_text.h"

namespace qnt {

std::string UpperHex(const unsigned char *data, std::size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        // High nibble first, then low: 0x1B gives "1B".
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0F]);
    }
    return out;
}

std::string SerialText(const unsigned char *data, std::size_t length) {
    std::string hex = UpperHex(data, length);
    // For 00 0A the hex is "000A"; the first non-'0' is at index 3, giving "A". Any all-zero or
    // empty input finds npos.
    std::size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? std::string() : hex.substr(first);
}

}  // namespace qnt
