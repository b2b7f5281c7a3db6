// pem.cpp - PEM2DER_data_format and DER2PEM_data_format: base64 in lines
// of 64 characters with CR LF between them.
#include <string>
#include <type_traits>

#include "qnt/engine.h"
#include "secure.h"

using namespace qnt::engine;

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsArmour(const std::string &line) {
    return line.size() >= 10 && line.compare(0, 5, "-----") == 0 &&
           line.compare(line.size() - 5, 5, "-----") == 0;
}

// Base64Body gathers the base64 characters of |pem|: lines split on LF
// (a CR before it dropped), blanks at line ends ignored, armour lines
// ("-----BEGIN ...-----") skipped. False on any other character.
bool Base64Body(const char *pem, size_t len, std::string *body) {
    size_t pos = 0;
    while (pos < len) {
        size_t end = pos;
        while (end < len && pem[end] != '\n') ++end;
        std::string line(pem + pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (IsArmour(line)) continue;
        for (char c : line)
            if (Sextet(c) < 0 && c != '=') return false;
        body->append(line);
    }
    return true;
}

// DecodeBase64 decodes whole groups of four; '=' only as the last one or
// two characters.
bool DecodeBase64(const std::string &text, std::vector<uint8_t> *out) {
    if (text.size() % 4 != 0) return false;
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    out->reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            int s = Sextet(c);
            if (s < 0) {
                if (!(last && c == '=' && j >= 4 - pad)) return false;
                s = 0;
            }
            v = (v << 6) | static_cast<uint32_t>(s);
        }
        out->push_back(static_cast<uint8_t>(v >> 16));
        if (!last || pad < 2) out->push_back(static_cast<uint8_t>(v >> 8));
        if (!last || pad < 1) out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

}  // namespace

// Decodes base64 text (lines of up to 64 characters, CR LF or LF, optional
// armour lines) into |der|; |*derLen| is the capacity on entry (callers
// pass the text length: the DER is never longer than 3/4 of it).
extern "C" QNT_ENGINE_EXPORT int PEM2DER_data_format(const char *pem, uint32_t pemLen,
                                                     unsigned char *der, uint32_t *derLen) {
    if (pem == nullptr || der == nullptr || derLen == nullptr) return kErrParam;
    std::string body;
    std::vector<uint8_t> bytes;
    if (!Base64Body(pem, pemLen, &body) || body.empty() || !DecodeBase64(body, &bytes))
        return kErrFormat;
    return PutOutput(bytes.data(), bytes.size(), der, derLen);
}
static_assert(std::is_same_v<decltype(&PEM2DER_data_format), PEM2DER_data_format_fn>);

// Encodes |der| as base64 in lines of 64 characters joined by CR LF (no
// armour lines, no line end after the last), zero-terminated; |*pemLen|
// is the capacity on entry (the zero included) and the text length
// without the zero on return.
extern "C" QNT_ENGINE_EXPORT int DER2PEM_data_format(const unsigned char *der, uint32_t derLen,
                                                     char *pem, uint32_t *pemLen) {
    if ((der == nullptr && derLen != 0) || pem == nullptr || pemLen == nullptr) return kErrParam;
    std::string text;
    text.reserve((derLen + 2) / 3 * 4 * 66 / 64 + 2);
    size_t column = 0;
    for (uint32_t i = 0; i < derLen; i += 3) {
        uint32_t v = uint32_t{der[i]} << 16;
        if (i + 1 < derLen) v |= uint32_t{der[i + 1]} << 8;
        if (i + 2 < derLen) v |= der[i + 2];
        char group[4] = {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63],
                         i + 1 < derLen ? kAlphabet[(v >> 6) & 63] : '=',
                         i + 2 < derLen ? kAlphabet[v & 63] : '='};
        if (column == 64) {
            text.append("\r\n");
            column = 0;
        }
        text.append(group, 4);
        column += 4;
    }
    if (!PutText(text.data(), text.size(), pem, *pemLen)) return kErrBuffer;
    *pemLen = static_cast<uint32_t>(text.size());
    return kOk;
}
static_assert(std::is_same_v<decltype(&DER2PEM_data_format), DER2PEM_data_format_fn>);
