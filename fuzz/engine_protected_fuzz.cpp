// engine_protected_fuzz.cpp - arbitrary bytes as a protected-key blob given
// to the engine's Crypt_Dec_Data_S (the "QS" format of symmetric.cpp), and
// a protect/open round trip of the same bytes.
//
// The engine is a run-time module; the sources this call needs are
// compiled straight into this program. An iteration count inside the
// accepted range but above a few thousand is lowered in a copy of the
// input before opening, so each run stays fast; the range check itself
// still sees every count.
//
// Checks: nothing is written past the output capacity; a blob opens only
// to exactly inLen - 52 bytes; what Crypt_Enc_Data_S makes opens to the
// input, and with one byte changed or another key does not open.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../modules/engine/context.cpp"
#include "../modules/engine/keys.cpp"
#include "../modules/engine/symmetric.cpp"
#include "fuzz_home.h"
#include "qnt/engine.h"

namespace {

using qnt::fuzz::Check;

// kOverhead (52 bytes of header and tag) is symmetric.cpp's.

constexpr uint32_t kFastIterations = 1000;

const unsigned char kKey[QNT_ENGINE_SYMMETRIC_KEY_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                           11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const unsigned char kOtherKey[QNT_ENGINE_SYMMETRIC_KEY_SIZE] = {20, 19, 18, 17, 16};

uint32_t Iterations(const std::vector<unsigned char> &blob) {
    return (uint32_t{blob[4]} << 24) | (uint32_t{blob[5]} << 16) | (uint32_t{blob[6]} << 8) |
           uint32_t{blob[7]};
}

// Open runs Crypt_Dec_Data_S with |capacity| bytes and a canary behind
// them; the result code, the plain text in |*plain|.
int Open(const std::vector<unsigned char> &blob, uint32_t capacity, const unsigned char *key,
         std::vector<unsigned char> *plain) {
    std::vector<unsigned char> out(capacity + 32, 0xCC);
    uint32_t outLen = capacity;
    int rc = Crypt_Dec_Data_S(blob.data(), static_cast<uint32_t>(blob.size()), out.data(),
                              &outLen, key);
    for (size_t i = capacity; i < out.size(); ++i) Check(out[i] == 0xCC, "write past capacity");
    if (rc == 0) {
        Check(blob.size() >= kOverhead && outLen == blob.size() - kOverhead, "opened length");
        plain->assign(out.begin(), out.begin() + outLen);
    }
    return rc;
}

void RoundTrip(const uint8_t *data, size_t size) {
    std::vector<unsigned char> blob(size + QNT_ENGINE_CIPHER_OVERHEAD);
    uint32_t blobLen = static_cast<uint32_t>(blob.size());
    Check(Crypt_Enc_Data_S(data, static_cast<uint32_t>(size), blob.data(), &blobLen, kKey) == 0,
          "protect failed");
    Check(blobLen == size + kOverhead, "protected length");
    blob.resize(blobLen);
    std::vector<unsigned char> plain;
    Check(Open(blob, static_cast<uint32_t>(size), kKey, &plain) == 0, "own blob does not open");
    Check(plain == std::vector<unsigned char>(data, data + size), "round trip differs");
    Check(Open(blob, static_cast<uint32_t>(size), kOtherKey, &plain) != 0, "opens with another key");
    blob[size % blobLen] ^= 0x01;
    Check(Open(blob, static_cast<uint32_t>(size), kKey, &plain) != 0, "changed blob opens");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool fast = setenv("QNT_ENGINE_KDF_ITERATIONS", "1000", 1) == 0;
    (void)fast;
    if (size > 1 << 16) return 0;
    std::vector<unsigned char> blob(data, data + size);
    if (blob.size() >= 8 && Iterations(blob) > 4 * kFastIterations &&
        Iterations(blob) <= 1000000) {
        blob[4] = blob[5] = 0;
        blob[6] = kFastIterations >> 8;
        blob[7] = kFastIterations & 0xFF;
    }
    // The capacity: exactly enough, or one byte short.
    const uint32_t need = blob.size() >= kOverhead ? static_cast<uint32_t>(blob.size() - kOverhead) : 0;
    std::vector<unsigned char> plain;
    Open(blob, need, kKey, &plain);
    if (need > 0) Check(Open(blob, need - 1, kKey, &plain) != 0, "opened into a short buffer");

    if (size <= 4096) RoundTrip(data, size);
    return 0;
}
