// text_out.h - what the module's entry points share: the base64 texts they
// write into their callers' areas, and the guard that keeps C++
// exceptions inside the module.
#ifndef QNT_MODULES_DIRECTORY_TEXT_OUT_H
#define QNT_MODULES_DIRECTORY_TEXT_OUT_H

#include <cstddef>
#include <new>
#include <string>

#include "qnt/directory.h"

// The entry points are the only symbols the module shows (the project
// builds with hidden visibility; exports.map lists the same names).
#define QNT_DIRECTORY_EXPORT __attribute__((visibility("default")))

namespace qnt::directory {

// Base64Length is the length of the one-line base64 text of |size| bytes.
inline size_t Base64Length(size_t size) { return 4 * ((size + 2) / 3); }

// Clear makes |out| the empty text when it has room for the terminator.
inline void Clear(char *out, size_t capacity) {
    if (out != nullptr && capacity > 0) out[0] = '\0';
}

// PutBase64 writes the one-line base64 of |der| and a terminator into
// |out| (|capacity| bytes), setting |*length| to the text's length. When
// they do not fit: QNT_DIRECTORY_TOO_SMALL, |out| "" and |*length| still
// the length needed. Values beyond QNT_DIRECTORY_CRL_DER_LIMIT are
// QNT_DIRECTORY_TOO_SMALL with length 0.
int PutBase64(const std::string &der, char *out, size_t capacity, size_t *length);

// Base64 is the one-line base64 text of |bytes|.
std::string Base64(const std::string &bytes);

// Guard runs |body| (returning int) and turns an escaping exception into
// a result: the entry points are C functions.
template <typename Body>
int Guard(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return QNT_DIRECTORY_NO_MEMORY;
    } catch (...) {
        return QNT_DIRECTORY_BAD_ARGUMENT;
    }
}

}  // namespace qnt::directory

#endif
