// crl_authority.h - certificates and revocation lists made on the spot with
// OpenSSL, for the revocation-check tests and benchmark.
//
// CrlAuthority is a self-signed RSA authority. It issues end certificates
// with whatever extensions a test needs (given as raw DER values, so a test
// can also write malformed ones) and signs CRLs with chosen entries and
// times, also in the past or the future. DER builders for the CRL-location
// extensions sit beside it.
#ifndef QNT_TESTS_SUPPORT_CRL_AUTHORITY_H
#define QNT_TESTS_SUPPORT_CRL_AUTHORITY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qnt::test {

using Bytes = std::vector<unsigned char>;

// One extension of a certificate: dotted OID and the extnValue contents.
struct RawExtension {
    std::string oid;
    Bytes value;
};

class CrlAuthority {
  public:
    // |commonName| names the authority (subject and issuer "CN=...,O=qnt").
    explicit CrlAuthority(const std::string &commonName);
    ~CrlAuthority();
    CrlAuthority(const CrlAuthority &) = delete;
    CrlAuthority &operator=(const CrlAuthority &) = delete;

    // The authority's own certificate, DER.
    const Bytes &Cert() const { return cert_; }

    // Issue makes an end certificate with serial |serialHex| (hex digits)
    // and |extensions|, valid from yesterday for a year.
    Bytes Issue(const std::string &serialHex, const std::vector<RawExtension> &extensions) const;

    // Crl makes a CRL listing |revokedHex| (hex serials), this-update at
    // now + |thisOffset| seconds and next-update at now + |nextOffset|
    // (no next-update when |withNext| is false).
    Bytes Crl(const std::vector<std::string> &revokedHex, long thisOffset = -3600,
              long nextOffset = 86400, bool withNext = true) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Bytes cert_;
};

// DER of a cRLDistributionPoints value with one point per URI.
Bytes DistributionPointsDer(const std::vector<std::string> &uris);
// DER element: tag, definite length, content.
Bytes DerElement(unsigned char tag, const Bytes &content);
Bytes Concat(const std::vector<Bytes> &parts);
Bytes TextBytes(const std::string &text);
// One-line base64 of |der|.
std::string Base64Of(const Bytes &der);

}  // namespace qnt::test

#endif
