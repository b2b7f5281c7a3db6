// crl.cpp - the questions asked of one CRL: is it current, does it list a
// serial number, may it speak about a certificate.
#include "verify/crl.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "frame/engine.h"
#include "verify/crl_index.h"

namespace qnt {
namespace {

constexpr std::uint16_t kItemSerialText = 2;
constexpr std::uint16_t kItemSubjectDer = 10;
// The subject buffer holds one byte more than kNameRoom, so a subject name of up to kNameRoom + 1
// bytes can be read.
constexpr std::uint32_t kNameRoom = 1024;
// Certificate lengths travel to EngineCertItem in 16 bits, so a decoded certificate longer than
// this is skipped.
constexpr std::uint32_t kCertDerMax = 65535;

// SerialText reads the certificate's serial number text (item 2).
bool SerialText(const unsigned char *cert, std::uint16_t certLength, std::string *text) {
    char out[kCertItemWorkSize];
    std::uint16_t length = 0;
    if (!EngineCertItem(cert, certLength, kItemSerialText, reinterpret_cast<unsigned char *>(out),
                        sizeof out, &length)
             .ok()) {
        return false;
    }
    text->assign(out, length);
    return true;
}

// Compares the CRL's issuer name with the record's byte for byte; a zero or oversized recorded
// length never matches, so an unfilled record trusts no CRL.
bool IssuerNameMatches(const CrlFacts &facts, const CertRecord &record) {
    std::size_t length = record.issuerDerLength;
    return length != 0 && length <= sizeof record.issuerDer &&
           facts.issuerDer.size() == length &&
           std::memcmp(facts.issuerDer.data(), record.issuerDer, length) == 0;
}

// IsIssuerOf tells whether DER certificate |cand| has the subject name
// |issuer| (|length| bytes).
bool IsIssuerOf(const std::vector<unsigned char> &cand, const unsigned char *issuer,
                std::size_t length) {
    unsigned char subject[kNameRoom + 1];
    std::uint16_t subjectLength = 0;
    if (!EngineCertItem(cand.data(), static_cast<std::uint16_t>(cand.size()), kItemSubjectDer,
                        subject, sizeof subject, &subjectLength)
             .ok()) {
        return false;
    }
    // The lengths are compared before memcmp so a subject that is only a prefix of the issuer name
    // does not match.
    return subjectLength == length && std::memcmp(subject, issuer, length) == 0;
}

// IssuerCertificates lists the DER certificates at hand whose subject is
// the certificate's issuer. A store that cannot be read has none.
std::vector<std::vector<unsigned char>> IssuerCertificates(const CertRecord &record) {
    std::vector<std::vector<unsigned char>> found;
    std::vector<std::string> texts;
    if (!CrlIssuerTexts(&texts).ok()) return found;
    for (const std::string &text : texts) {
        // Skips text longer than the base64 of kCertDerMax bytes (65535 / 3 * 4 + 4 = 87384
        // characters) before decoding, since it cannot hold a usable certificate.
        if (text.size() > kCertDerMax / 3 * 4 + 4) continue;
        // Room is 3 bytes per 4 characters plus 3 bytes of slack; for example 1000 characters get
        // 753 bytes.
        std::vector<unsigned char> der(text.size() / 4 * 3 + 3);
        std::uint32_t length = 0;
        if (!PemDecode(text.data(), static_cast<std::uint32_t>(text.size()), der.data(),
                       static_cast<std::uint32_t>(der.size()), &length)
                 .ok() ||
            length == 0 || length > kCertDerMax) {
            continue;
        }
        der.resize(length);
        if (IsIssuerOf(der, record.issuerDer, record.issuerDerLength)) {
            found.push_back(std::move(der));
        }
    }
    return found;
}

}  // namespace

bool CrlTextToDer(const std::string &text, std::vector<unsigned char> *der) {
    if (text.empty() || text.size() > kCrlMaxText) return false;
    der->resize(text.size() / 4 * 3 + 3);
    std::uint32_t length = 0;
    auto capacity = static_cast<std::uint32_t>(der->size());
    auto textLength = static_cast<std::uint32_t>(text.size());
    // One-line base64 is tried first through PemDecode; PemToDer is tried only when that fails,
    // for armoured or line-broken text.
    if (!PemDecode(text.data(), textLength, der->data(), capacity, &length).ok() &&
        !PemToDer(text.c_str(), textLength, der->data(), capacity, &length).ok()) {
        return false;
    }
    // The buffer is cut to the decoded length before the checks, so a rejected result still leaves
    // |*der| resized.
    der->resize(length);
    return length != 0 && length <= kCrlMaxDer;
}

int CrlIsCurrent(const unsigned char *der, std::uint32_t length) {
    auto facts = CrlFactsOf(der, length);
    // The CRL's facts come from CrlFactsOf, and its times are compared with the present time from
    // std::time.
    if (!facts.ok()) return -1;
    return CrlTimesCurrent((*facts)->thisUpdate, (*facts)->nextUpdate, std::time(nullptr)) ? 1
                                                                                          : 0;
}

int CrlListsSerial(const unsigned char *cert, std::uint16_t certLength,
                   const unsigned char *der, std::uint32_t length) {
    std::string serial;
    // The serial is read before the CRL is decoded; a null certificate or an unreadable serial
    // gives -1.
    if (cert == nullptr || !SerialText(cert, certLength, &serial)) return -1;
    auto facts = CrlFactsOf(der, length);
    if (!facts.ok()) return -1;
    return CrlFactsLookup(**facts, serial);
}

// Decodes the facts and hands on to the overload below; a CRL that does not decode is never
// trusted.
bool CrlTrusted(const CertRecord &record, const unsigned char *der, std::uint32_t length) {
    auto facts = CrlFactsOf(der, length);
    return facts.ok() && CrlTrusted(record, **facts, der, length);
}

bool CrlTrusted(const CertRecord &record, const CrlFacts &facts, const unsigned char *der,
                std::uint32_t length) {
    if (!IssuerNameMatches(facts, record)) return false;
    std::vector<std::vector<unsigned char>> issuers = IssuerCertificates(record);
    // With no issuer certificate at hand, the name match alone decides.
    if (issuers.empty()) return true;  // no key at hand: the name decides
    // Any one candidate whose key verifies the CRL is enough; a verification error only rules out
    // that candidate.
    for (const auto &issuer : issuers) {
        auto signedBy = CrlSignedBy(facts, der, length, issuer.data(),
                                    static_cast<std::uint32_t>(issuer.size()));
        if (signedBy.ok() && *signedBy) return true;
    }
    return false;
}

}  // namespace qnt
