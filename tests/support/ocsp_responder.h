// ocsp_responder.h - an OCSP authority and a raw-TCP OCSP responder made on
// the spot with OpenSSL, for the OCSP check's tests.
//
// OcspAuthority is a self-signed RSA authority: it issues end certificates
// with chosen extensions, delegated responder certificates (with or
// without the OCSP-signing extended key usage), and signs OCSP responses
// for a request with its own key or a responder's.
//
// OcspTcpResponder listens on 127.0.0.1 at a port the system picks and
// answers each connection on its thread: it reads one DER request (until
// its length is complete), records it, builds the answer the current plan
// asks for and delivers it whole, split over several writes, or not at
// all (the connection is closed without a byte).
#ifndef QNT_TESTS_SUPPORT_OCSP_RESPONDER_H
#define QNT_TESTS_SUPPORT_OCSP_RESPONDER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/crl_authority.h"

namespace qnt::test {

// A key and certificate that sign responses. Opaque to tests.
struct OcspSigner;

// What the responder says.
enum class OcspAnswer {
    kGood,
    kRevoked,
    kUnknown,
    kUnsuccessful,  // response status tryLater, no response bytes
    kWrongId,       // a good status for a certificate identifier with another serial
};

// How the answer reaches the peer.
enum class OcspDelivery {
    kWhole,          // one write
    kSplit,          // several small writes with pauses between them
    kWholeThenHold,  // one write, then the connection stays open until the peer closes it
    kCloseSilently,  // close after the request without answering
};

// OcspPlan is one answer: what, when, signed by whom, delivered how.
struct OcspPlan {
    OcspAnswer answer = OcspAnswer::kGood;
    OcspDelivery delivery = OcspDelivery::kWhole;
    long thisOffset = -60;                     // this-update at now + this many seconds
    long nextOffset = 3600;                    // next-update at now + this many seconds
    bool withNext = true;                      // false: no next-update
    std::shared_ptr<const OcspSigner> signer;  // null: the authority's own key
};

class OcspAuthority {
  public:
    explicit OcspAuthority(const std::string &commonName);
    ~OcspAuthority();
    OcspAuthority(const OcspAuthority &) = delete;
    OcspAuthority &operator=(const OcspAuthority &) = delete;

    // The authority's certificate, DER.
    const Bytes &Cert() const { return cert_; }

    // Issue makes an end certificate with serial |serialHex| and
    // |extensions|, valid from yesterday for a year.
    Bytes Issue(const std::string &serialHex, const std::vector<RawExtension> &extensions) const;

    // Delegate makes a responder certificate issued by this authority;
    // |ocspSigning| puts id-kp-OCSPSigning into its extended key usage.
    std::shared_ptr<const OcspSigner> Delegate(bool ocspSigning) const;

    // Respond builds the DER OCSPResponse to the DER |request| that |plan|
    // asks for (its delivery aside). Empty when the request does not read.
    Bytes Respond(const Bytes &request, const OcspPlan &plan) const;

    // WritePem writes the authority's certificate and key as PEM files
    // into |dir| ("ca.pem", "ca.key") and returns |dir|.
    std::string WritePem(const std::string &dir) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Bytes cert_;
};

// SignerCertDer gives the certificate of a delegated signer, DER.
Bytes SignerCertDer(const OcspSigner &signer);
// WriteSignerPem writes a signer's certificate and key into |dir|
// ("responder.pem", "responder.key").
void WriteSignerPem(const OcspSigner &signer, const std::string &dir);

class OcspTcpResponder {
  public:
    // Starts listening; answers with the authority's plans.
    explicit OcspTcpResponder(const OcspAuthority &authority);
    ~OcspTcpResponder();
    OcspTcpResponder(const OcspTcpResponder &) = delete;
    OcspTcpResponder &operator=(const OcspTcpResponder &) = delete;

    std::uint16_t port() const { return port_; }
    // "ocsp://127.0.0.1:PORT"
    std::string Location() const;

    // SetPlan sets the plan for the following connections.
    void SetPlan(const OcspPlan &plan);
    // Requests gives the DER requests received so far.
    std::vector<Bytes> Requests() const;

  private:
    void Serve();
    void Answer(int fd);

    const OcspAuthority &authority_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    OcspPlan plan_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

// DER builders for the location extensions of the tests.
// AccessInfoDer: the access information value with (method content
// bytes, location text) items.
Bytes AccessInfoDer(const std::vector<std::pair<Bytes, std::string>> &items);
// AuthorityInfoAccessDer: an AIA value with id-ad-ocsp URIs.
Bytes AuthorityInfoAccessDer(const std::vector<std::string> &ocspUris);

}  // namespace qnt::test

#endif
