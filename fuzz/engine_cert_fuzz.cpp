// engine_cert_fuzz.cpp - arbitrary bytes through the engine's certificate
// and revocation-list calls: the item reader (every code, a capacity taken
// from the input), the 92-output decoder, the public key and signature
// calls, and a whole CRL walk.
//
// The engine is a run-time module; its certificate sources are compiled
// straight into this program instead, with a one-context stand-in for the
// context table (the only part of the engine they use besides OpenSSL).
// Checks: nothing is written past any output, every text output is
// terminated inside its field, a failed decode writes nothing, and every
// certificate the decoder accepts the item reader reads too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../modules/engine/cert_decode.cpp"
#include "../modules/engine/cert_items.cpp"
#include "../modules/engine/crl.cpp"
#include "../modules/engine/x509_util.cpp"
#include "qnt.h"

namespace qnt::engine {

// The one open context: handle 1.
class Context {
  public:
    std::unique_ptr<ContextSlot> slot;
};

namespace {
Context g_context;
}  // namespace

Context *LookupContext(CryptCtx handle) { return handle == 1 ? &g_context : nullptr; }

void SetContextSlot(Context *ctx, SlotKind, std::unique_ptr<ContextSlot> slot) {
    if (ctx != nullptr) ctx->slot = std::move(slot);
}

ContextSlot *GetContextSlot(Context *ctx, SlotKind) {
    return ctx != nullptr ? ctx->slot.get() : nullptr;
}

}  // namespace qnt::engine

namespace {

constexpr CryptCtx kCtx = 1;

void Check(bool ok) {
    if (!ok) std::abort();
}

// Terminated reports whether a text field holds a zero inside its size.
bool Terminated(const char *field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
int DecodeRecord(const uint8_t *der, uint16_t len, CertRecord *r) {
    return Crypt_Decode_Cert(
        kCtx, der, len, &r->version, r->serial, &r->serialLength, &r->signatureDigest,
        r->issuerDer, &r->issuerDerLength, r->issuer[0], r->issuer[1], r->issuer[2],
        r->issuer[3], r->issuer[4], r->issuer[5], r->issuer[6], r->issuer[7], r->issuer[8],
        r->issuer[9], r->issuer[10], r->issuer[11], r->issuer[12], r->issuer[13],
        r->issuer[14], r->issuer[15], r->notBefore, r->notAfter, r->signatureAlgorithm,
        r->subject[0], r->subject[1], r->subject[2], r->subject[3], r->subject[4],
        r->subject[5], r->subject[6], r->subject[7], r->subject[8], r->subject[9],
        r->subject[10], r->subject[11], r->subject[12], r->subject[13], r->subject[14],
        r->publicKey, &r->publicKeyLength, r->subjectKeyId, &r->subjectKeyIdLength,
        r->authorityKeyId, &r->authorityKeyIdLength, r->signature, &r->signatureLength,
        &r->keyUsage, &r->extensionTotal, r->text[0], r->text[1], r->text[2], r->text[3],
        r->text[4], r->text[5], r->text[6], r->text[7], r->text[8], r->text[9], r->text[10],
        r->text[11], r->text[12], r->text[13], r->text[14], r->text[15], r->authorityCertSerial,
        &r->authorityCertSerialLength, r->fingerprint[0], &r->fingerprintLength[0],
        r->fingerprintText[0], r->fingerprint[1], &r->fingerprintLength[1],
        r->fingerprintText[1], r->fingerprint[2], &r->fingerprintLength[2],
        r->fingerprintText[2], r->fingerprint[3], &r->fingerprintLength[3],
        r->fingerprintText[3], r->notBeforeText, r->notAfterText, &r->isCa, &r->pathLength,
        &r->keyBits, &r->validityDays, &r->keyType, r->publicKeyAlgorithmOid,
        &r->publicKeyAlgorithmOidLength, &r->criticalMask, r->signatureAlgorithmOid,
        reinterpret_cast<CryptExtensionTable *>(r->extensionOid));
}
#pragma GCC diagnostic pop

void CheckRecord(const CertRecord &r) {
    for (const auto &t : r.issuer) Check(Terminated(t, sizeof t));
    for (const auto &t : r.subject) Check(Terminated(t, sizeof t));
    for (const auto &t : r.text) Check(Terminated(t, sizeof t));
    for (const auto &t : r.fingerprintText) Check(Terminated(t, sizeof t));
    Check(Terminated(r.notBefore, sizeof r.notBefore));
    Check(Terminated(r.notAfter, sizeof r.notAfter));
    Check(Terminated(r.signatureAlgorithmOid, sizeof r.signatureAlgorithmOid));
    Check(r.serialLength >= 1 && r.serialLength <= sizeof r.serial);
    Check(r.issuerDerLength <= sizeof r.issuerDer);
    Check(r.publicKeyLength <= sizeof r.publicKey);
    Check(r.signatureLength <= sizeof r.signature);
    Check(r.extensionCount <= 8);
    for (uint32_t i = 0; i < 8; ++i) {
        Check(r.extensionOidLength[i] <= 32 && r.extensionValueLength[i] <= 1024);
    }
}

// Items: every code, with a capacity from the input; a canary after it.
void FuzzItems(const uint8_t *data, uint16_t len, uint16_t capacity, bool decoded) {
    static unsigned char out[1100];
    for (uint16_t item = 0; item <= 22; ++item) {
        std::memset(out, 0xCC, sizeof out);
        uint16_t outLen = capacity;
        int rc = Crypt_Get_Char_Info_FromCert(kCtx, data, len, item, out, &outLen);
        for (size_t i = capacity; i < sizeof out; ++i) Check(out[i] == 0xCC);
        if (rc == 0) {
            Check(item <= 21 && outLen < capacity && out[outLen] == 0);
        } else {
            Check(outLen == capacity);
        }
        // Whatever the decoder accepts, the item reader reads.
        if (item == 0 && capacity >= 2 && decoded) Check(rc == 0);
    }
}

void FuzzCrl(const uint8_t *data, size_t size) {
    uint32_t handle = 0;
    char thisUpdate[64], nextUpdate[64];
    unsigned char signature[1024];
    uint32_t signatureLen = 0;
    if (Crypt_Decode_Crl_Init(kCtx, data, static_cast<uint32_t>(size), &handle, nullptr,
                              nullptr, nullptr, nullptr, thisUpdate, nextUpdate, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, signature,
                              &signatureLen) != 0) {
        return;
    }
    Check(Terminated(thisUpdate, sizeof thisUpdate) && Terminated(nextUpdate, sizeof nextUpdate));
    Check(signatureLen <= sizeof signature);
    for (int i = 0; i < 100000; ++i) {
        unsigned char serial[128];
        uint16_t serialLen = 0;
        char date[64], invalidity[64];
        int32_t reason = 0;
        uint32_t index = 0;
        int rc = Crypt_Decode_Crl_Update(kCtx, handle, serial, &serialLen, date, &reason,
                                         invalidity, &index);
        if (rc == 1) break;
        if (rc == 0) Check(serialLen <= sizeof serial && Terminated(date, sizeof date));
    }
    int32_t valid = 0;
    Crypt_Decode_Crl_Final(kCtx, handle, data, static_cast<uint32_t>(size), &valid, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr);
    Crypt_Decode_Crl_Final(kCtx, handle, nullptr, 0, &valid, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the item capacity; the rest is the input.
    uint16_t capacity = static_cast<uint16_t>(1 + ((data[0] << 8 | data[1]) % 1100));
    data += 2;
    size -= 2;
    if (size > 0xFFFF) size = 0xFFFF;
    uint16_t len = static_cast<uint16_t>(size);

    static CertRecord record;
    std::memset(&record, 0xA5, sizeof record);
    bool decoded = DecodeRecord(data, len, &record) == 0;
    if (decoded) {
        CheckRecord(record);
    } else {
        // A failed decode writes nothing.
        for (size_t i = 0; i < sizeof record; ++i) {
            Check(reinterpret_cast<const unsigned char *>(&record)[i] == 0xA5);
        }
    }
    FuzzItems(data, len, capacity, decoded);

    unsigned char key[4096];
    uint32_t keyLen = sizeof key;
    Crypt_Get_PubKey_FromCert(data, len, key, &keyLen);
    Check(keyLen <= sizeof key);
    Crypt_Ver_Cert_ByRootCert(kCtx, data, len, data, len);

    char text[2 * 64 + 1];
    Crypt_Int2Char(data, static_cast<uint16_t>(size < 64 ? size : 64), text);
    Check(Terminated(text, sizeof text));

    FuzzCrl(data, size);
    return 0;
}
