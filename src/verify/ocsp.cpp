// ocsp.cpp - the OCSP check of one certificate (see ocsp.h): engine,
// responder location, request, exchange, then the answer's trust and
// status.
#include "verify/ocsp.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "frame/cert_record.h"
#include "frame/engine.h"
#include "platform/module.h"
#include "qnt/ocsp.h"
#include "verify/ocsp_trust.h"

namespace qnt {
namespace {

// The module's functions for one check; it is released with the check.
struct OcspModule {
    // The looked-up function pointers point into this loaded module, so they stay usable only
    // while it stays loaded; Check keeps the struct alive until Judge has used its names.
    Module module;
    OcspNames names;
    OCSPRequestEncode_fn encode = nullptr;
    OCSPResponseDecode_fn decode = nullptr;
    OCSPResponseDecodeEx_fn decodeEx = nullptr;
};

// The engine session is closed whichever way the check ends.
struct SessionCloser {
    // The status of the close is dropped. Because OcspVerifyCert declares the closer only after a
    // successful open, the close runs exactly once for each opened session, also when Check ends
    // through the bad_alloc handler.
    ~SessionCloser() { static_cast<void>(EngineSessionClose()); }
};

// What the request is made of.
struct Question {
    std::string serial;
    unsigned char nameHash[QNT_OCSP_DIGEST_SIZE] = {};
    unsigned char keyHash[QNT_OCSP_DIGEST_SIZE] = {};
};

// Any of the three pointers may come back null; OcspVerifyCert checks all of them before Check
// uses any.
OcspEngine LookUpEngine() {
    OcspEngine engine;
    engine.hash = EngineFunction<Crypt_Gen_Hash_fn>("Crypt_Gen_Hash");
    engine.item = EngineFunction<Crypt_Get_Char_Info_FromCert_fn>("Crypt_Get_Char_Info_FromCert");
    engine.verify = EngineFunction<Crypt_Ver_Signature_fn>("Crypt_Ver_Signature");
    return engine;
}

// LoadModule loads the module and looks up its functions. The plain
// OCSPResponseDecode is never called (the extended decode gives all it
// gives and more), but a module without it is not a complete OCSP module.
bool LoadModule(OcspModule *m) {
    // On a failed load the symbols stay null and the caller gives kOcspNotGood.
    if (!m->module.Load(QNT_OCSP_MODULE)) return false;
    m->encode = m->module.Symbol<OCSPRequestEncode_fn>("OCSPRequestEncode");
    m->names.issuerName = m->module.Symbol<GetissuerName_fn>("GetissuerName");
    m->names.subjectName = m->module.Symbol<GetSubjectName_fn>("GetSubjectName");
    m->decode = m->module.Symbol<OCSPResponseDecode_fn>("OCSPResponseDecode");
    m->decodeEx = m->module.Symbol<OCSPResponseDecodeEx_fn>("OCSPResponseDecodeEx");
    return m->encode && m->names.issuerName && m->names.subjectName && m->decode && m->decodeEx;
}

// Sha1 digests |length| bytes into |out| (QNT_OCSP_DIGEST_SIZE bytes).
bool Sha1(const OcspEngine &engine, const unsigned char *data, std::uint32_t length,
          unsigned char *out) {
    // digestLength goes in as the buffer's capacity and comes back as the digest's length. Any
    // length but QNT_OCSP_DIGEST_SIZE is refused, so a longer digest is never silently cut to fit
    // |out|.
    unsigned char digest[QNT_ENGINE_DIGEST_MAX];
    std::uint32_t digestLength = sizeof digest;
    if (engine.hash(QNT_ALG_SHA1_ID, data, length, digest, &digestLength) != 0 ||
        digestLength != QNT_OCSP_DIGEST_SIZE) {
        return false;
    }
    std::copy(digest, digest + QNT_OCSP_DIGEST_SIZE, out);
    return true;
}

// Ask fills the question: the serial text and the issuer's name and key
// digests (the name as the module reads it from the certificate).
bool Ask(const OcspEngine &engine, const OcspModule &m, const unsigned char *cert,
         std::uint16_t certLength, const CertRecord &record, const OcspCertKey &issuer,
         Question *q) {
    unsigned char name[QNT_OCSP_NAME_MAX];
    std::uint32_t nameLength = sizeof name;
    // nameLength works the same way: capacity in, actual name length out. Only the bytes written
    // are hashed.
    if (m.names.issuerName(cert, certLength, name, &nameLength) != 0 ||
        !Sha1(engine, name, nameLength, q->nameHash) ||
        !Sha1(engine, issuer.key.data(), static_cast<std::uint32_t>(issuer.key.size()),
              q->keyHash)) {
        return false;
    }
    // This clamps the record's length to the serial array, so OcspSerialText never reads past
    // record.serial even when serialLength claims more.
    std::size_t serialLength =
        record.serialLength < sizeof record.serial ? record.serialLength : sizeof record.serial;
    q->serial = OcspSerialText(record.serial, serialLength);
    return true;
}

bool Encode(const OcspModule &m, const Question &q, std::vector<unsigned char> *request) {
    // The request buffer is sized to the maximum first. A length of 0 or above the maximum is
    // refused, so the resize below only ever shrinks it.
    request->assign(QNT_OCSP_MESSAGE_MAX, 0);
    std::uint32_t length = QNT_OCSP_MESSAGE_MAX;
    if (m.encode(q.serial.c_str(), q.nameHash, sizeof q.nameHash, q.keyHash, sizeof q.keyHash,
                 request->data(), &length) != 0 ||
        length == 0 || length > QNT_OCSP_MESSAGE_MAX) {
        return false;
    }
    request->resize(length);
    return true;
}

// Decode reads the response with the module.
bool Decode(const OcspModule &m, const std::vector<unsigned char> &response,
            QntOcspResponseInfo *info, OcspSignedAnswer *answer) {
    // The three buffers start at their maximum sizes, and decodeEx writes the actual lengths back.
    answer->tbs.assign(kOcspResponseMax, 0);
    answer->signature.assign(QNT_OCSP_SIGNATURE_MAX, 0);
    answer->responder.assign(QNT_OCSP_RESPONDER_CERT_MAX, 0);
    auto tbsLength = static_cast<std::uint32_t>(answer->tbs.size());
    auto signatureLength = static_cast<std::uint32_t>(answer->signature.size());
    auto responderLength = static_cast<std::uint32_t>(answer->responder.size());
    if (m.decodeEx(response.data(), static_cast<std::uint32_t>(response.size()), info,
                   answer->tbs.data(), &tbsLength, answer->signature.data(), &signatureLength,
                   answer->responder.data(), &responderLength) != 0) {
        return false;
    }
    // An answer that is not successful carries no signed data, so its buffers are emptied. Check
    // then returns kOcspNotSuccessful and never reaches Judge with them.
    bool successful = info->responseStatus == QNT_OCSP_RESPONSE_SUCCESSFUL;
    answer->tbs.resize(successful ? tbsLength : 0);
    answer->signature.resize(successful ? signatureLength : 0);
    answer->responder.resize(successful ? responderLength : 0);
    answer->algorithm = info->signatureAlgorithm;
    return true;
}

// Judge gives the result for a decoded successful answer.
int Judge(const OcspEngine &engine, const OcspNames &names, const OcspCertKey &issuer,
          const Question &q, const QntOcspResponseInfo &info, const OcspSignedAnswer &answer) {
    // The checks run in this order: signature, then identity, then times, then status. A failure
    // at any step, and also a revoked or unknown status, gives the same kOcspNotGood.
    if (!OcspSignatureTrusted(engine, names, issuer, answer)) return kOcspNotGood;
    if (!OcspAnswersFor(info, q.serial, q.nameHash, q.keyHash)) return kOcspNotGood;
    if (!OcspTimesCurrent(info.thisUpdate, info.nextUpdate, std::time(nullptr)))
        return kOcspNotGood;
    return info.certStatus == QNT_OCSP_CERT_GOOD ? kOcspGood : kOcspNotGood;
}

// Responder finds where to ask.
bool Responder(const CertRecord &record, int useDefault, OcspResponder *out) {
    // Only the value 1 selects the default responder. Any other value, such as 0 or 2, uses the
    // certificate's own locations.
    if (useDefault == 1) return OcspDefaultResponderOf(out);
    return OcspResponderOf(record, out);
}

int Check(const OcspEngine &engine, const unsigned char *cert, std::uint16_t certLength,
          const unsigned char *issuerCert, std::uint16_t issuerLength, int useDefault) {
    // The null checks come before parsing. An allocation failure here or later in Check reaches
    // the bad_alloc handler in OcspVerifyCert.
    auto record = std::make_unique<CertRecord>();
    if (cert == nullptr || issuerCert == nullptr ||
        !CertRecordFromDer(cert, certLength, record.get()).ok()) {
        return kOcspNotGood;
    }
    OcspResponder responder;
    // The responder is found before the module is loaded, so a certificate that names no responder
    // costs no module load and no hashing.
    if (!Responder(*record, useDefault, &responder)) return kOcspNotGood;
    OcspModule m;
    OcspCertKey issuer;
    Question q;
    std::vector<unsigned char> request;
    // Short-circuit order: load the module, read the issuer key, build the question, encode the
    // request. The first failure stops the rest.
    if (!LoadModule(&m) || !OcspCertKeyOf(engine, issuerCert, issuerLength, &issuer) ||
        !Ask(engine, m, cert, certLength, *record, issuer, &q) || !Encode(m, q, &request)) {
        return kOcspNotGood;
    }
    std::vector<unsigned char> response;
    // Exchange results other than 0 pass through unchanged (kOcspNoExchange or kOcspNotGood)
    // instead of being folded into kOcspNotGood.
    if (int rc = OcspExchange(responder, request.data(), request.size(), &response)) return rc;
    QntOcspResponseInfo info;
    OcspSignedAnswer answer;
    if (!Decode(m, response, &info, &answer)) return kOcspNotGood;
    if (info.responseStatus != QNT_OCSP_RESPONSE_SUCCESSFUL) return kOcspNotSuccessful;
    return Judge(engine, m.names, issuer, q, info, answer);
}

// SecondsOf reads "YYYYMMDDHHMMSS" as UTC seconds; false when it does not.
bool SecondsOf(const char *text, std::time_t *out) {
    std::tm tm{};
    int fields[6] = {};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    const char *p = text;
    // The widths add up to 14 digits. A shorter text fails at its terminator, since '\0' is not a
    // digit, so the loop never reads past the end. A longer text fails at the check after the
    // loop.
    for (int f = 0; f < 6; ++f) {
        for (int i = 0; i < widths[f]; ++i, ++p) {
            if (*p < '0' || *p > '9') return false;
            fields[f] = fields[f] * 10 + (*p - '0');
        }
    }
    if (*p != '\0') return false;
    // tm_year counts from 1900 and tm_mon from 0. timegm reads the fields as UTC, where mktime
    // would use local time.
    tm.tm_year = fields[0] - 1900;
    tm.tm_mon = fields[1] - 1;
    tm.tm_mday = fields[2];
    tm.tm_hour = fields[3];
    tm.tm_min = fields[4];
    tm.tm_sec = fields[5];
    *out = timegm(&tm);
    return true;
}

}  // namespace

bool OcspTimesCurrent(const char *thisUpdate, const char *nextUpdate, std::time_t now) {
    std::time_t start = 0;
    // A null or unreadable this-update fails. With kOcspClockSkew at 300, a this-update 200 s
    // ahead of now passes and one 400 s ahead fails.
    if (thisUpdate == nullptr || !SecondsOf(thisUpdate, &start) || start > now + kOcspClockSkew)
        return false;
    // A missing next-update sets no upper bound. An unreadable one fails, and now equal to
    // next-update also fails because the comparison is strict.
    if (nextUpdate == nullptr || *nextUpdate == '\0') return true;
    std::time_t end = 0;
    return SecondsOf(nextUpdate, &end) && now < end;
}

int OcspVerifyCert(const unsigned char *cert, std::uint16_t certLength, const unsigned char *issuer,
                   std::uint16_t issuerLength, int useDefault) {
    // The closer is declared only after the open succeeds, so a session that failed to open is
    // never closed.
    if (!EngineSessionOpen().ok()) return kOcspNoSession;
    SessionCloser closer;
    OcspEngine engine = LookUpEngine();
    // All three engine functions must be present, or the result is kOcspNoEngine before the
    // certificate is even read.
    if (!engine.hash || !engine.item || !engine.verify) return kOcspNoEngine;
    // Only std::bad_alloc is caught here, and it becomes kOcspNotGood.
    try {
        return Check(engine, cert, certLength, issuer, issuerLength, useDefault);
    } catch (const std::bad_alloc &) {
        return kOcspNotGood;
    }
}

}  // namespace qnt
