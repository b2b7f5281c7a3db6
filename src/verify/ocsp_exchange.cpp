// ocsp_exchange.cpp - one OCSP request and its answer, over raw TCP or
// HTTP.
//
// Over raw TCP there is no framing besides the DER itself: the answer is
// read piece by piece until the outer element's length says it is
// complete, because TCP may deliver it in several pieces. A peer that
// closes before that, a read that waits longer than kOcspReadSeconds, and
// an answer longer than kOcspResponseMax all end the exchange.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "platform/http.h"
#include "platform/socket.h"
#include "verify/ocsp.h"

namespace qnt {
namespace {

constexpr char kOcspRequestType[] = "application/ocsp-request";
// Room for the status line and headers of an HTTP answer beside its body.
constexpr std::size_t kHttpHeaderRoom = 16 * 1024;

// The time-out of each receive.
bool SetReadTimeout(Socket s) {
    timeval wait{kOcspReadSeconds, 0};
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
           setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) == 0;
}

// ReadDer reads one DER element from |s| into |*response|. 0, or the
// exchange's failure results.
int ReadDer(Socket s, std::vector<unsigned char> *response, char *message) {
    response->assign(kOcspResponseMax, 0);
    std::size_t have = 0;
    std::size_t total = 0;
    for (;;) {
        int n = SockRecv(s, response->data() + have, response->size() - have, message);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return kOcspNoExchange;
        have += static_cast<std::size_t>(n);
        int size = OcspDerSize(response->data(), have, kOcspResponseMax, &total);
        if (size < 0) return kOcspNotGood;
        if (size == 1 && have >= total) break;
        if (have == response->size()) return kOcspNotGood;
    }
    response->resize(total);
    return 0;
}

int ExchangeRaw(const OcspResponder &responder, const unsigned char *request, std::size_t length,
                std::vector<unsigned char> *response) {
    char message[kSockMessageSize] = "";  // diagnostics, for a debugger only
    if (SockStartup(message) != 1) return kOcspNoExchange;
    Socket s = SockConnect(responder.host.c_str(), responder.port, message);
    int rc = kOcspNoExchange;
    if (s != kInvalidSocket && SetReadTimeout(s) && SockSendAll(s, request, length, message) == 1)
        rc = ReadDer(s, response, message);
    SockClose(s);
    return rc;
}

int ExchangeHttp(const OcspResponder &responder, const unsigned char *request, std::size_t length,
                 std::vector<unsigned char> *response) {
    int rc = HttpPost(responder.url.c_str(), kOcspRequestType, request, length,
                      kOcspResponseMax + kHttpHeaderRoom, kOcspReadSeconds, response);
    if (rc == kHttpTooLarge || (rc == 0 && response->size() > kOcspResponseMax))
        return kOcspNotGood;
    return rc == 0 ? 0 : kOcspNoExchange;
}

}  // namespace

int OcspDerSize(const unsigned char *data, std::size_t have, std::size_t limit,
                std::size_t *total) {
    if (have == 0) return 0;
    if (data[0] != 0x30) return -1;
    if (have < 2) return 0;
    std::size_t header = 2;
    std::size_t content = data[1];
    if (data[1] & 0x80) {
        std::size_t lengthBytes = data[1] & 0x7F;
        // 0x80 is the indefinite length, which DER never uses.
        if (lengthBytes == 0 || lengthBytes > 4) return -1;
        header += lengthBytes;
        if (have < header) return 0;
        content = 0;
        for (std::size_t i = 0; i < lengthBytes; ++i) content = (content << 8) | data[2 + i];
    }
    if (content > limit || header + content > limit) return -1;
    *total = header + content;
    return 1;
}

int OcspExchange(const OcspResponder &responder, const unsigned char *request, std::size_t length,
                 std::vector<unsigned char> *response) {
    response->clear();
    if (responder.kind == OcspResponder::Kind::kHttp)
        return ExchangeHttp(responder, request, length, response);
    return ExchangeRaw(responder, request, length, response);
}

}  // namespace qnt
