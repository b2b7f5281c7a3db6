// context.cpp - the module's library context and bounded output copies.
#include "context.h"

#include <openssl/err.h>

#include <cstring>

#include "qnt/pkcs12.h"

namespace qnt::pkcs12 {

int PutBytes(const unsigned char *data, std::size_t size, unsigned char *out,
             std::uint32_t *capacity) {
    // On refusal *capacity keeps the caller's value, so it does not report the size that would be
    // needed.
    if (size > *capacity) return QNT_PKCS12_E_ROOM;
    if (size != 0) std::memcpy(out, data, size);
    *capacity = static_cast<std::uint32_t>(size);
    return 0;
}

LibraryScope::LibraryScope(bool legacy) {
    // The mark lets the destructor drop only the errors queued after this point and keep older
    // entries in place.
    ERR_set_mark();
    ctx_ = OSSL_LIB_CTX_new();
    if (ctx_ == nullptr) return;
    default_ = OSSL_PROVIDER_load(ctx_, "default");
    if (default_ == nullptr) return;
    if (legacy) {
        legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
        if (legacy_ == nullptr) return;
    }
    // The context becomes the thread's default only after every provider has loaded; the call
    // returns the previous default, which the destructor needs.
    previous_ = OSSL_LIB_CTX_set0_default(ctx_);
    ok_ = previous_ != nullptr;
}

LibraryScope::~LibraryScope() {
    // The previous default is restored before ctx_ is freed. If the constructor stopped early, ok_
    // is false and nothing was swapped.
    if (ok_) OSSL_LIB_CTX_set0_default(previous_);
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(ctx_);
    ERR_pop_to_mark();
}

}  // namespace qnt::pkcs12
