// cert_record.cpp - the certificate record filled from the library's own
// reading of the certificate (contract in cert_record.h).
//
// The values are decoded completely first (cert_fields.h); only when that
// succeeds are they copied into the record, so a refused certificate
// leaves the record all zero. The copy follows the record's rules: texts
// are cut to their field at a UTF-8 character boundary and zero
// terminated, a byte string that does not fit its field is left out with
// length 0, and the packed record's numbers are stored byte-wise.
#include "frame/cert_record.h"

#include <openssl/err.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "asn1/hex_text.h"
#include "frame/cert_fields.h"
#include "frame/engine.h"
#include "frame/session.h"

namespace qnt {

namespace {

static_assert(sizeof(CertRecord) - offsetof(CertRecord, extensionOid) ==
                  sizeof(CryptExtensionTable),
              "the extension table closes the record");

// Stores a value into a (possibly unaligned) packed field.
template <typename T>
void Put(T *field, T value) {
    std::memcpy(field, &value, sizeof value);
}

// Utf8Prefix returns the longest prefix of |text| of at most |maxBytes|
// bytes that does not end inside a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t cut = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the
    // character that would be split, and cut before it.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// PutText writes |text|, cut to the |N|-byte field, and a zero.
template <std::size_t N>
void PutText(char (&field)[N], std::string_view text) {
    std::string_view cut = Utf8Prefix(text, N - 1);
    std::memcpy(field, cut.data(), cut.size());
    field[cut.size()] = '\0';
}

// PutBytes writes |data| into the |N|-byte field and its length into
// |*length| when it fits; otherwise only the length 0.
template <std::size_t N, typename Len>
void PutBytes(unsigned char (&field)[N], Len *length, const FieldBytes &data) {
    bool fits = data.size() <= N;
    if (fits && !data.empty()) std::memcpy(field, data.data(), data.size());
    Put(length, static_cast<Len>(fits ? data.size() : 0));
}

// PutDigest writes fingerprint |i|: its bytes, length and hex text.
void PutDigest(CertRecord *r, std::size_t i, const FieldBytes &digest) {
    PutBytes(r->fingerprint[i], &r->fingerprintLength[i], digest);
    PutText(r->fingerprintText[i], UpperHex(digest.data(), digest.size()));
}

void StoreNames(const CertFields &f, CertRecord *r) {
    PutBytes(r->issuerDer, &r->issuerDerLength, f.issuerDer);
    for (std::size_t i = 0; i < f.issuer.size(); ++i) PutText(r->issuer[i], f.issuer[i]);
    for (std::size_t i = 0; i < f.subject.size(); ++i) PutText(r->subject[i], f.subject[i]);
}

void StoreTimes(const CertFields &f, CertRecord *r) {
    PutText(r->notBefore, f.notBefore);
    PutText(r->notAfter, f.notAfter);
    PutText(r->notBeforeText, f.notBeforeText);
    PutText(r->notAfterText, f.notAfterText);
    Put(&r->validityDays, f.validityDays);
}

void StoreKeyAndSignature(const CertFields &f, CertRecord *r) {
    PutText(r->signatureAlgorithm, f.signatureAlgorithm);
    PutText(r->signatureAlgorithmOid, f.signatureAlgorithmOid);
    Put(&r->signatureDigest, f.digest);
    PutBytes(r->signature, &r->signatureLength, f.signature);
    PutBytes(r->publicKey, &r->publicKeyLength, f.publicKey);
    PutBytes(r->publicKeyAlgorithmOid, &r->publicKeyAlgorithmOidLength, f.keyAlgorithmOid);
    Put(&r->keyBits, f.keyBits);
    Put(&r->keyType, f.keyType);
}

void StoreExtensionFields(const CertFields &f, CertRecord *r) {
    PutBytes(r->subjectKeyId, &r->subjectKeyIdLength, f.subjectKeyId);
    PutBytes(r->authorityKeyId, &r->authorityKeyIdLength, f.authorityKeyId);
    PutBytes(r->authorityCertSerial, &r->authorityCertSerialLength, f.authorityCertSerial);
    Put(&r->keyUsage, f.keyUsage);
    Put(&r->extensionTotal, f.extensionTotal);
    Put(&r->isCa, f.isCa);
    Put(&r->pathLength, f.pathLength);
    Put(&r->criticalMask, f.criticalMask);
    for (std::size_t i = 0; i < f.text.size(); ++i) PutText(r->text[i], f.text[i]);
}

// StoreTable copies the extension table, which closes the record with
// the same layout.
void StoreTable(const CryptExtensionTable &t, CertRecord *r) {
    static_assert(sizeof r->extensionOid == sizeof t.oid &&
                      sizeof r->extensionOidLength == sizeof t.oidLength &&
                      sizeof r->reserved5 == sizeof t.reserved &&
                      sizeof r->extensionValue == sizeof t.value &&
                      sizeof r->extensionValueLength == sizeof t.valueLength,
                  "the record's extension table is the engine's");
    std::memcpy(r->extensionOid, t.oid, sizeof t.oid);
    std::memcpy(r->extensionOidLength, t.oidLength, sizeof t.oidLength);
    std::memcpy(r->reserved5, t.reserved, sizeof t.reserved);
    std::memcpy(r->extensionValue, t.value, sizeof t.value);
    std::memcpy(r->extensionValueLength, t.valueLength, sizeof t.valueLength);
    Put(&r->extensionCount, t.count);
}

void StoreFields(const CertFields &f, CertRecord *r) {
    Put(&r->version, f.version);
    PutBytes(r->serial, &r->serialLength, f.serial);
    StoreNames(f, r);
    StoreTimes(f, r);
    StoreKeyAndSignature(f, r);
    StoreExtensionFields(f, r);
    StoreTable(f.table, r);
    for (std::size_t i = 0; i < f.digests.size(); ++i) PutDigest(r, i, f.digests[i]);
}

// Decode reads the certificate, keeping OpenSSL's error queue as the
// caller left it: the pieces that do not decode are expected, not errors.
bool Decode(const unsigned char *cert, std::uint16_t certLength, CertFields *fields) {
    ERR_set_mark();
    bool decoded = DecodeCertFields(ByteReader(cert, certLength), fields);
    ERR_pop_to_mark();
    return decoded;
}

// EngineReady keeps the record's results what they were when the engine
// filled it: QNT_E_LIBRARY_LOAD when no engine with a certificate decoder
// is loaded, QNT_E_FORMAT when its context is closed. The engine itself
// is not called.
Status EngineReady() {
    QNT_RETURN_IF_ERROR(EngineFound(EngineFunction<Crypt_Decode_Cert_fn>("Crypt_Decode_Cert")));
    return EngineContext() != 0 ? Status::Ok() : kStatusFormat;
}

// TimeField is a validity time of the record when it is exactly 14
// decimal digits, empty otherwise.
template <std::size_t N>
std::string TimeField(const char (&field)[N]) {
    const std::string text(field, strnlen(field, N));
    if (text.size() != 14) return {};
    for (char c : text) {
        if (c < '0' || c > '9') return {};
    }
    return text;
}

// NowText is the present UTC time as YYYYMMDDHHMMSS, empty when the clock
// cannot be read.
std::string NowText() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&now, &utc) == nullptr) return {};
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    return text;
}

}  // namespace

Status CertRecordFromDer(const unsigned char *cert, std::uint16_t certLength, CertRecord *record) {
    if ((cert == nullptr && certLength != 0) || record == nullptr) return kStatusParam;
    std::memset(record, 0, sizeof *record);
    QNT_RETURN_IF_ERROR(EngineReady());
    std::unique_ptr<CertFields> fields(new (std::nothrow) CertFields);
    if (!fields) return kStatusNoMemory;
    if (certLength == 0 || !Decode(cert, certLength, fields.get())) return kStatusFormat;
    StoreFields(*fields, record);
    // A certificate operation ends a pending key-device binding, as the
    // engine operations do.
    static_cast<void>(EngineRelease());
    return Status::Ok();
}

bool CertRecordValidNow(const CertRecord &record) {
    const std::string from = TimeField(record.notBefore);
    const std::string to = TimeField(record.notAfter);
    const std::string now = NowText();
    if (from.empty() || to.empty() || now.empty()) return false;
    // Fixed-width digit texts compare field by field as strings do.
    return from <= now && now <= to;
}

}  // namespace qnt
