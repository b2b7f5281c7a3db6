// crl_index.h - what the revocation check needs to know about one CRL,
// read once per CRL and kept in the process.
//
// Reading a CRL means one walk through the engine's CRL decoder: the
// issuer name, this-update and next-update from Crypt_Decode_Crl_Init, then
// every revoked entry from Crypt_Decode_Crl_Update, its serial number
// turned into text with Crypt_Int2Char (the converter that also makes the
// certificate's serial text, so a lookup answers exactly what comparing
// the texts entry by entry would). The result, CrlFacts, is kept in a
// process-wide table keyed by the SHA-256 of the DER CRL, so checking
// another certificate against a CRL already read is a hash lookup instead
// of a walk over every entry. The table is guarded by a mutex and bounded
// (kCrlIndexMaxLists lists, kCrlIndexMaxSerials serial texts in all); the
// least recently used list goes first.
//
// The engine is used through the session's engine context
// (frame/session.h); the library is used from one thread at a time, the
// mutex only keeps the table itself consistent.
#ifndef QNT_VERIFY_CRL_INDEX_H
#define QNT_VERIFY_CRL_INDEX_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace qnt {

constexpr std::size_t kCrlIndexMaxLists = 16;
constexpr std::size_t kCrlIndexMaxSerials = 4000000;

// The failure of every operation here: the CRL does not decode, or the
// engine lacks its CRL decoder.
inline constexpr Status kCrlUnreadable = Status::Code(-1);

// CrlSerialSet holds the serial texts of a CRL compactly: the texts one
// after another in one block, and their places sorted by text, so a CRL of
// millions of entries costs a few tens of bytes per entry and a lookup is
// a binary search.
class CrlSerialSet {
  public:
    // Add appends a text; Seal sorts the set (call once, after the last
    // Add). Contains may be asked only after Seal.
    void Add(const char *text, std::size_t length);
    void Seal();
    bool Contains(const std::string &text) const;
    std::size_t size() const { return places_.size(); }

  private:
    struct Place {
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::string_view At(const Place &p) const { return {blob_.data() + p.offset, p.length}; }

    std::string blob_;
    std::vector<Place> places_;
};

// CrlFacts is one CRL as read by the walk.
struct CrlFacts {
    std::string digest;                    // SHA-256 of the DER CRL: the table's key
    std::vector<unsigned char> issuerDer;  // issuer Name DER; empty when over 1024 bytes
    std::string thisUpdate;                // YYYYMMDDHHMMSS
    std::string nextUpdate;                // same; empty when the CRL has none
    CrlSerialSet serials;                  // serial texts met before the walk ended
    // The walk stopped at an entry the decoder could not read; a serial
    // not met before it cannot be called "not listed".
    bool walkFailed = false;
};

// CrlFactsOf gives the facts of the DER CRL |der| (|length| bytes), from
// the table or by reading it now. kCrlUnreadable when the CRL does not
// decode.
Result<std::shared_ptr<const CrlFacts>> CrlFactsOf(const unsigned char *der,
                                                   std::uint32_t length);

// CrlFactsLookup answers whether |serialText| is listed: 1 listed, 0 not,
// -1 when the walk failed before it could say.
int CrlFactsLookup(const CrlFacts &facts, const std::string &serialText);

// CrlTimesCurrent compares this-update and next-update texts with the UTC
// time |now| field by field (year, month, day, hour, minute, second):
// true when this-update is strictly earlier and next-update strictly
// later. A missing next-update never is later.
bool CrlTimesCurrent(const std::string &thisUpdate, const std::string &nextUpdate,
                     std::int64_t now);

// CrlSignedBy tells whether the DER CRL |der| (whose facts are |facts|)
// has a signature that verifies under the key of the DER certificate
// |issuer|. The answer is remembered with the CRL's facts, per issuer
// certificate, while the CRL stays in the table. kCrlUnreadable when the
// CRL or the certificate cannot be read.
Result<bool> CrlSignedBy(const CrlFacts &facts, const unsigned char *der, std::uint32_t length,
                         const unsigned char *issuer, std::uint32_t issuerLength);

// CrlIndexClear forgets every CRL read (for the cache clearing and tests).
void CrlIndexClear();
// CrlIndexSize is the number of CRLs kept.
std::size_t CrlIndexSize();

}  // namespace qnt

#endif  // QNT_VERIFY_CRL_INDEX_H
