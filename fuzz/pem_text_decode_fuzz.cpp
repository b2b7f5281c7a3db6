// Fuzzes the strict PEM text decoder: acceptance must match an independent
// check of the one-line form, accepted text must re-encode to itself (up to
// the unused low bits before padding), and no read or write may leave the
// exact-size buffers (AddressSanitizer watches them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "asn1/base64.h"

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(unsigned char c) {
    const void *p = c ? std::memchr(kAlphabet, c, 64) : nullptr;
    return p ? static_cast<int>(static_cast<const char *>(p) - kAlphabet) : -1;
}

// Well-formed one-line base64: length a multiple of 4, alphabet only,
// except a final "=" or "=="; a "=" in the last group's third place may
// be followed by any alphabet character, which is ignored.
bool WellFormed(const unsigned char *s, std::size_t n, std::size_t *pads) {
    if (n % 4 != 0) return false;
    *pads = 0;
    if (n >= 2 && s[n - 2] == '=' && (s[n - 1] == '=' || Value(s[n - 1]) >= 0)) {
        *pads = 2;
    } else if (n > 0 && s[n - 1] == '=') {
        *pads = 1;
    }
    for (std::size_t i = 0; i + *pads < n; ++i)
        if (Value(s[i]) < 0) return false;
    return true;
}

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const char *text = reinterpret_cast<const char *>(data);
    std::vector<unsigned char> out(3 * ((size + 3) / 4));
    unsigned int count = 0xDEAD;
    int rc = pem_text_decode(out.data(), &count, text, static_cast<unsigned>(size));

    std::size_t pads = 0;
    bool wellFormed = WellFormed(data, size, &pads);
    Check((rc == 0) == wellFormed);
    if (rc != 0) {
        Check(count == 0xDEAD);
        return 0;
    }
    Check(count == 3 * (size / 4) - pads);

    std::vector<char> re(size);
    unsigned int len = 0;
    Check(pem_text_encode(re.data(), &len, out.data(), count) == 0);
    Check(len == size);
    for (std::size_t i = 0; i < size; ++i) {
        if (re[i] == text[i]) continue;
        // An ignored fourth character comes back as "=".
        if (pads == 2 && i == size - 1 && re[i] == '=') continue;
        // Only the last data character may differ, in its unused low bits.
        Check(pads > 0 && i == size - pads - 1);
        int mask = pads == 2 ? 0x30 : 0x3C;
        Check((Value(re[i]) & mask) == (Value(data[i]) & mask));
    }

    std::vector<unsigned char> again(out.size());
    unsigned int count2 = 0;
    Check(pem_text_decode(again.data(), &count2, re.data(), len) == 0);
    Check(count2 == count);
    Check(count == 0 || std::memcmp(again.data(), out.data(), count) == 0);
    return 0;
}
