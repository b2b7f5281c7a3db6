// crl_check.cpp - the revocation check of one certificate: cached CRL
// first, then each location in turn.
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "frame/cert_record.h"
#include "frame/engine.h"
#include "verify/crl.h"
#include "verify/crl_dp.h"
#include "verify/crl_index.h"

namespace qnt {
namespace {

// Texts shorter than this end the check as "not revoked" (a location that
// publishes a placeholder instead of a CRL).
constexpr std::size_t kCrlTextMin = 16;

// A usable CRL: decoded, current and trusted for the certificate.
struct UsableCrl {
    std::vector<unsigned char> der;
    std::shared_ptr<const CrlFacts> facts;
};

// FetchedToDer decodes a fetched text strictly: one line of base64, its
// length a multiple of 4.
bool FetchedToDer(const std::string &text, std::vector<unsigned char> *der) {
    if (text.size() % 4 != 0 || text.size() > kCrlMaxText) return false;
    der->resize(text.size() / 4 * 3);
    std::uint32_t length = 0;
    if (!PemDecode(text.data(), static_cast<std::uint32_t>(text.size()), der->data(),
                   static_cast<std::uint32_t>(der->size()), &length)
             .ok()) {
        return false;
    }
    der->resize(length);
    return length != 0 && length <= kCrlMaxDer;
}

// MakeUsable reads the CRL in |crl|->der and keeps it when it is current
// and may speak about the certificate.
bool MakeUsable(const CertRecord &record, UsableCrl *crl) {
    auto length = static_cast<std::uint32_t>(crl->der.size());
    auto facts = CrlFactsOf(crl->der.data(), length);
    if (!facts.ok()) return false;
    if (!CrlTimesCurrent((*facts)->thisUpdate, (*facts)->nextUpdate, std::time(nullptr))) {
        return false;
    }
    if (!CrlTrusted(record, **facts, crl->der.data(), length)) return false;
    crl->facts = *facts;
    return true;
}

void Describe(CrlVerdict *verdict, CrlSource source, const char *url, const CrlFacts &facts) {
    if (verdict == nullptr) return;
    verdict->source = source;
    verdict->url = url;
    verdict->thisUpdate = facts.thisUpdate;
    verdict->nextUpdate = facts.nextUpdate;
}

// LastFailureResult maps the last location's failure to the check's
// result once every location was tried without a usable CRL.
int LastFailureResult(int last) {
    switch (last) {
        case kCrlNotReachable:
            return QNT_E_SERVER_COMM;
        case kCrlNoList:
            return -2;
        case 0:
            return -3;
        default:
            return 0;
    }
}

struct CheckState {
    const CertRecord &record;
    const CrlUrlList &urls;
    std::string serial;  // the certificate's serial text (a zero serial reads as "")
    bool serialRead = false;
    bool rowExists = false;
    CrlVerdict *verdict;
};

// Listed answers the serial lookup: 1, 0, or -1 when the certificate's
// serial could not be read or the CRL's walk failed before it.
int Listed(const CheckState &state, const UsableCrl &crl) {
    return state.serialRead ? CrlFactsLookup(*crl.facts, state.serial) : -1;
}

// FromCache answers from the CRL cached for the first location: 1 listed,
// 0 not listed, -1 when the cache cannot answer.
int FromCache(CheckState *state) {
    std::string text;
    if (!CrlCacheSelect(state->urls.url(0), &text).ok()) return -1;
    state->rowExists = true;
    UsableCrl crl;
    if (!CrlTextToDer(text, &crl.der) || !MakeUsable(state->record, &crl)) return -1;
    int listed = Listed(*state, crl);
    if (listed >= 0) Describe(state->verdict, CrlSource::kCache, state->urls.url(0), *crl.facts);
    return listed;
}

enum class Fetched { kUsable, kTooShort, kExhausted };

// FetchUsable fetches from each location in turn until one gives a usable
// CRL (|*crl|, its text in |*text|, its location's index in |*from|) or a
// text too short to be a CRL. kExhausted leaves the last location's
// failure in |*last|: 0 when it gave a text that was no usable CRL.
Fetched FetchUsable(const CheckState &state, UsableCrl *crl, std::string *text, int *from,
                    int *last) {
    *last = 0;
    for (int i = 0; i < state.urls.count(); ++i) {
        Status fetched = CrlFetchByUrl(state.urls.url(i), text);
        *last = fetched == kCrlTooLarge ? 0 : fetched.code();
        if (!fetched.ok()) continue;
        if (text->size() < kCrlTextMin) return Fetched::kTooShort;
        if (!FetchedToDer(*text, &crl->der) || !MakeUsable(state.record, crl)) continue;
        *from = i;
        return Fetched::kUsable;
    }
    return Fetched::kExhausted;
}

// ReadSerial reads the certificate's serial number text (item 2).
void ReadSerial(const unsigned char *cert, std::uint16_t certLength, CheckState *state) {
    char serial[kCertItemWorkSize];
    std::uint16_t serialLength = 0;
    if (EngineCertItem(cert, certLength, 2, reinterpret_cast<unsigned char *>(serial),
                       sizeof serial, &serialLength)
            .ok()) {
        state->serial.assign(serial, serialLength);
        state->serialRead = true;
    }
}

// KeepFetched stores a fetched CRL text under the first location,
// whichever location gave it; a failure to keep it does not change the
// answer.
void KeepFetched(const CheckState &state, const std::string &text) {
    const char *first = state.urls.url(0);
    if (state.rowExists) {
        (void)CrlCacheUpdate(first, text);
    } else {
        (void)CrlCacheInsert(first, text);
    }
}

// FromLocations answers by fetching: -1 listed, 0 not listed (or a soft
// case), otherwise the last location's failure as the check's result.
int FromLocations(const CheckState &state) {
    UsableCrl crl;
    std::string text;
    int from = 0;
    int last = 0;
    switch (FetchUsable(state, &crl, &text, &from, &last)) {
        case Fetched::kTooShort:
            return 0;
        case Fetched::kExhausted:
            return LastFailureResult(last);
        case Fetched::kUsable:
            break;
    }
    Describe(state.verdict, CrlSource::kFetched, state.urls.url(from), *crl.facts);
    int listed = Listed(state, crl);
    KeepFetched(state, text);
    return listed == 1 ? -1 : 0;
}

int Check(const unsigned char *cert, std::uint16_t certLength, CrlVerdict *verdict) {
    auto record = std::make_unique<CertRecord>();
    if (cert == nullptr || !CertRecordFromDer(cert, certLength, record.get()).ok()) return -1;
    CrlUrlList urls;
    if (CrlLocationsOf(*record, &urls) != 0) return -1;
    CheckState state{*record, urls, {}, false, false, verdict};
    ReadSerial(cert, certLength, &state);
    switch (FromCache(&state)) {
        case 1:
            return -1;
        case 0:
            return 0;
        default:
            return FromLocations(state);
    }
}

}  // namespace

int CrlVerifyCert(const unsigned char *cert, std::uint16_t certLength, int topOfChain,
                  CrlVerdict *verdict) {
    if (verdict != nullptr) *verdict = CrlVerdict{};
    if (topOfChain == 1) return 0;
    try {
        return Check(cert, certLength, verdict);
    } catch (const std::bad_alloc &) {
        return -2;
    }
}

}  // namespace qnt
