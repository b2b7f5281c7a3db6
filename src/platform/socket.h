// socket.h - a small blocking IPv4 TCP client.
//
// The HTTP client (platform/http.h) and the OCSP exchange use these five
// operations, in this order: SockStartup, SockConnect, SockSendAll,
// SockRecv, SockClose. Nothing is kept between exchanges: each one starts
// the socket layer, opens one connection, closes it and releases the layer.
// On Linux the socket layer needs no start or release; the pair is kept so
// that every caller follows the same protocol (start, ..., SockClose).
//
// Every operation that can fail formats a one-line diagnostic into a
// caller's message area of kSockMessageSize bytes; the callers keep it on
// their stack for debugging and never pass it on. A null area is allowed
// everywhere and then nothing is formatted. The texts are fixed:
//
//   SockStartup   "WSAStartup failed: WSA ERROR:%d\r\n"  (never on Linux)
//   SockConnect   "Error:gethostbyname failed: %s."      (the host)
//                 "socket failed to create stream socket."
//                 "socket failed to connect to request address."
//   SockSendAll   "error sending to server. WSA ERROR: %d\r\n"  (errno)
//   SockRecv      "recv failed."
//
// Thread safety: no shared state; each call owns its socket.
#ifndef QNT_PLATFORM_SOCKET_H
#define QNT_PLATFORM_SOCKET_H

#include <cstddef>
#include <cstdint>

namespace qnt {

// A socket is a file descriptor; kInvalidSocket (-1) is "none".
using Socket = int;
inline constexpr Socket kInvalidSocket = -1;

// The size of the message area every operation may format into.
inline constexpr std::size_t kSockMessageSize = 128;

// SockStartup starts the socket layer for one exchange. Returns 1 when it
// is started (always, on Linux), 0 when not. |message| may be null.
int SockStartup(char *message);

// SockConnect connects to |host| at |port| (host byte order). A host whose
// first character is a decimal digit is a dotted IPv4 address and goes
// through inet_addr whatever follows (a text inet_addr rejects becomes
// 255.255.255.255, which does not connect); any other host is a name,
// resolved to its first IPv4 address. Returns the connected socket, or
// kInvalidSocket for a null or empty host (no message), an unresolved
// name, a socket that cannot be made or a refused connection.
Socket SockConnect(const char *host, std::uint16_t port, char *message);

// SockSendAll sends |length| bytes at |data|, repeating the send for the
// rest after a partial one. Returns 1 when everything was handed to the
// socket (or a send took nothing), 0 on a send error. Never raises
// SIGPIPE: a peer that has gone away is a send error.
int SockSendAll(Socket s, const void *data, std::size_t length, char *message);

// SockRecv receives once, at most |capacity| bytes, into |buffer|.
// Returns the byte count (greater than 0), or what the receive returned
// on failure: 0 when the peer has closed, -1 on an error (errno tells,
// EAGAIN/EWOULDBLOCK after a receive time-out).
int SockRecv(Socket s, void *buffer, std::size_t capacity, char *message);

// SockClose closes |s| unless it is kInvalidSocket, then releases the
// socket layer (which SockStartup started) in every case.
void SockClose(Socket s);

}  // namespace qnt

#endif  // QNT_PLATFORM_SOCKET_H
