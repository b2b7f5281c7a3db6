// status.cpp - the status refresh of user certificates and chain rows
// (contract in status.h).
//
// A refresh reads the row and the chain above it once, runs the checks its
// mode asks for in a fixed order (validity, then CRL, then OCSP), and
// writes the text and the mode back in one statement. Each kind of check
// marks its position '0' only when the certificate and every level it
// looks at passed; the result is that of the last check that ran, so a
// caller sees why the last position it asked for is '1'.
#include "verify/status.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "frame/cert_record.h"
#include "frame/engine.h"
#include "frame/session.h"
#include "qnt.h"
#include "store/status_rows.h"
#include "store/usercerts.h"
#include "verify/crl.h"
#include "verify/ocsp.h"

namespace qnt {
namespace {

using Bytes = std::vector<unsigned char>;

// ---- the three checks, each giving its result code --------------------------

int ValidityResult(const Bytes &der) { return CertValidNow(der) ? 0 : kStatusInvalid; }

int CrlResult(const Bytes &der, bool topOfChain) {
    if (der.size() > UINT16_MAX) return -1;
    return CrlVerifyCert(der.data(), static_cast<std::uint16_t>(der.size()), topOfChain ? 1 : 0,
                         nullptr);
}

// The OCSP check runs in an engine session of its own and closes it when it
// is done. A caller who had the engine open would be left without a
// context for everything after the refresh (CRL decoding, signature
// checks), so the keyless context is opened again when one was open.
int OcspResult(const Bytes &der, const Bytes &issuer) {
    if (der.size() > UINT16_MAX || issuer.size() > UINT16_MAX) return kOcspNotGood;
    const bool wasOpen = EngineContext() != 0;
    const int result = OcspVerifyCert(der.data(), static_cast<std::uint16_t>(der.size()),
                                      issuer.data(), static_cast<std::uint16_t>(issuer.size()), 0);
    if (wasOpen) static_cast<void>(EngineSessionOpen());
    return result;
}

// ---- one refresh ----------------------------------------------------------------

struct Refresh {
    std::string status;
    Bytes cert;
    std::vector<Bytes> levels;  // [0] the direct issuer ... [n - 1] the root
    int result = 0;
};

void Mark(Refresh *r, std::size_t position, bool passed) {
    r->status[position] = passed ? '0' : '1';
}

// StartText: positions 0 to 4 are 0, 1, 1, 1, 1 and 5 to 7 keep what was
// stored (as far as the stored text reaches).
std::string StartText(const std::string &stored) {
    std::string text = "01111";
    if (stored.size() > text.size()) text += stored.substr(text.size(), kStatusTextLength - text.size());
    return text;
}

// ReadLevels reads the DER of every row of the chain above |parentId|.
Status ReadLevels(std::int32_t parentId, std::vector<Bytes> *levels) {
    char start[16];
    std::snprintf(start, sizeof start, "%d", parentId);
    std::vector<char> ids(QNT_CHAIN_IDS_SIZE), names(QNT_CHAIN_NAMES_SIZE);
    int count = 0;
    QNT_RETURN_IF_ERROR(WalkIssuerChain(start, ids.data(), names.data(), &count));
    std::vector<char> pem(QNT_CERT_PEM_SIZE);
    for (int i = 0; i < count; ++i) {
        const std::string id(ids.data() + i * QNT_CHAIN_ID_SIZE, QNT_CHAIN_ID_SIZE);
        if (!CertPemGet(id.c_str(), 1, pem.data()).ok()) return kStatusDatabase;
        levels->push_back(CertTextToDer(pem.data()));
    }
    return Status::Ok();
}

// A root row of the chain table has no issuer to ask: its chain is known
// and its OCSP position passes; the CRL check of a top of chain passes at
// once.
void RefreshChainRoot(Refresh *r, int mode) {
    Mark(r, kStatusPosChain, true);
    Mark(r, kStatusPosOcsp, true);
    r->result = ValidityResult(r->cert);
    Mark(r, kStatusPosValidity, r->result == 0);
    if (mode == kCheckCrl || mode == kCheckCrlAndOcsp) r->result = CrlResult(r->cert, true);
    Mark(r, kStatusPosCrl, r->result == 0);
}

void CheckValidity(Refresh *r) {
    r->result = ValidityResult(r->cert);
    if (r->result != 0) return;
    for (const Bytes &level : r->levels) {
        r->result = ValidityResult(level);
        Mark(r, kStatusPosValidity, r->result == 0);
        if (r->result != 0) return;
    }
}

void CheckCrl(Refresh *r) {
    r->result = CrlResult(r->cert, false);
    if (r->result != 0) return;
    for (std::size_t i = 0; i < r->levels.size(); ++i) {
        r->result = CrlResult(r->levels[i], i + 1 == r->levels.size());
        Mark(r, kStatusPosCrl, r->result == 0);
        if (r->result != 0) return;
    }
}

void CheckOcsp(Refresh *r) {
    r->result = OcspResult(r->cert, r->levels[0]);
    if (r->result != 0) return;
    Mark(r, kStatusPosOcsp, true);
    for (std::size_t i = 0; i + 1 < r->levels.size(); ++i) {
        r->result = OcspResult(r->levels[i], r->levels[i + 1]);
        if (r->result != 0) {
            Mark(r, kStatusPosOcsp, false);
            return;
        }
    }
}

void RefreshWithChain(Refresh *r, int mode) {
    Mark(r, kStatusPosChain, true);
    CheckValidity(r);
    if (mode == kCheckCrl || mode == kCheckCrlAndOcsp) CheckCrl(r);
    if (mode == kCheckOcsp || mode == kCheckCrlAndOcsp) CheckOcsp(r);
}

// Reported gives the caller's code for a check's result: a server out of
// reach, a check that could not be made and an unknown answer have status
// codes of their own.
int Reported(int result) {
    switch (result) {
        case QNT_E_SERVER_COMM:
            return QNT_E_STATUS_COMM;
        case -2:
            return QNT_E_STATUS_FAILED;
        case -3:
            return QNT_E_STATUS_UNKNOWN;
        default:
            return result;
    }
}

}  // namespace

Bytes CertTextToDer(const std::string &text) {
    Bytes der(text.size() / 4 * 3 + 3);
    std::uint32_t length = 0;
    if (PemDecode(text.data(), static_cast<std::uint32_t>(text.size()), der.data(),
                  static_cast<std::uint32_t>(der.size()), &length)
            .ok()) {
        der.resize(length);
        return der;
    }
    if (PemToDer(text.data(), static_cast<std::uint32_t>(text.size()), der.data(),
                 static_cast<std::uint32_t>(der.size()), &length)
            .ok()) {
        der.resize(length);
        return der;
    }
    return {};
}

bool CertValidNow(const std::vector<unsigned char> &der) {
    if (der.empty() || der.size() > UINT16_MAX) return false;
    auto record = std::make_unique<CertRecord>();
    if (!CertRecordFromDer(der.data(), static_cast<std::uint16_t>(der.size()), record.get()).ok())
        return false;
    return CertRecordValidNow(*record);
}

Status UserStatusRefresh(std::int32_t id, int kind, int mode, std::string *status) {
    status->clear();
    if ((kind != 0 && kind != 1) || mode < kCheckPlain || mode > kCheckCrlAndOcsp)
        return kStatusParam;
    StatusSubject subject;
    QNT_RETURN_IF_ERROR(StatusSubjectGet(id, kind, &subject));
    Refresh r;
    r.status = StartText(subject.status);
    r.cert = CertTextToDer(subject.pem);
    if (kind == 1 && subject.parentId == 0) {
        RefreshChainRoot(&r, mode);
    } else if (subject.parentId != 0) {
        QNT_RETURN_IF_ERROR(ReadLevels(subject.parentId, &r.levels));
        if (!r.levels.empty()) RefreshWithChain(&r, mode);
    }
    *status = r.status;
    if (!StatusSubjectWrite(id, kind, r.status, mode).ok()) return Status::Code(kStatusWriteFailed);
    return Status::Code(Reported(r.result));
}

}  // namespace qnt
