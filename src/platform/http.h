// http.h - a minimal HTTP/1.0 client: GET, optionally through a proxy
// with Basic credentials, and a direct POST.
//
// The revocation-list download fetches its lists with the GET; the OCSP
// check posts its requests (RFC 6960 appendix A). Each call opens one
// connection (platform/socket.h), sends one request (a GET's request line
// carries the absolute URL, a POST's the path), reads until the server
// closes or a receive time-out passes (one second for a GET, the caller's
// for a POST), and accepts only a "200 OK" status. See docs/http.md for
// the GET's request bytes and the URL rules.
//
// Thread safety: no shared state; concurrent calls are independent.
#ifndef QNT_PLATFORM_HTTP_H
#define QNT_PLATFORM_HTTP_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qnt {

// Results of HttpGet and HttpGetBody besides 0 (success).
inline constexpr int kHttpBadUrl = -1;         // URL null, empty, too long, no host or port
inline constexpr int kHttpCredentials = -2;    // proxy credentials too long to encode
inline constexpr int kHttpSocketOption = -3;   // a socket option could not be set
inline constexpr int kHttpPoll = -6;           // the readiness poll failed
inline constexpr int kHttpTooLarge = -7;       // the response does not fit the caller's limit
// No socket layer, an unresolved name or no connection.
inline constexpr int kHttpNoConnection = static_cast<int>(0x80090002u);
// The response has no "200 OK" at byte 9.
inline constexpr int kHttpStatusNotOk = static_cast<int>(0x80090003u);

// HttpGet fetches |url| ("http://host[:port]/path"; the scheme may be left
// out) and leaves the body at the start of |response|, its byte count in
// |*bodyLength|.
//
// |proxyHost| null or empty means a direct connection; otherwise the
// connection goes to |proxyHost| at |proxyPort|, and when |proxyUser| is
// neither null nor empty a "Proxy-Authorization: Basic" header carries
// |proxyUser| ":" |proxyPassword|.
//
// |response| has room for |responseSize| bytes: the whole response
// (status line, headers, body) plus one terminating zero byte. No byte is
// written past it. A response of more than |responseSize| - 1 bytes is
// refused with kHttpTooLarge (a null |response| or a |responseSize| of 0
// too, before any network activity). On success the body is moved to the
// front of |response| and is not terminated again. |bodyLength| may be
// null; it is written only on success.
//
// Returns 0, or one of the kHttp* results above.
int HttpGet(const char *url, const char *proxyHost, std::uint32_t proxyPort, const char *proxyUser,
            const char *proxyPassword, char *response, std::size_t responseSize,
            std::uint32_t *bodyLength);

// HttpGetBody sends the same request as HttpGet and gives the same
// results, but reads into an area that grows as the response arrives, up
// to |maxResponse| bytes of response (status line, headers and body); a
// longer response gives kHttpTooLarge. On 0, |*body| holds exactly the
// body; on failure it is emptied. A null |body| is refused with
// kHttpTooLarge before any network activity.
int HttpGetBody(const char *url, const char *proxyHost, std::uint32_t proxyPort,
                const char *proxyUser, const char *proxyPassword, std::size_t maxResponse,
                std::vector<unsigned char> *body);

// HttpPost sends |contentLength| bytes at |content| with the header
// "Content-Type: |contentType|" in a POST to |url| (the URL rules of
// HttpGet; the request line carries the URL's path, "/" when it has none,
// and a Host header the host and port) over a direct connection, and
// reads the answer as HttpGetBody does, except that each receive and
// send waits up to |waitSeconds| (values below 1 mean 1): up to
// |maxResponse| bytes of response, the body alone in |*body| on 0.
// Returns HttpGetBody's results; kHttpBadUrl also for a null
// |contentType|, or a null |content| with a length.
int HttpPost(const char *url, const char *contentType, const unsigned char *content,
             std::size_t contentLength, std::size_t maxResponse, int waitSeconds,
             std::vector<unsigned char> *body);

}  // namespace qnt

#endif  // QNT_PLATFORM_HTTP_H
