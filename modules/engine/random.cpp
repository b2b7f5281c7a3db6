// random.cpp - Crypt_Gen_RandomBytes: bytes from OpenSSL's generator.
#include <type_traits>

#include <openssl/rand.h>

#include "context.h"
#include "qnt/engine.h"
#include "secure.h"

using namespace qnt::engine;

// Fills |out| with |len| random bytes; a length of 0 succeeds at once.
extern "C" QNT_ENGINE_EXPORT int Crypt_Gen_RandomBytes(CryptCtx ctx, unsigned char *out,
                                                       uint32_t len) {
    if (LookupContext(ctx) == nullptr) return kErrContext;
    if (len == 0) return kOk;
    if (out == nullptr || len > INT32_MAX) return kErrParam;
    return RAND_bytes(out, static_cast<int>(len)) == 1 ? kOk : kErrCrypto;
}
static_assert(std::is_same_v<decltype(&Crypt_Gen_RandomBytes), Crypt_Gen_RandomBytes_fn>);
