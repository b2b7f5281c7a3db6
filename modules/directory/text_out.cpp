// text_out.cpp - base64 texts in callers' areas.
#include "text_out.h"

#include <openssl/evp.h>

namespace qnt::directory {

int PutBase64(const std::string &der, char *out, size_t capacity, size_t *length) {
    // Over the DER limit |*length| is 0, unlike the too-small case below, which reports the length
    // needed.
    if (der.size() > QNT_DIRECTORY_CRL_DER_LIMIT) {
        *length = 0;
        Clear(out, capacity);
        return QNT_DIRECTORY_TOO_SMALL;
    }
    *length = Base64Length(der.size());
    // One byte must remain for the terminator: 3 bytes give 4 characters, so capacity must be at
    // least 5.
    if (*length >= capacity) {
        Clear(out, capacity);
        return QNT_DIRECTORY_TOO_SMALL;
    }
    // EVP_EncodeBlock writes the text and its terminator, no line breaks.
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out),
                    reinterpret_cast<const unsigned char *>(der.data()),
                    static_cast<int>(der.size()));
    return 0;
}

std::string Base64(const std::string &bytes) {
    // Room for the text plus terminator, so only the DER limit can make PutBase64 fail here,
    // giving an empty string.
    std::string text(Base64Length(bytes.size()) + 1, '\0');
    size_t length = 0;
    if (PutBase64(bytes, &text[0], text.size(), &length) != 0) return std::string();
    // Drops the terminator EVP_EncodeBlock wrote.
    text.resize(length);
    return text;
}

}  // namespace qnt::directory
