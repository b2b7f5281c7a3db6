// crl_index.cpp - the process-wide table of CRLs already read.
#include "verify/crl_index.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "frame/engine.h"
#include "frame/session.h"

namespace qnt {
namespace {

// Room of the decoder's outputs (docs/engine-certificates.md).
constexpr std::uint32_t kIssuerRoom = 1024;
// Time texts are bounded by strnlen over this room, so a time that fills it without a zero byte
// still reads safely.
constexpr std::size_t kTimeRoom = 64;
// Serial bytes per revoked entry. WalkEntries sizes its text buffer at two characters per byte
// plus a terminator.
constexpr std::uint16_t kSerialRoom = 128;

using Digest = std::string;  // 32 raw bytes of SHA-256

// Entries are keyed by the digest of the DER bytes. Identical CRLs fetched from different places
// therefore share one entry and are decoded once.
Digest Sha256Of(const unsigned char *data, std::size_t length) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(data, length, out.data());
    return Digest(reinterpret_cast<const char *>(out.data()), out.size());
}

// Each use builds a fresh decoder, resolving the four engine functions by name. complete() must be
// checked before any pointer is called.
struct CrlDecoder {
    Crypt_Decode_Crl_Init_fn init = EngineFunction<Crypt_Decode_Crl_Init_fn>("Crypt_Decode_Crl_Init");
    Crypt_Decode_Crl_Update_fn update =
        EngineFunction<Crypt_Decode_Crl_Update_fn>("Crypt_Decode_Crl_Update");
    Crypt_Decode_Crl_Final_fn final =
        EngineFunction<Crypt_Decode_Crl_Final_fn>("Crypt_Decode_Crl_Final");
    Crypt_Int2Char_fn int2char = EngineFunction<Crypt_Int2Char_fn>("Crypt_Int2Char");

    bool complete() const { return EngineFound(init, update, final, int2char).ok(); }
};

// StartWalk opens a walk over the CRL and fills the facts Init gives.
bool StartWalk(const CrlDecoder &dec, const unsigned char *der, std::uint32_t length,
               std::uint32_t *handle, CrlFacts *facts) {
    // issuerLength goes in as the room and comes back as the length. The issuer is kept only when
    // the reported length fits. The times are zero-filled, so a time Init does not give reads as
    // empty.
    unsigned char issuer[kIssuerRoom];
    std::uint32_t issuerLength = kIssuerRoom;
    char thisUpdate[kTimeRoom] = {};
    char nextUpdate[kTimeRoom] = {};
    int rc = dec.init(EngineContext(), der, length, handle, nullptr, issuer, &issuerLength,
                      nullptr, thisUpdate, nextUpdate, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) return false;
    if (facts != nullptr) {
        if (issuerLength <= kIssuerRoom) facts->issuerDer.assign(issuer, issuer + issuerLength);
        facts->thisUpdate.assign(thisUpdate, strnlen(thisUpdate, kTimeRoom));
        facts->nextUpdate.assign(nextUpdate, strnlen(nextUpdate, kTimeRoom));
    }
    return true;
}

// EndWalk ends the walk; with an issuer certificate it also checks the
// signature into |*valid|. The engine's result.
int EndWalk(const CrlDecoder &dec, std::uint32_t handle, const unsigned char *issuer,
            std::uint32_t issuerLength, std::int32_t *valid) {
    // With a null issuer this only ends the walk and checks no signature.
    return dec.final(EngineContext(), handle, issuer, issuerLength, valid, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// WalkEntries collects the serial texts of every revoked entry. An entry
// whose serial does not convert is skipped; a decoder error ends the walk
// and marks it failed.
void WalkEntries(const CrlDecoder &dec, std::uint32_t handle, CrlFacts *facts) {
    // Update returns 0 for an entry, 1 after the last one, and anything else for an error.
    // serialLength is reset to the room on each pass, because the call overwrites it.
    for (;;) {
        unsigned char serial[kSerialRoom];
        std::uint16_t serialLength = kSerialRoom;
        int rc = dec.update(EngineContext(), handle, serial, &serialLength, nullptr, nullptr,
                            nullptr, nullptr);
        // A failed walk keeps the serials already collected. A lookup that misses them then
        // answers -1 instead of 0.
        if (rc == 1) return;
        if (rc != 0) {
            facts->walkFailed = true;
            return;
        }
        if (serialLength > kSerialRoom) continue;
        char text[2 * kSerialRoom + 1];
        if (dec.int2char(serial, serialLength, text) != 0) continue;
        facts->serials.Add(text, strnlen(text, sizeof text));
    }
}

// A walk that failed partway still yields facts, marked walkFailed. Seal must run before any
// lookup, because Contains relies on sorted places. EndWalk's result is not checked here.
Result<std::shared_ptr<CrlFacts>> ReadCrl(const unsigned char *der, std::uint32_t length) {
    CrlDecoder dec;
    if (!dec.complete()) return kCrlUnreadable;
    auto facts = std::make_shared<CrlFacts>();
    std::uint32_t handle = 0;
    if (!StartWalk(dec, der, length, &handle, facts.get())) return kCrlUnreadable;
    WalkEntries(dec, handle, facts.get());
    facts->serials.Seal();
    EndWalk(dec, handle, nullptr, 0, nullptr);
    return facts;
}

// The table: most recently used first.
struct Entry {
    Digest digest;
    std::shared_ptr<const CrlFacts> facts;
    // Remembers both true and false verdicts, so a CRL is verified against each issuer certificate
    // at most once while its entry stays in the table.
    std::map<Digest, bool> signedBy;  // verdict per issuer certificate digest
};

struct Table {
    std::mutex mutex;
    std::list<Entry> entries;
    std::unordered_map<Digest, std::list<Entry>::iterator> byDigest;
    // Running sum of the serial counts of all entries. Add raises it, and Trim and Clear lower it.
    std::size_t serials = 0;

    // A hit moves the entry to the front. splice keeps list iterators valid, so byDigest needs no
    // update.
    Entry *Find(const Digest &digest) {
        auto it = byDigest.find(digest);
        if (it == byDigest.end()) return nullptr;
        entries.splice(entries.begin(), entries, it->second);
        return &entries.front();
    }

    // The caller must already have missed with Find under the mutex. The digest is then new, and
    // byDigest gains exactly one iterator.
    Entry *Add(Digest digest, std::shared_ptr<const CrlFacts> facts) {
        serials += facts->serials.size();
        entries.push_front(Entry{digest, std::move(facts), {}});
        byDigest[digest] = entries.begin();
        Trim();
        return &entries.front();
    }

    // Trim drops the least recently used lists beyond the bounds, keeping
    // at least the newest one however large it is.
    void Trim() {
        // One list whose serial count alone exceeds kCrlIndexMaxSerials is still kept, as the only
        // entry. The next Add then drops it.
        while (entries.size() > 1 &&
               (entries.size() > kCrlIndexMaxLists || serials > kCrlIndexMaxSerials)) {
            serials -= entries.back().facts->serials.size();
            byDigest.erase(entries.back().digest);
            entries.pop_back();
        }
    }

    // Facts already handed out stay valid, because callers hold their own shared_ptr. Issuer
    // verdicts are lost, though.
    void Clear() {
        entries.clear();
        byDigest.clear();
        serials = 0;
    }
};

Table &TheTable() {
    // Heap-allocated and never freed, so calls made during static destruction still find the
    // table.
    static Table *table = new Table;  // never destroyed: usable until exit
    return *table;
}

// EntryOf finds or reads the CRL; the caller holds the table's mutex.
Result<Entry *> EntryOf(Table &table, const unsigned char *der, std::uint32_t length) {
    // The caller holds the mutex, so a CRL missing from the table is decoded by only one thread,
    // and no duplicate entry appears.
    Digest digest = Sha256Of(der, length);
    if (Entry *found = table.Find(digest)) return found;
    QNT_ASSIGN_OR_RETURN(std::shared_ptr<CrlFacts> facts, ReadCrl(der, length));
    facts->digest = digest;
    return table.Add(std::move(digest), std::move(facts));
}

// TimeFields reads up to six fields of a YYYYMMDDHHMMSS text; a field that
// is missing or not digits reads as 0.
std::array<int, 6> TimeFields(const std::string &text) {
    // Each field moves the position by its full width, even when it stops early. For example,
    // "12345X78" gives year 1234, month 0 because of the X, and day 78. Once the text ends, all
    // remaining fields are 0.
    static constexpr int kWidth[6] = {4, 2, 2, 2, 2, 2};
    std::array<int, 6> fields{};
    std::size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        int value = 0;
        for (int d = 0; d < kWidth[i]; ++d, ++at) {
            if (at >= text.size() || text[at] < '0' || text[at] > '9') {
                value = 0;
                at += kWidth[i] - d;
                break;
            }
            value = value * 10 + (text[at] - '0');
        }
        fields[i] = value;
    }
    return fields;
}

// Breaks |now| into the same six fields in UTC, so the comparison with the CRL texts is field by
// field.
std::array<int, 6> NowFields(std::int64_t now) {
    std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace

// Texts are stored unterminated, one after another in blob_, each with its offset and length.
// Duplicates are kept.
void CrlSerialSet::Add(const char *text, std::size_t length) {
    places_.push_back({static_cast<std::uint32_t>(blob_.size()), static_cast<std::uint32_t>(length)});
    blob_.append(text, length);
}

// Must follow the last Add. Contains binary-searches places_ in this order.
void CrlSerialSet::Seal() {
    std::sort(places_.begin(), places_.end(),
              [this](const Place &a, const Place &b) { return At(a) < At(b); });
    places_.shrink_to_fit();
    blob_.shrink_to_fit();
}

// Finds an exact, byte-for-byte match. A prefix of a listed serial does not count.
bool CrlSerialSet::Contains(const std::string &text) const {
    std::string_view wanted(text);
    auto it = std::lower_bound(places_.begin(), places_.end(), wanted,
                               [this](const Place &p, std::string_view w) { return At(p) < w; });
    return it != places_.end() && At(*it) == wanted;
}

// Decodes at most once per distinct DER. Later calls with the same bytes return the same shared
// facts and move the entry to the front.
Result<std::shared_ptr<const CrlFacts>> CrlFactsOf(const unsigned char *der,
                                                   std::uint32_t length) {
    if (der == nullptr || length == 0) return kCrlUnreadable;
    Table &table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    QNT_ASSIGN_OR_RETURN(Entry * entry, EntryOf(table, der, length));
    return entry->facts;
}

// A listed serial answers 1 even when the walk failed. A serial that is not found answers 0 only
// when the walk completed.
int CrlFactsLookup(const CrlFacts &facts, const std::string &serialText) {
    if (facts.serials.Contains(serialText)) return 1;
    return facts.walkFailed ? -1 : 0;
}

// Both bounds are strict: now equal to thisUpdate or nextUpdate is not current. std::array
// compares the fields lexicographically, year first.
bool CrlTimesCurrent(const std::string &thisUpdate, const std::string &nextUpdate,
                     std::int64_t now) {
    if (nextUpdate.empty()) return false;
    std::array<int, 6> nowFields = NowFields(now);
    return TimeFields(thisUpdate) < nowFields && nowFields < TimeFields(nextUpdate);
}

Result<bool> CrlSignedBy(const CrlFacts &facts, const unsigned char *der, std::uint32_t length,
                         const unsigned char *issuer, std::uint32_t issuerLength) {
    if (der == nullptr || length == 0 || issuer == nullptr || issuerLength == 0) {
        return kCrlUnreadable;
    }
    Table &table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    // The entry is looked up by the digest stored in |facts|. If Trim or Clear has dropped it, the
    // signature is still checked, but the verdict is not remembered.
    Entry *entry = table.Find(facts.digest);
    Digest issuerDigest = Sha256Of(issuer, issuerLength);
    if (entry != nullptr) {
        auto known = entry->signedBy.find(issuerDigest);
        if (known != entry->signedBy.end()) return known->second;
    }
    CrlDecoder dec;
    std::uint32_t handle = 0;
    if (!dec.complete() || !StartWalk(dec, der, length, &handle, nullptr)) return kCrlUnreadable;
    std::int32_t valid = 0;
    // On failure, EndWalk is called again without an issuer before the error is returned.
    if (EndWalk(dec, handle, issuer, issuerLength, &valid) != 0) {
        EndWalk(dec, handle, nullptr, 0, nullptr);
        return kCrlUnreadable;
    }
    if (entry != nullptr) entry->signedBy[issuerDigest] = (valid == 1);
    return valid == 1;
}

// Called by CrlCacheForget. Later lookups decode their CRLs again.
void CrlIndexClear() {
    Table &table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.Clear();
}

// Counts the lists held now, which is at most kCrlIndexMaxLists after each Add.
std::size_t CrlIndexSize() {
    Table &table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.entries.size();
}

}  // namespace qnt
