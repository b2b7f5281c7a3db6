// base64.cpp - the PEM text codec (one strict line of base64) and the
// armour codec (64-character lines between header and footer lines).
//
// Both codecs share one encoder core and one 256-entry decode table. The
// hot loops work on whole groups whose count is fixed before the loop
// starts, so every read stays inside the caller's text and every write
// inside the documented output size.
#include "asn1/base64.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "asn1/errlog.h"

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Decode table: the 6-bit value of each alphabet character, kBad for
// every other byte ("=" included; padding is handled apart).
constexpr std::uint32_t kBad = 0xFFFFFFFFu;

constexpr std::array<std::uint32_t, 256> MakeDecodeTable() {
    std::array<std::uint32_t, 256> t{};
    for (auto &v : t) v = kBad;
    for (std::uint32_t i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> kDecode = MakeDecodeTable();

// Pair table: entry v (12 bits) holds the two characters of its upper and
// lower 6 bits, so one lookup yields half a group.
constexpr std::array<char, 4096 * 2> MakePairTable() {
    std::array<char, 4096 * 2> t{};
    for (std::size_t v = 0; v < 4096; ++v) {
        t[2 * v] = kAlphabet[v >> 6];
        t[2 * v + 1] = kAlphabet[v & 63];
    }
    return t;
}
constexpr std::array<char, 4096 * 2> kPairs = MakePairTable();

// Largest byte count whose encoding, 4 * ceil(n / 3), fits in 32 bits.
constexpr std::uint64_t kMaxEncodable = 3221225469u;

constexpr int kEncodeFunc = 154;
constexpr int kDecodeFunc = 155;

constexpr std::size_t kLineChars = 64;
constexpr std::size_t kLineBytes = 48;  // bytes encoded on one full line

constexpr std::uint64_t EncodedSize(std::uint64_t n) {
    return 4 * ((n + 2) / 3);
}

inline std::uint32_t Load24(const unsigned char *p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

// Writes the four characters of the 24-bit value |v|.
inline void Put4(char *out, std::uint32_t v) {
    std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (v & 0xFFF)], 2);
}

// EncodeGroups encodes |groups| whole groups of three bytes into 4 *
// |groups| characters. Two groups per step: one 48-bit value, four pair
// lookups.
void EncodeGroups(const unsigned char *in, std::size_t groups, char *out) {
    std::size_t i = 0;
    for (; i + 2 <= groups; i += 2) {
        const unsigned char *p = in + 3 * i;
        std::uint64_t v = (std::uint64_t{Load24(p)} << 24) | Load24(p + 3);
        char *o = out + 4 * i;
        std::memcpy(o, &kPairs[2 * ((v >> 36) & 0xFFF)], 2);
        std::memcpy(o + 2, &kPairs[2 * ((v >> 24) & 0xFFF)], 2);
        std::memcpy(o + 4, &kPairs[2 * ((v >> 12) & 0xFFF)], 2);
        std::memcpy(o + 6, &kPairs[2 * (v & 0xFFF)], 2);
    }
    if (i < groups) Put4(out + 4 * i, Load24(in + 3 * i));
}

// EncodeLast encodes the final 1 to 3 bytes, padding with "=".
void EncodeLast(const unsigned char *in, std::size_t rem, char *out) {
    std::uint32_t v = std::uint32_t{in[0]} << 16;
    if (rem > 1) v |= std::uint32_t{in[1]} << 8;
    if (rem > 2) v |= in[2];
    Put4(out, v);
    if (rem < 3) out[3] = kPad;
    if (rem < 2) out[2] = kPad;
}

// Encode writes the 4 * ceil(n / 3) characters of |in[0..n)|; n > 0.
void Encode(const unsigned char *in, std::size_t n, char *out) {
    std::size_t full = (n - 1) / 3;  // the last group may be whole too
    EncodeGroups(in, full, out);
    EncodeLast(in + 3 * full, n - 3 * full, out + 4 * full);
}

inline std::uint32_t Quad(const unsigned char *q) {
    return (kDecode[q[0]] << 18) | (kDecode[q[1]] << 12) |
           (kDecode[q[2]] << 6) | kDecode[q[3]];
}

// A bad character sets bits above the low 24 (kBad shifted left keeps its
// top byte), so one compare checks all four characters.
inline bool QuadOk(std::uint32_t x) { return x <= 0xFFFFFFu; }

inline void Put3(unsigned char *out, std::uint32_t x) {
    out[0] = static_cast<unsigned char>(x >> 16);
    out[1] = static_cast<unsigned char>(x >> 8);
    out[2] = static_cast<unsigned char>(x);
}

// Stores the 3 bytes of |x| with one 4-byte write; the fourth byte is
// scratch that the next group overwrites, so |out| needs 4 bytes of room.
inline void Put3Wide(unsigned char *out, std::uint32_t x) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint32_t be = __builtin_bswap32(x << 8);
    std::memcpy(out, &be, 4);
#else
    Put3(out, x);
#endif
}

// DecodeGroups decodes |groups| groups of four alphabet characters and
// returns false at the first group holding anything else. |out| needs
// 3 * |groups| + 1 bytes (the wide stores run one byte ahead).
bool DecodeGroups(const unsigned char *in, std::size_t groups,
                  unsigned char *out) {
    std::size_t i = 0;
    for (; i + 4 <= groups; i += 4) {
        const unsigned char *q = in + 4 * i;
        std::uint32_t a = Quad(q), b = Quad(q + 4), c = Quad(q + 8), d = Quad(q + 12);
        if (!QuadOk(a | b | c | d)) return false;
        unsigned char *o = out + 3 * i;
        Put3Wide(o, a);
        Put3Wide(o + 3, b);
        Put3Wide(o + 6, c);
        Put3Wide(o + 9, d);
    }
    for (; i < groups; ++i) {
        std::uint32_t a = Quad(in + 4 * i);
        if (!QuadOk(a)) return false;
        Put3Wide(out + 3 * i, a);
    }
    return true;
}

// DecodePadded decodes a final group that may end in "=" or "==" and
// returns the number of bytes written, or -1. After a third-place "=" the
// PEM text decoder has always accepted any alphabet character in fourth
// place and ignored it (|anyFourth|); the armour decoder rejects it.
int DecodePadded(const unsigned char *q, unsigned char *out, bool anyFourth) {
    std::uint32_t c0 = kDecode[q[0]], c1 = kDecode[q[1]];
    if (c0 == kBad || c1 == kBad) return -1;
    std::uint32_t head = (c0 << 18) | (c1 << 12);
    if (q[2] == kPad) {
        if (q[3] != kPad && !(anyFourth && kDecode[q[3]] != kBad)) return -1;
        out[0] = static_cast<unsigned char>(head >> 16);
        return 1;
    }
    std::uint32_t c2 = kDecode[q[2]];
    if (c2 == kBad) return -1;
    if (q[3] == kPad) {
        std::uint32_t x = head | (c2 << 6);
        out[0] = static_cast<unsigned char>(x >> 16);
        out[1] = static_cast<unsigned char>(x >> 8);
        return 2;
    }
    std::uint32_t c3 = kDecode[q[3]];
    if (c3 == kBad) return -1;
    Put3(out, head | (c2 << 6) | c3);
    return 3;
}

// ---- armour codec helpers

// Appends |s| at |out[pos]| and returns the new position.
std::size_t PutText(char *out, std::size_t pos, std::string_view s) {
    if (!s.empty()) std::memcpy(out + pos, s.data(), s.size());
    return pos + s.size();
}

std::size_t PutCrLf(char *out, std::size_t pos) { return PutText(out, pos, "\r\n"); }

// Where the body of an armoured or bare text lies, or the log entry that
// explains why it cannot be found.
struct BodyRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    int err = 0;  // 0, or the error number to log
    const char *msg = nullptr;
};

// FindBody locates the body: without any "-" it is the whole text; else it
// starts five characters past the first "-" that follows the five opening
// dashes, and ends at the next "-".
BodyRange FindBody(std::string_view text) {
    BodyRange r;
    std::size_t open = text.find('-');
    if (open == std::string_view::npos) {
        r.end = text.size();
        return r;
    }
    std::size_t close = text.find('-', open + 5);  // npos when past the end
    if (close == std::string_view::npos) {
        r.err = 2;
        r.msg = "not find second ----- ";
        return r;
    }
    r.begin = close + 5;
    std::size_t footer = text.find('-', r.begin);
    if (footer == std::string_view::npos) {
        r.err = 3;
        r.msg = "not find three ----- ";
        return r;
    }
    r.end = footer;
    return r;
}

inline bool IsBodyChar(unsigned char c) {
    return kDecode[c] != kBad || c == kPad;
}

// DecodeBody collects the alphabet characters and "=" of |body| in groups
// of four and decodes them, stopping after the first padded group; a
// trailing remainder of one to three characters is ignored, as the armour
// format has always done. Returns the byte count, or -4 for a bad group.
long long DecodeBody(std::string_view body, unsigned char *out) {
    unsigned char q[4];
    std::size_t fill = 0;
    std::size_t count = 0;
    for (char ch : body) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (!IsBodyChar(c)) continue;
        q[fill++] = c;
        if (fill < 4) continue;
        fill = 0;
        std::uint32_t x = Quad(q);
        if (QuadOk(x)) {
            Put3(out + count, x);
            count += 3;
            continue;
        }
        int n = DecodePadded(q, out + count, false);  // the group holds "="
        if (n < 0) return -4;
        return static_cast<long long>(count) + n;
    }
    return static_cast<long long>(count);
}

}  // namespace

extern "C" PemTextResult pem_text_encode(char *text, unsigned int *text_length,
                                         const unsigned char *bytes,
                                         unsigned int byte_count) {
    if (text_length == nullptr) return QNT_PEM_TEXT_FAILED;
    if (byte_count == 0) {
        *text_length = 0;
        return QNT_PEM_TEXT_OK;
    }
    if (text == nullptr || bytes == nullptr || byte_count > kMaxEncodable) {
        return QNT_PEM_TEXT_FAILED;
    }
    Encode(bytes, byte_count, text);
    *text_length = static_cast<unsigned int>(EncodedSize(byte_count));
    return QNT_PEM_TEXT_OK;
}

extern "C" PemTextResult pem_text_decode(unsigned char *bytes,
                                         unsigned int *byte_count,
                                         const char *text,
                                         unsigned int text_length) {
    if (byte_count == nullptr) return QNT_PEM_TEXT_FAILED;
    if (text_length % 4 != 0) return QNT_PEM_TEXT_FAILED;
    if (text_length == 0) {
        *byte_count = 0;
        return QNT_PEM_TEXT_OK;
    }
    if (bytes == nullptr || text == nullptr) return QNT_PEM_TEXT_FAILED;
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    std::size_t groups = text_length / 4 - 1;  // whole groups before the last
    // The last group's three bytes give the wide stores their spare byte.
    if (!DecodeGroups(in, groups, bytes)) return QNT_PEM_TEXT_FAILED;
    int n = DecodePadded(in + 4 * groups, bytes + 3 * groups, true);
    if (n < 0) return QNT_PEM_TEXT_FAILED;
    *byte_count = static_cast<unsigned int>(3 * groups + n);
    return QNT_PEM_TEXT_OK;
}

extern "C" Base64Result base64_encode(const unsigned char *bytes,
                                      unsigned int byte_count, char *text,
                                      unsigned int *text_length,
                                      const char *header, const char *footer) {
    qnt::ErrLogReset();
    if (text == nullptr || text_length == nullptr || header == nullptr ||
        footer == nullptr || (bytes == nullptr && byte_count != 0)) {
        qnt::ErrLogWrite(kEncodeFunc, 1, "base64_encode");
        return QNT_BASE64_FAILED;
    }
    std::string_view head(header), foot(footer);
    std::uint64_t body = EncodedSize(byte_count);
    std::uint64_t lines = (body + kLineChars - 1) / kLineChars;
    std::uint64_t total = (head.empty() ? 0 : head.size() + 2) + body +
                          2 * lines + (foot.empty() ? 0 : foot.size() + 2);
    if (total > 0xFFFFFFFFu) {
        qnt::ErrLogWrite(kEncodeFunc, 1, "base64_encode");
        return QNT_BASE64_FAILED;
    }

    std::size_t pos = 0;
    if (!head.empty()) pos = PutCrLf(text, PutText(text, pos, head));
    // A full line is 48 bytes, a whole number of groups, so line-by-line
    // encoding gives the same characters as encoding the whole input.
    std::size_t done = 0;
    while (done < byte_count) {
        std::size_t take = byte_count - done;
        if (take > kLineBytes) take = kLineBytes;
        Encode(bytes + done, take, text + pos);
        pos = PutCrLf(text, pos + EncodedSize(take));
        done += take;
    }
    if (!foot.empty()) pos = PutCrLf(text, PutText(text, pos, foot));
    text[pos] = '\0';
    *text_length = static_cast<unsigned int>(pos);
    return QNT_BASE64_OK;
}

extern "C" Base64Result base64_decode(const char *text, unsigned int text_length,
                                      unsigned char *bytes,
                                      unsigned int *byte_count) {
    qnt::ErrLogReset();
    if (byte_count == nullptr || (text_length != 0 &&
                                  (text == nullptr || bytes == nullptr))) {
        qnt::ErrLogWrite(kDecodeFunc, 1, "base64_decode");
        return QNT_BASE64_FAILED;
    }
    std::string_view whole(text_length != 0 ? text : "", text_length);
    BodyRange r = FindBody(whole);
    if (r.err != 0) {
        qnt::ErrLogWrite(kDecodeFunc, r.err, r.msg);
        return QNT_BASE64_FAILED;
    }
    long long n = DecodeBody(whole.substr(r.begin, r.end - r.begin), bytes);
    if (n < 0) {
        int err = static_cast<int>(-n);
        qnt::ErrLogWrite(kDecodeFunc, err, "padding error");
        return QNT_BASE64_FAILED;
    }
    *byte_count = static_cast<unsigned int>(n);
    return QNT_BASE64_OK;
}
