// socket.cpp - the blocking IPv4 TCP client of socket.h over POSIX sockets.
//
// Name resolution asks getaddrinfo for IPv4 addresses only, since the
// address every caller connects to is an IPv4 socket address. Sends use
// MSG_NOSIGNAL, so a peer that resets the connection gives a send error
// instead of killing the process with SIGPIPE.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace qnt {

namespace {

// Note formats a diagnostic into |message| when the caller gave an area.
template <typename... Args>
void Note(char *message, const char *format, Args... args) {
    if (message) std::snprintf(message, kSockMessageSize, format, args...);
}

void Note(char *message, const char *text) {
    if (message) std::snprintf(message, kSockMessageSize, "%s", text);
}

// ResolveName puts the first IPv4 address of host name |host| into
// |*addr|. False when the name does not resolve.
bool ResolveName(const char *host, in_addr *addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *answer = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &answer) != 0 || !answer) return false;
    *addr = reinterpret_cast<const sockaddr_in *>(answer->ai_addr)->sin_addr;
    freeaddrinfo(answer);
    return true;
}

}  // namespace

int SockStartup(char *message) {
    // Linux sockets need no start-up; the start always succeeds, so the
    // diagnostic "WSAStartup failed: WSA ERROR:%d\r\n" is never formatted.
    (void)message;
    return 1;
}

Socket SockConnect(const char *host, std::uint16_t port, char *message) {
    if (!host || !*host) return kInvalidSocket;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (std::isdigit(static_cast<unsigned char>(host[0]))) {
        addr.sin_addr.s_addr = inet_addr(host);
    } else if (!ResolveName(host, &addr.sin_addr)) {
        Note(message, "Error:gethostbyname failed: %s.", host);
        return kInvalidSocket;
    }
    addr.sin_port = htons(port);
    Socket s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        Note(message, "socket failed to create stream socket.");
        return kInvalidSocket;
    }
    if (connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0) {
        Note(message, "socket failed to connect to request address.");
        close(s);
        return kInvalidSocket;
    }
    return s;
}

int SockSendAll(Socket s, const void *data, std::size_t length, char *message) {
    const char *p = static_cast<const char *>(data);
    for (;;) {
        ssize_t n = send(s, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;  // a signal, not a send error
        if (n < 0) {
            Note(message, "error sending to server. WSA ERROR: %d\r\n", errno);
            return 0;
        }
        if (n == 0 || static_cast<std::size_t>(n) == length) return 1;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
}

int SockRecv(Socket s, void *buffer, std::size_t capacity, char *message) {
    if (capacity > INT_MAX) capacity = INT_MAX;  // the count must fit the result
    ssize_t n = recv(s, buffer, capacity, 0);
    if (n <= 0) Note(message, "recv failed.");
    return static_cast<int>(n);
}

void SockClose(Socket s) {
    if (s != kInvalidSocket) close(s);
    // Releasing the socket layer is a no-op on Linux.
}

}  // namespace qnt
