// hash.cpp - Crypt_Gen_Hash: the digest of algorithm number 1-7.
#include <type_traits>

#include "qnt/engine.h"
#include "keys.h"

using namespace qnt::engine;

// Writes the digest of |data| to |out|; |*outLen| is the capacity on entry
// and the digest length on return. No context.
extern "C" QNT_ENGINE_EXPORT int Crypt_Gen_Hash(uint16_t alg, const unsigned char *data,
                                                uint32_t len, unsigned char *out,
                                                uint32_t *outLen) {
    if ((data == nullptr && len != 0) || out == nullptr || outLen == nullptr) return kErrParam;
    const EVP_MD *md = DigestForAlgorithm(alg);
    if (md == nullptr) return kErrAlgorithm;
    if (*outLen < static_cast<uint32_t>(EVP_MD_get_size(md))) return kErrBuffer;
    unsigned int n = 0;
    static const unsigned char kEmpty[1] = {0};
    if (EVP_Digest(data != nullptr ? data : kEmpty, len, out, &n, md, nullptr) != 1)
        return kErrCrypto;
    *outLen = n;
    return kOk;
}
static_assert(std::is_same_v<decltype(&Crypt_Gen_Hash), Crypt_Gen_Hash_fn>);
