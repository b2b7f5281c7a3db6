// crl_admin.cpp - what an administrator sees of the CRL cache and how it is
// emptied.
#include <ctime>

#include "verify/crl.h"
#include "verify/crl_index.h"

namespace qnt {

// Builds one summary per cached row, in the cache's list order. A row whose text does not decode,
// or whose CRL the decoder cannot read, still appears, with only its url and textLength set.
// current is 1 only when thisUpdate < now < nextUpdate. Reading facts goes through CrlFactsOf, so
// each readable CRL also enters the process-wide table.
Status CrlCacheDescribe(std::vector<CrlCacheSummary> *rows) {
    rows->clear();
    std::vector<CrlCacheRow> cached;
    QNT_RETURN_IF_ERROR(CrlCacheList(&cached).OrElse(QNT_E_DATABASE));
    for (const CrlCacheRow &row : cached) {
        CrlCacheSummary summary;
        summary.url = row.url;
        summary.textLength = row.text.size();
        std::vector<unsigned char> der;
        if (CrlTextToDer(row.text, &der)) {
            auto facts = CrlFactsOf(der.data(), static_cast<std::uint32_t>(der.size()));
            if (facts.ok()) {
                summary.thisUpdate = (*facts)->thisUpdate;
                summary.nextUpdate = (*facts)->nextUpdate;
                summary.current =
                    CrlTimesCurrent(summary.thisUpdate, summary.nextUpdate, std::time(nullptr))
                        ? 1
                        : 0;
            }
        }
        rows->push_back(std::move(summary));
    }
    return Status::Ok();
}

// Empties the whole in-memory table, not only what came from |url|. It does so before the rows are
// removed, and even when removing them fails.
Status CrlCacheForget(const std::string &url, int *removed) {
    CrlIndexClear();
    return CrlCacheClear(url, removed).OrElse(QNT_E_DATABASE);
}

}  // namespace qnt
