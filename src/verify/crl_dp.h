// crl_dp.h - where a certificate says its revocation lists are published.
//
// Two extensions name CRL locations: the standard cRLDistributionPoints
// (2.5.29.31) and the authority's private location extension
// (2.16.840.1.113732.3), whose value is the location itself as bare text.
// When a certificate carries both, only the distribution points count.
//
// The locations go into a CrlUrlList: at most kCrlUrlMax texts of at most
// kCrlUrlLengthMax characters, in certificate order, the list ending at the
// first empty slot. A location longer than kCrlUrlLengthMax is left out
// rather than cut: a cut location would fetch from a place the authority
// never named.
#ifndef QNT_VERIFY_CRL_DP_H
#define QNT_VERIFY_CRL_DP_H

#include <cstddef>
#include <cstdint>

#include "qnt.h"

namespace qnt {

constexpr int kCrlUrlMax = 3;
constexpr std::size_t kCrlUrlLengthMax = 255;

// DER content bytes of the two location extensions' OIDs.
constexpr unsigned char kCrlDistributionPointsOid[3] = {0x55, 0x1D, 0x1F};
constexpr unsigned char kCrlPrivateLocationOid[8] = {0x60, 0x86, 0x48, 0x01,
                                                     0x86, 0xF8, 0x44, 0x03};

// CrlUrlList holds the locations of one certificate; zero-filled it is the
// empty list. The fourth slot stays empty, so the list always ends.
struct CrlUrlList {
    char slot[kCrlUrlMax + 1][kCrlUrlLengthMax + 1] = {};

    int count() const;
    const char *url(int i) const { return slot[i]; }
};

// CrlSchemeOf classifies a location: kCrlSchemeHttp for "http://",
// kCrlSchemeLdap for "ldap://" (both compared case-sensitively over their
// 7 characters, so "HTTP://" is neither), -1 otherwise or for null.
constexpr int kCrlSchemeHttp = 100;
constexpr int kCrlSchemeLdap = 101;
int CrlSchemeOf(const char *url);

// CrlDistributionUrls reads the value bytes of a cRLDistributionPoints
// extension into |list| (emptied first): the first name of each of the
// first kCrlUrlMax distribution points. Returns 0; -1 when the value or a
// part of it does not decode or is empty; -2 when a point has no
// distributionPoint field, its name is not a fullName, or its first name
// is not a URI. Reasons and cRLIssuer are not read.
int CrlDistributionUrls(const unsigned char *value, std::uint32_t length, CrlUrlList *list);

// CrlLocationsOf fills |list| from the extension table of a decoded
// certificate: the distribution points when present, else the private
// location extension. Returns 0 with at least one location; -1 when the
// certificate names none, or its distribution points do not read.
int CrlLocationsOf(const CertRecord &record, CrlUrlList *list);

}  // namespace qnt

#endif  // QNT_VERIFY_CRL_DP_H
