// response.cpp - OCSPResponseDecode and OCSPResponseDecodeEx: what the
// library needs from an OCSPResponse (RFC 6960) to trust and read it.
//
// The signed bytes are the ResponseData as OpenSSL encodes it again; for
// a DER response (the only form RFC 6960 allows) that is the same bytes
// the responder signed, and it is what OpenSSL's own check verifies.
#include <openssl/objects.h>

#include <cstring>
#include <initializer_list>
#include <ctime>
#include <string>
#include <type_traits>

#include "module_out.h"
#include "qnt/ocsp.h"

namespace qnt::ocsp {
namespace {

// PutTime writes |time| as "YYYYMMDDHHMMSS" to |out| (QNT_OCSP_TIME_SIZE
// bytes); "" when absent or unreadable.
void PutTime(const ASN1_GENERALIZEDTIME *time, char *out) {
    // The output is cleared first, so callers see an empty text when the time is absent or does
    // not convert.
    out[0] = '\0';
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return;
    // ASN1_TIME_to_tm takes GeneralizedTime as well as UTCTime. The 14 digits plus their
    // terminating zero must fit in QNT_OCSP_TIME_SIZE.
    std::strftime(out, QNT_OCSP_TIME_SIZE, "%Y%m%d%H%M%S", &tm);
}

// The whole text is copied when it is shorter than |size|; otherwise only size - 1 bytes are. A
// 50-character text into 41 bytes keeps 40 characters and the zero. |size| must be at least 1.
void PutText(const std::string &text, char *out, std::size_t size) {
    std::size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The length is reset first. A missing hash, or one longer than QNT_OCSP_HASH_MAX, leaves the
// length at 0 and copies nothing.
void PutHash(const ASN1_OCTET_STRING *hash, unsigned char *out, std::uint32_t *length) {
    *length = 0;
    if (hash == nullptr || ASN1_STRING_length(hash) > QNT_OCSP_HASH_MAX) return;
    *length = static_cast<std::uint32_t>(ASN1_STRING_length(hash));
    std::memcpy(out, ASN1_STRING_get0_data(hash), *length);
}

// DescribeId fills the certificate identifier fields of |info|.
void DescribeId(OCSP_SINGLERESP *single, QntOcspResponseInfo *info) {
    // The get0 call fills these with pointers into the identifier itself; they are not freed here.
    ASN1_OCTET_STRING *nameHash = nullptr;
    ASN1_OBJECT *digest = nullptr;
    ASN1_OCTET_STRING *keyHash = nullptr;
    ASN1_INTEGER *serial = nullptr;
    const OCSP_CERTID *id = OCSP_SINGLERESP_get0_id(single);
    if (OCSP_id_get0_info(&nameHash, &digest, &keyHash, &serial, const_cast<OCSP_CERTID *>(id)) !=
        1)
        return;
    // A digest the engine has no number for is recorded as 0.
    info->idDigest = EngineDigestOf(OBJ_obj2nid(digest));
    PutHash(nameHash, info->idNameHash, &info->idNameHashLen);
    PutHash(keyHash, info->idKeyHash, &info->idKeyHashLen);
    // A serial text longer than the idSerial field is cut to fit, and it is always
    // zero-terminated.
    if (serial != nullptr) PutText(SerialText(serial), info->idSerial, sizeof info->idSerial);
}

// DescribeSingle fills the status, times and identifier of the first
// SingleResponse; false when the response holds none.
bool DescribeSingle(OCSP_BASICRESP *basic, QntOcspResponseInfo *info) {
    // Only the first SingleResponse is described, but singleCount records how many there are. A
    // count of zero or less gives false, which Parse reports as kNoParse.
    int count = OCSP_resp_count(basic);
    OCSP_SINGLERESP *single = count > 0 ? OCSP_resp_get0(basic, 0) : nullptr;
    if (single == nullptr) return false;
    info->singleCount = static_cast<std::uint32_t>(count);
    // The reason stays -1 when OpenSSL reports none, as for a good certificate.
    int reason = -1;
    ASN1_GENERALIZEDTIME *revoked = nullptr;
    ASN1_GENERALIZEDTIME *thisUpdate = nullptr;
    ASN1_GENERALIZEDTIME *nextUpdate = nullptr;
    int status = OCSP_single_get0_status(single, &reason, &revoked, &thisUpdate, &nextUpdate);
    // Any status that is neither good nor revoked, such as unknown, is mapped to 2.
    info->certStatus = status == V_OCSP_CERTSTATUS_GOOD      ? QNT_OCSP_CERT_GOOD
                       : status == V_OCSP_CERTSTATUS_REVOKED ? QNT_OCSP_CERT_REVOKED
                                                             : 2;
    info->revocationReason = reason;
    PutTime(revoked, info->revocationTime);
    PutTime(thisUpdate, info->thisUpdate);
    PutTime(nextUpdate, info->nextUpdate);
    DescribeId(single, info);
    return true;
}

// SignatureDigest gives the engine number of the digest under the
// response's signature algorithm.
std::uint16_t SignatureDigest(const OCSP_BASICRESP *basic) {
    const ASN1_OBJECT *algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, OCSP_resp_get0_tbs_sigalg(basic));
    int digest = NID_undef;
    // The signature algorithm's identifier is mapped to its digest's identifier:
    // sha256WithRSAEncryption gives NID_sha256, and so QNT_ALG_SHA256. An algorithm not in
    // OpenSSL's table gives 0.
    if (OBJ_find_sigid_algs(OBJ_obj2nid(algorithm), &digest, nullptr) != 1) return 0;
    return EngineDigestOf(digest);
}

// Signed hands out the signed bytes and the signature value.
int Signed(const OCSP_BASICRESP *basic, unsigned char *tbs, std::uint32_t *tbsLen,
           unsigned char *signature, std::uint32_t *signatureLen) {
    // Any failure to encode or fit the signed bytes is returned before the signature is touched.
    if (int rc = PutDer(OCSP_resp_get0_respdata(basic), i2d_OCSP_RESPDATA, tbs, tbsLen)) return rc;
    const ASN1_OCTET_STRING *value = OCSP_resp_get0_signature(basic);
    if (value == nullptr) return kNoParse;
    return PutBytes(ASN1_STRING_get0_data(value),
                    static_cast<std::size_t>(ASN1_STRING_length(value)), signature, signatureLen);
}

// Signer hands out the certificate of the certs field that the responder
// ID names; length 0 when there is none.
int Signer(OCSP_BASICRESP *basic, unsigned char *cert, std::uint32_t *certLen) {
    // The certificate output is optional. Null pointers mean the caller does not want it, and the
    // call still succeeds.
    if (cert == nullptr || certLen == nullptr) return 0;
    X509 *signer = nullptr;
    // With no extra certificates passed, only the response's own certs field is searched. No match
    // gives length 0 and success.
    if (OCSP_resp_get0_signer(basic, &signer, nullptr) != 1 || signer == nullptr) {
        *certLen = 0;
        return 0;
    }
    return PutDer(signer, i2d_X509, cert, certLen);
}

// The two objects are owned separately, because the basic response comes from a get1 copy. Both
// are freed when a Parsed goes out of scope.
struct Parsed {
    ResponsePtr response;
    BasicPtr basic;
};

// Parse reads the whole response; the basic response only when the
// status is successful. Ok is 0.
int Parse(const unsigned char *response, std::uint32_t responseLen, Parsed *out,
          QntOcspResponseInfo *info) {
    if (response == nullptr) return kBadArgument;
    const unsigned char *p = response;
    out->response.reset(d2i_OCSP_RESPONSE(nullptr, &p, responseLen));
    // Bytes left after the response make it a kNoParse.
    if (out->response == nullptr || p != response + responseLen) return kNoParse;
    info->responseStatus = OCSP_response_status(out->response.get());
    // For an unsuccessful status, |basic| stays null and |info| holds only the status. DecodeEx
    // relies on that null.
    if (info->responseStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL) return 0;
    out->basic.reset(OCSP_response_get1_basic(out->response.get()));
    if (out->basic == nullptr || !DescribeSingle(out->basic.get(), info)) return kNoParse;
    info->signatureAlgorithm = SignatureDigest(out->basic.get());
    PutTime(OCSP_resp_get0_produced_at(out->basic.get()), info->producedAt);
    return 0;
}

int DecodeEx(const unsigned char *response, std::uint32_t responseLen, QntOcspResponseInfo *info,
             unsigned char *tbs, std::uint32_t *tbsLen, unsigned char *signature,
             std::uint32_t *signatureLen, unsigned char *cert, std::uint32_t *certLen) {
    if (info == nullptr) return kBadArgument;
    // |info| is zeroed before parsing, so every field has a defined value even on failure. A
    // revocation reason of -1 marks "none".
    std::memset(info, 0, sizeof *info);
    info->revocationReason = -1;
    Parsed parsed;
    if (int rc = Parse(response, responseLen, &parsed, info)) return rc;
    // Here only responseStatus is meaningful. Zeroing the lengths tells callers that no signed
    // data or certificate was written.
    if (parsed.basic == nullptr) {
        // An unsuccessful response carries no signed data.
        for (std::uint32_t *length : {tbsLen, signatureLen, certLen}) {
            if (length != nullptr) *length = 0;
        }
        return 0;
    }
    // The signed-data buffers are needed only for a successful response. An unsuccessful one
    // accepts them as null.
    if (tbs == nullptr || tbsLen == nullptr || signature == nullptr || signatureLen == nullptr)
        return kBadArgument;
    if (int rc = Signed(parsed.basic.get(), tbs, tbsLen, signature, signatureLen)) return rc;
    // The signer is handed out last. When its buffer is too small, the signed bytes and signature
    // are already written, but kNoRoom is returned.
    return Signer(parsed.basic.get(), cert, certLen);
}

// All QNT_OCSP_TIME_SIZE bytes, the terminating zero included, are copied. A null target is
// skipped.
void CopyTime(const char *from, char *to) {
    if (to != nullptr) std::memcpy(to, from, QNT_OCSP_TIME_SIZE);
}

}  // namespace
}  // namespace qnt::ocsp

extern "C" {

QNT_OCSP_EXPORT int OCSPResponseDecodeEx(const unsigned char *response, uint32_t responseLen,
                                         QntOcspResponseInfo *info, unsigned char *tbsResponseData,
                                         uint32_t *tbsResponseDataLen, unsigned char *signature,
                                         uint32_t *signatureLen, unsigned char *responderCert,
                                         uint32_t *responderCertLen) {
    return qnt::ocsp::DecodeEx(response, responseLen, info, tbsResponseData, tbsResponseDataLen,
                               signature, signatureLen, responderCert, responderCertLen);
}

QNT_OCSP_EXPORT int OCSPResponseDecode(const unsigned char *response, uint32_t responseLen,
                                       int32_t *responseStatus, int32_t *certStatus,
                                       char *producedAt, char *thisUpdate, char *nextUpdate,
                                       char *revocationTime, int32_t *revocationReason,
                                       unsigned char *tbsResponseData, uint32_t *tbsResponseDataLen,
                                       unsigned char *signature, uint32_t *signatureLen,
                                       uint16_t *signatureAlgorithm) {
    // Only these three outputs are required; the times and the reason may be null.
    if (responseStatus == nullptr || certStatus == nullptr || signatureAlgorithm == nullptr)
        return qnt::ocsp::kBadArgument;
    // |info| is left uninitialised here because DecodeEx zeroes it before use.
    QntOcspResponseInfo info;
    // No responder certificate is asked for, so Signer returns 0 at once.
    int rc = qnt::ocsp::DecodeEx(response, responseLen, &info, tbsResponseData, tbsResponseDataLen,
                                 signature, signatureLen, nullptr, nullptr);
    if (rc != 0) return rc;
    *responseStatus = info.responseStatus;
    // For an unsuccessful response, only |responseStatus| is written. The other outputs keep
    // whatever the caller put there.
    if (info.responseStatus != QNT_OCSP_RESPONSE_SUCCESSFUL) return 0;
    *certStatus = info.certStatus;
    *signatureAlgorithm = info.signatureAlgorithm;
    qnt::ocsp::CopyTime(info.producedAt, producedAt);
    qnt::ocsp::CopyTime(info.thisUpdate, thisUpdate);
    qnt::ocsp::CopyTime(info.nextUpdate, nextUpdate);
    qnt::ocsp::CopyTime(info.revocationTime, revocationTime);
    if (revocationReason != nullptr) *revocationReason = info.revocationReason;
    return 0;
}

}  // extern "C"

// Both exported decoders must match the pointer types callers take from qnt/ocsp.h.
static_assert(std::is_same_v<decltype(&OCSPResponseDecode), OCSPResponseDecode_fn>);
static_assert(std::is_same_v<decltype(&OCSPResponseDecodeEx), OCSPResponseDecodeEx_fn>);
