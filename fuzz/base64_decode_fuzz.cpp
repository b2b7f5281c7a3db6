// Fuzzes the armour decoder: no read or write may leave the exact-size
// buffers (AddressSanitizer watches them); decoded bytes must survive an
// armour round trip; on bare text the result must agree with the strict
// decoder run on the collected characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/base64.h"
#include "asn1/errlog.h"

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHeader[] = "-----BEGIN DATA-----";
constexpr char kFooter[] = "-----END DATA-----";

bool BodyChar(unsigned char c) {
    return c == '=' || (c != 0 && std::memchr(kAlphabet, c, 64) != nullptr);
}

void Check(bool ok) {
    if (!ok) std::abort();
}

// The characters the decoder decodes on a bare text: alphabet and "=", in
// whole groups of four, up to and including the first group that holds
// "="; a remainder of one to three characters is dropped.
std::string Collected(const uint8_t *data, size_t size) {
    std::string s;
    for (size_t i = 0; i < size; ++i) {
        if (!BodyChar(data[i])) continue;
        s += static_cast<char>(data[i]);
        if (s.size() % 4 == 0 && s.find('=', s.size() - 4) != std::string::npos) return s;
    }
    s.resize(s.size() - s.size() % 4);
    return s;
}

// DataAfterPad tells whether the last group is "xx=y": the strict decoder
// ignores y, the armour decoder rejects the group.
bool DataAfterPad(const std::string &s) {
    return s.size() >= 4 && s[s.size() - 2] == '=' && s[s.size() - 1] != '=';
}

void CheckRoundTrip(const std::vector<unsigned char> &bytes, unsigned int count) {
    std::size_t body = 4 * ((count + 2) / 3);
    std::size_t room = sizeof kHeader + 1 + body + 2 * ((body + 63) / 64) +
                       sizeof kFooter + 1 + 1;
    std::vector<char> text(room);
    unsigned int len = 0;
    Check(base64_encode(bytes.data(), count, text.data(), &len, kHeader, kFooter) == 0);
    Check(len < room && text[len] == '\0');
    std::vector<unsigned char> back(3 * ((len + 3) / 4));
    unsigned int count2 = 0;
    Check(base64_decode(text.data(), len, back.data(), &count2) == 0);
    Check(count2 == count);
    Check(count == 0 || std::memcmp(back.data(), bytes.data(), count) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const char *text = reinterpret_cast<const char *>(data);
    std::vector<unsigned char> out(3 * ((size + 3) / 4));
    unsigned int count = 0xDEAD;
    int rc = base64_decode(text, static_cast<unsigned>(size), out.data(), &count);
    Check(rc == 0 || rc == 1);
    Check((rc == 0) == (qnt::ErrLogCount() == 0));
    if (rc != 0) {
        Check(count == 0xDEAD);
    } else {
        Check(count <= out.size());
    }

    if (std::memchr(data, '-', size) == nullptr) {
        std::string strict = Collected(data, size);
        std::vector<unsigned char> ref(3 * ((strict.size() + 3) / 4));
        unsigned int refCount = 0;
        int refRc = pem_text_decode(ref.data(), &refCount, strict.data(),
                                    static_cast<unsigned>(strict.size()));
        if (DataAfterPad(strict)) refRc = 1;
        Check((rc == 0) == (refRc == 0));
        if (rc == 0) {
            Check(refCount == count);
            Check(count == 0 || std::memcmp(ref.data(), out.data(), count) == 0);
        }
    }
    if (rc == 0) CheckRoundTrip(out, count);
    return 0;
}
