// crl.cpp - exports of the revocation-list check and its cache.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/guard.h"
#include "qnt.h"
#include "verify/crl.h"

namespace {

// CopyText copies |text| into |out| (|size| bytes), cut and terminated.
void CopyText(const std::string &text, char *out, std::size_t size) {
    // Callers pass the sizeof of the destination field; for text of 300 characters and a 256-byte
    // field, n is 255 and out[255] gets the terminator.
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Only the source and three strings are written, so the caller clears the rest of the struct
// beforehand.
void FillVerdict(const qnt::CrlVerdict &from, QntCrlVerdict *to) {
    to->source = static_cast<int>(from.source);
    CopyText(from.url, to->url, sizeof to->url);
    CopyText(from.thisUpdate, to->thisUpdate, sizeof to->thisUpdate);
    CopyText(from.nextUpdate, to->nextUpdate, sizeof to->nextUpdate);
}

void FillEntry(const qnt::CrlCacheSummary &from, QntCrlCacheEntry *to) {
    // Zeroing first leaves every byte after each terminator, and any field not set here, at zero.
    std::memset(to, 0, sizeof *to);
    CopyText(from.url, to->url, sizeof to->url);
    to->textLength = static_cast<std::uint32_t>(from.textLength);
    CopyText(from.thisUpdate, to->thisUpdate, sizeof to->thisUpdate);
    CopyText(from.nextUpdate, to->nextUpdate, sizeof to->nextUpdate);
    to->current = from.current;
}

// The check's out-of-memory result: an allocation that fails anywhere in
// it reads as "no memory for the working areas".
constexpr int kCrlNoMemory = -2;

}  // namespace

extern "C" {

QNT_EXPORT int QNT_VerifyCertByCRL(const unsigned char *cert, unsigned short certLength,
                                   int topOfChain) {
    // A null verdict asks the check for its result alone; only QNT_E_NO_MEMORY is rewritten to
    // kCrlNoMemory, and other results pass unchanged.
    int rc = qnt::api::Export([&] { return qnt::CrlVerifyCert(cert, certLength, topOfChain, nullptr); });
    return rc == QNT_E_NO_MEMORY ? kCrlNoMemory : rc;
}

QNT_EXPORT int QNT_VerifyCertByCRLEx(const unsigned char *cert, unsigned short certLength,
                                     int topOfChain, QntCrlVerdict *verdict) {
    if (verdict == nullptr) return QNT_E_PARAM;
    // Clearing before the check means that fields the check never reaches read as zero and empty,
    // not as the caller's old bytes.
    std::memset(verdict, 0, sizeof *verdict);
    int rc = qnt::api::Export([&] {
        qnt::CrlVerdict found;
        int result = qnt::CrlVerifyCert(cert, certLength, topOfChain, &found);
        // The verdict is copied out whatever the check returned.
        FillVerdict(found, verdict);
        return result;
    });
    return rc == QNT_E_NO_MEMORY ? kCrlNoMemory : rc;
}

QNT_EXPORT int QNT_CrlCacheList(QntCrlCacheEntry *entries, unsigned int capacity,
                                unsigned int *count) {
    // entries may be null only with capacity 0, which lets a caller ask for the count alone.
    if (count == nullptr || (entries == nullptr && capacity > 0)) return QNT_E_PARAM;
    return qnt::api::Export([&]() -> qnt::Status {
        std::vector<qnt::CrlCacheSummary> rows;
        QNT_RETURN_IF_ERROR(qnt::CrlCacheDescribe(&rows));
        *count = static_cast<unsigned int>(rows.size());
        for (std::size_t i = 0; i < rows.size() && i < capacity; ++i) FillEntry(rows[i], &entries[i]);
        return qnt::Status::Ok();
    });
}

QNT_EXPORT int QNT_CrlCacheClear(const char *url, int *removed) {
    return qnt::api::Export([&]() -> qnt::Status {
        int count = 0;
        // A null url is passed as an empty string; removed is optional and written only after the
        // call succeeds.
        QNT_RETURN_IF_ERROR(qnt::CrlCacheForget(url == nullptr ? std::string() : url, &count));
        if (removed != nullptr) *removed = count;
        return qnt::Status::Ok();
    });
}

}  // extern "C"
