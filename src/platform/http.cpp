// http.cpp - the HTTP/1.0 GET and POST client of http.h.
//
// Every entry point shares one path: the URL and proxy settings become a
// Request (where to connect, what to put on the request line, the encoded
// credentials, for a POST its content), Exchange sends it and reads the
// response into a ResponseSink, and LocateBody checks the status and finds
// the body. The
// two sinks differ only in where the bytes go: the caller's fixed buffer,
// or a vector that grows. Both hand out room for at most 1023 bytes per
// receive, and neither ever gives room past its limit; when the limit is
// reached, one more byte is probed into a scratch byte of our own to tell
// "exactly full" from "too large".
//
// The platform layer sits below the base64 codec, so the Basic
// credentials are encoded by a small local encoder (standard alphabet,
// '=' padding, no line breaks).
#include "platform/http.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/secure.h"
#include "platform/socket.h"

namespace qnt {

namespace {

// The request line's URL must fit 1023 characters.
constexpr std::size_t kMaxTarget = 1023;
// user ":" password must fit 255 characters.
constexpr std::size_t kMaxCredentials = 255;
// Each receive asks for at most this many bytes.
constexpr std::size_t kReadPiece = 1023;
// Where the growing area starts.
constexpr std::size_t kFirstGrowth = 16 * 1024;

struct Request {
    std::string target;  // the absolute URL of the request line
    std::string host;    // where to connect: the URL's host or the proxy
    std::uint16_t port = 80;
    SecretString basic;  // base64 of user ":" password; empty without credentials
    // A POST: the request line carries the path only (origin form, as a
    // server reached directly expects), the content follows the headers.
    bool post = false;
    std::string path;
    std::string contentType;
    std::string content;
    // How long each receive and send may wait.
    int waitSeconds = 1;
};

// ---- URL and proxy

// LeadingDecimal gives the value of the decimal digits at the start of
// |text| (0 when there are none), cut to 16 bits as the port is.
std::uint16_t LeadingDecimal(const char *text) {
    std::uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10 + static_cast<std::uint32_t>(*text - '0');
    return static_cast<std::uint16_t>(value);
}

// ParseUrl fills the request target, host and port from |url|. The ':'
// search covers the whole host part, path included, so a ':' that stands
// only in the path is taken as the port separator.
int ParseUrl(const char *url, Request *req) {
    if (!url || !*url) return kHttpBadUrl;
    const char *hostPart = url;
    if (std::strncmp(url, "http://", 7) == 0) {
        req->target = url;
        hostPart = url + 7;
    } else {
        req->target = std::string("http://") + url;
    }
    if (req->target.size() > kMaxTarget) return kHttpBadUrl;
    if (const char *colon = std::strchr(hostPart, ':')) {
        // An empty host before the ':' is not refused here: the
        // connection to it fails.
        req->host.assign(hostPart, colon);
        const char *portText = colon + 1;
        if (!*portText) return kHttpBadUrl;
        req->port = LeadingDecimal(portText);
        const char *slash = std::strchr(portText, '/');
        req->path = slash ? slash : "/";
        return 0;
    }
    req->port = 80;
    if (const char *slash = std::strchr(hostPart, '/')) {
        req->host.assign(hostPart, slash);
        req->path = slash;
        return 0;
    }
    req->path = "/";
    if (!*hostPart) return kHttpBadUrl;
    req->host = hostPart;
    return 0;
}

// Base64Encode appends the base64 form of |size| bytes at |data| to |*out|.
void Base64Encode(const char *data, std::size_t size, SecretString *out) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < size; i += 3) {
        std::uint32_t n = static_cast<std::uint32_t>(p[i]) << 16;
        if (i + 1 < size) n |= static_cast<std::uint32_t>(p[i + 1]) << 8;
        if (i + 2 < size) n |= p[i + 2];
        out->push_back(kAlphabet[(n >> 18) & 63]);
        out->push_back(kAlphabet[(n >> 12) & 63]);
        out->push_back(i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=');
        out->push_back(i + 2 < size ? kAlphabet[n & 63] : '=');
    }
}

// UseProxy sends the connection to the proxy, when one is given, and
// encodes its credentials, when a user is given.
int UseProxy(const char *proxyHost, std::uint32_t proxyPort, const char *user,
             const char *password, Request *req) {
    if (!proxyHost || !*proxyHost) return 0;
    req->host = proxyHost;
    req->port = static_cast<std::uint16_t>(proxyPort);
    if (!user || !*user) return 0;
    SecretString credentials(user);
    credentials += ':';
    if (password) credentials += password;
    if (credentials.size() > kMaxCredentials) return kHttpCredentials;
    Base64Encode(credentials.data(), credentials.size(), &req->basic);
    return 0;
}

// RequestBytes gives the whole request. It is sent with one send rather
// than piece by piece: the bytes on the wire are the same, and the later
// small pieces are not held back by Nagle's algorithm until the server
// acknowledges the first one.
SecretString PostBytes(const Request &req);

SecretString RequestBytes(const Request &req) {
    if (req.post) return PostBytes(req);
    SecretString r("GET ");
    r.append(req.target.data(), req.target.size());
    r += " HTTP/1.0\r\n";
    r += "Accept: image/gif, image/x-bitmap, image/jpeg, image/pjpeg, "
         "application/vnd.ms-powerpoint, application/vnd.ms-excel, application/msword, "
         "application/x-comet, */*\r\n";
    r += "Accept-Language: en\r\n";
    // Sent also without a proxy, which ignores it.
    r += "Proxy-Connection: Keep-Alive\r\n";
    r += "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows NT; DigExt; DTS Agent;)\r\n";
    if (!req.basic.empty()) {
        r += "Proxy-Authorization: Basic ";
        r += req.basic;
        r += "\r\n";
    }
    r += "\r\n";
    return r;
}

// PostBytes gives a POST request: origin-form path, the host, the content
// type and length, then the content; one send, as for a GET.
SecretString PostBytes(const Request &req) {
    SecretString r("POST ");
    r.append(req.path.data(), req.path.size());
    r += " HTTP/1.0\r\n";
    r += "Host: ";
    r.append(req.host.data(), req.host.size());
    r += ":" + std::to_string(req.port) + "\r\n";
    r += "Content-Type: ";
    r.append(req.contentType.data(), req.contentType.size());
    r += "\r\n";
    r += "Content-Length: " + std::to_string(req.content.size()) + "\r\n";
    r += "\r\n";
    r.append(req.content.data(), req.content.size());
    return r;
}

// ---- where the response goes

class ResponseSink {
 public:
    virtual ~ResponseSink() = default;
    // Room gives where the next bytes go and sets |*room| to how many may
    // go there, at most kReadPiece; 0 when the limit is reached.
    virtual char *Room(std::size_t *room) = 0;
    // Filled records that |n| bytes (n <= room) arrived at Room's place.
    virtual void Filled(std::size_t n) = 0;
};

// FixedSink fills the caller's buffer up to |limit| bytes.
class FixedSink : public ResponseSink {
 public:
    FixedSink(char *buffer, std::size_t limit) : buffer_(buffer), limit_(limit) {}
    char *Room(std::size_t *room) override {
        *room = std::min(kReadPiece, limit_ - used_);
        return buffer_ + used_;
    }
    void Filled(std::size_t n) override { used_ += n; }
    std::size_t used() const { return used_; }

 private:
    char *buffer_;
    std::size_t limit_;
    std::size_t used_ = 0;
};

// GrowingSink fills |*area|, growing it geometrically up to |limit| bytes.
class GrowingSink : public ResponseSink {
 public:
    GrowingSink(std::vector<unsigned char> *area, std::size_t limit) : area_(area), limit_(limit) {}
    char *Room(std::size_t *room) override {
        if (area_->size() - used_ < kReadPiece && area_->size() < limit_)
            area_->resize(std::min(limit_, std::max(kFirstGrowth, area_->size() * 2)));
        *room = std::min(kReadPiece, area_->size() - used_);
        return reinterpret_cast<char *>(area_->data()) + used_;
    }
    void Filled(std::size_t n) override { used_ += n; }
    std::size_t used() const { return used_; }

 private:
    std::vector<unsigned char> *area_;
    std::size_t limit_;
    std::size_t used_ = 0;
};

// ---- the exchange

// SetOptions resets the connection on close (linger on, 0 seconds) and
// bounds each receive and send to |waitSeconds| (one second for a GET).
bool SetOptions(Socket s, int waitSeconds) {
    linger reset{1, 0};
    timeval second{waitSeconds, 0};
    return setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0 &&
           setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second) == 0 &&
           setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second) == 0;
}

// PollOnce asks, without waiting, whether |s| is readable; only a failure
// of the poll matters (nothing readable yet is normal). poll, unlike
// select, takes descriptors above FD_SETSIZE.
bool PollOnce(Socket s) {
    pollfd p{s, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n >= 0;
}

// MoreAfterLimit receives one byte into a scratch byte: whether the server
// had more to send once the sink's limit was reached.
bool MoreAfterLimit(Socket s) {
    char probe;
    ssize_t n;
    do {
        n = recv(s, &probe, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// Receive reads until the server closes, a receive fails or times out, or
// the sink is full. Returns true when the response was larger than the sink.
bool Receive(Socket s, ResponseSink *sink, char *message) {
    for (;;) {
        std::size_t room = 0;
        char *at = sink->Room(&room);
        if (room == 0) return MoreAfterLimit(s);
        int n = SockRecv(s, at, room, message);
        if (n < 0 && errno == EINTR) continue;
        // The end of the data, a reset and the expiry of the receive
        // time-out all end the response; a short one fails the status test.
        if (n <= 0) return false;
        sink->Filled(static_cast<std::size_t>(n));
    }
}

// Exchange connects, sends the request and reads the response into |sink|.
int Exchange(const Request &req, ResponseSink *sink) {
    char message[kSockMessageSize] = "";  // diagnostics, for a debugger only
    if (SockStartup(message) != 1) return kHttpNoConnection;
    Socket s = SockConnect(req.host.c_str(), req.port, message);
    if (s == kInvalidSocket) {
        SockClose(kInvalidSocket);
        return kHttpNoConnection;
    }
    if (!SetOptions(s, req.waitSeconds)) {
        SockClose(s);
        return kHttpSocketOption;
    }
    if (!PollOnce(s)) {
        SockClose(s);
        return kHttpPoll;
    }
    // A failed send is not checked: it shows up as a response that fails
    // the status test.
    SecretString bytes = RequestBytes(req);
    (void)SockSendAll(s, bytes.data(), bytes.size(), message);
    bool tooLarge = Receive(s, sink, message);
    SockClose(s);
    return tooLarge ? kHttpTooLarge : 0;
}

// Fetch is the whole request: URL, proxy, exchange. |post| (may be null)
// makes it a POST with its content type and content.
int Fetch(const char *url, const char *proxyHost, std::uint32_t proxyPort, const char *proxyUser,
          const char *proxyPassword, ResponseSink *sink, const Request *post = nullptr) {
    Request req;
    if (post) req = *post;
    if (int rc = ParseUrl(url, &req)) return rc;
    if (int rc = UseProxy(proxyHost, proxyPort, proxyUser, proxyPassword, &req)) return rc;
    return Exchange(req, sink);
}

// LocateBody checks for "200 OK" at byte 9 of the |total| bytes at
// |data| (HTTP/1.0 and HTTP/1.1 status lines alike) and sets |*start| to
// the first byte after the first CR LF CR LF; without one the body is
// empty.
int LocateBody(const char *data, std::size_t total, std::size_t *start) {
    if (total < 15 || std::memcmp(data + 9, "200 OK", 6) != 0) return kHttpStatusNotOk;
    std::size_t i = 0;
    while (i + 4 < total && std::memcmp(data + i, "\r\n\r\n", 4) != 0) ++i;
    *start = i + 4;
    return 0;
}

}  // namespace

int HttpGet(const char *url, const char *proxyHost, std::uint32_t proxyPort, const char *proxyUser,
            const char *proxyPassword, char *response, std::size_t responseSize,
            std::uint32_t *bodyLength) {
    if (!response || responseSize == 0) return kHttpTooLarge;
    // The body length is 32 bits; one byte stays for the terminating zero.
    FixedSink sink(response, std::min<std::size_t>(responseSize - 1, UINT32_MAX));
    int rc = Fetch(url, proxyHost, proxyPort, proxyUser, proxyPassword, &sink);
    if (rc != 0 && rc != kHttpTooLarge) return rc;
    response[sink.used()] = '\0';
    if (rc != 0) return rc;
    std::size_t start = 0;
    if (int status = LocateBody(response, sink.used(), &start)) return status;
    std::memmove(response, response + start, sink.used() - start);
    if (bodyLength) *bodyLength = static_cast<std::uint32_t>(sink.used() - start);
    return 0;
}

namespace {

// ReadBody is HttpGetBody's reading: |req| (null for a GET) through a
// growing area of at most |maxResponse| bytes, the body alone left in
// |*body|.
int ReadBody(const char *url, const char *proxyHost, std::uint32_t proxyPort,
             const char *proxyUser, const char *proxyPassword, std::size_t maxResponse,
             std::vector<unsigned char> *body, const Request *req) {
    if (!body) return kHttpTooLarge;
    body->clear();
    GrowingSink sink(body, maxResponse);
    int rc = Fetch(url, proxyHost, proxyPort, proxyUser, proxyPassword, &sink, req);
    std::size_t start = 0;
    if (rc == 0) rc = LocateBody(reinterpret_cast<const char *>(body->data()), sink.used(), &start);
    if (rc != 0) {
        std::vector<unsigned char>().swap(*body);
        return rc;
    }
    body->resize(sink.used());
    body->erase(body->begin(), body->begin() + static_cast<std::ptrdiff_t>(start));
    return 0;
}

}  // namespace

int HttpGetBody(const char *url, const char *proxyHost, std::uint32_t proxyPort,
                const char *proxyUser, const char *proxyPassword, std::size_t maxResponse,
                std::vector<unsigned char> *body) {
    return ReadBody(url, proxyHost, proxyPort, proxyUser, proxyPassword, maxResponse, body,
                    nullptr);
}

int HttpPost(const char *url, const char *contentType, const unsigned char *content,
             std::size_t contentLength, std::size_t maxResponse, int waitSeconds,
             std::vector<unsigned char> *body) {
    if (!contentType || (!content && contentLength != 0)) return kHttpBadUrl;
    Request req;
    req.post = true;
    req.waitSeconds = waitSeconds > 0 ? waitSeconds : 1;
    req.contentType = contentType;
    req.content.assign(reinterpret_cast<const char *>(content), contentLength);
    return ReadBody(url, nullptr, 0, nullptr, nullptr, maxResponse, body, &req);
}

}  // namespace qnt
