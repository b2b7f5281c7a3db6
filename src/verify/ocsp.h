// ocsp.h - the OCSP check: asks a certificate's responder whether the
// certificate is good.
//
// The check (OcspVerifyCert) finds the responder, has the OCSP module
// (qnt/ocsp.h, loaded for each check) encode a request for the
// certificate's serial number and its issuer's name and key digests,
// sends it and reads the answer, and has the module decode it. The
// digests and every signature check go through the crypto engine.
//
// Where the responder is, in order:
//  - the default responder (setting OcspDefaultResponder of the home's
//    configuration file) when the caller asks for it;
//  - the access information extension's item 1.2.156.1.8888.146 (a
//    certificate carrying that extension without such an item has no
//    responder);
//  - the private OCSP location extension 2.16.840.1.113732.4, its value
//    being the location text;
//  - the Authority Information Access extension's first id-ad-ocsp
//    location.
// A location "ocsp://host:port" is spoken to as raw DER over TCP (the
// request is sent as it is, the response read until its DER is complete);
// a location "http://..." over HTTP POST (RFC 6960 appendix A).
//
// An answer counts only when all of these hold:
//  - its signature verifies under the issuer's key, or under the key of
//    the responder certificate the response carries, when that
//    certificate names the issuer as its issuer, is signed by the
//    issuer's key and carries the OCSP-signing extended key usage;
//  - its single response is about the certificate asked about (SHA-1
//    certificate identifier with the same serial number and digests);
//  - it is current: this-update no later than now plus kOcspClockSkew,
//    and, when it has a next-update, now before it.
//
// Results are the export's codes (OcspVerifyCert below).
#ifndef QNT_VERIFY_OCSP_H
#define QNT_VERIFY_OCSP_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "qnt.h"
#include "qnt/ocsp.h"

namespace qnt {

// Results of OcspVerifyCert.
constexpr int kOcspGood = 0;
constexpr int kOcspNotGood = -1;        // revoked, unknown, untrusted, or a step failed
constexpr int kOcspNotSuccessful = -2;  // the responder's status was not successful
constexpr int kOcspNoSession = 1;       // the engine session could not be opened
constexpr int kOcspNoEngine = 2;        // the engine lacks a function the check needs
constexpr int kOcspNoExchange = static_cast<int>(0x82040005u);  // no connection, send or read

// Name of the default responder's setting in section [Solvanta CertMgr]
// of the home's configuration file, and its value when not set. The
// value is "host", "host:port", "ocsp://host:port" or an "http://" URL;
// a bare host is spoken to on kOcspDefaultPort.
constexpr char kOcspDefaultSetting[] = "OcspDefaultResponder";
constexpr char kOcspDefaultResponder[] = "127.0.0.1";
constexpr std::uint16_t kOcspDefaultPort = 3000;

// How much earlier than the local clock a responder's this-update may
// say (clocks of responders and clients are rarely exactly together).
constexpr std::time_t kOcspClockSkew = 5 * 60;
// The most bytes of response read, and how long each read may wait.
constexpr std::size_t kOcspResponseMax = QNT_OCSP_RESPONSE_MAX;
constexpr int kOcspReadSeconds = 5;

// DER content bytes of the OIDs the location search reads.
constexpr unsigned char kOcspPrivateLocationOid[8] = {0x60, 0x86, 0x48, 0x01,
                                                      0x86, 0xF8, 0x44, 0x04};
constexpr unsigned char kAuthorityInfoAccessOid[8] = {0x2B, 0x06, 0x01, 0x05,
                                                      0x05, 0x07, 0x01, 0x01};
constexpr unsigned char kAccessMethodIdAdOcsp[8] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};

// A responder: raw TCP to host:port, or HTTP to url.
struct OcspResponder {
    enum class Kind { kRawTcp, kHttp };
    Kind kind = Kind::kRawTcp;
    std::string host;
    std::uint16_t port = 0;
    std::string url;  // the whole "http://..." location for kHttp
};

// OcspParseLocation reads a location text: "ocsp://host:port" (prefix
// case-sensitive, a ':' and a decimal port from 1 to 65535 required) or
// "http://..." (passed on whole). False for anything else.
bool OcspParseLocation(const std::string &text, OcspResponder *out);

// OcspDefaultResponderOf reads the setting (see kOcspDefaultSetting).
// False when its value does not read as a responder.
bool OcspDefaultResponderOf(OcspResponder *out);

// OcspResponderOf finds the responder named by the decoded certificate
// |record| (the order under "Where the responder is", without the
// default). False when it names none.
bool OcspResponderOf(const CertRecord &record, OcspResponder *out);

// OcspSerialText writes |length| serial bytes as "%02X" each and strips
// the leading '0' characters (00 0A 1B gives "A1B").
std::string OcspSerialText(const unsigned char *serial, std::size_t length);

// OcspDerSize tells how long the DER element starting the |have| bytes at
// |data| is: 1 with |*total| set once its header is complete, 0 while the
// header is still incomplete, -1 when the bytes cannot start a SEQUENCE
// of definite length up to |limit| bytes.
int OcspDerSize(const unsigned char *data, std::size_t have, std::size_t limit, std::size_t *total);

// OcspExchange sends the DER request (|length| bytes) to |responder| and
// reads the answer into |*response|: over TCP until the DER element is
// complete (at most kOcspResponseMax bytes, each read waiting at most
// kOcspReadSeconds), over HTTP as the body of a 200 answer (each receive
// waiting as long). Returns 0; kOcspNoExchange when there is no
// connection, the send fails, a read fails or times out, the peer closes
// before the DER is complete or the HTTP exchange fails (also a status
// other than 200); kOcspNotGood for bytes that cannot start a DER
// response, or one (or an HTTP body) longer than kOcspResponseMax.
int OcspExchange(const OcspResponder &responder, const unsigned char *request, std::size_t length,
                 std::vector<unsigned char> *response);

// OcspTimesCurrent tells whether an answer with |thisUpdate| and
// |nextUpdate| ("YYYYMMDDHHMMSS" UTC; next-update may be "") is current at
// |now|, allowing kOcspClockSkew on this-update.
bool OcspTimesCurrent(const char *thisUpdate, const char *nextUpdate, std::time_t now);

// OcspVerifyCert asks whether DER certificate |cert|, issued by DER
// certificate |issuer|, is good. |useDefault| 1 asks the default
// responder. Returns kOcspGood, kOcspNotGood, kOcspNotSuccessful,
// kOcspNoSession, kOcspNoEngine or kOcspNoExchange.
int OcspVerifyCert(const unsigned char *cert, std::uint16_t certLength, const unsigned char *issuer,
                   std::uint16_t issuerLength, int useDefault);

}  // namespace qnt

#endif  // QNT_VERIFY_OCSP_H
