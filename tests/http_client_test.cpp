// http_client_test.cpp - the TCP and HTTP client against real loopback
// servers: the test server of tests/support and a real tinyproxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/socket.h"
#include "support/http_server.h"

namespace {

using qnt::test::LoopbackHttpServer;

// RawExchange sends |request| to 127.0.0.1:|port| over a plain socket and
// reads until the server closes.
std::string RawExchange(std::uint16_t port, const std::string &request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string response;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, n);
    }
    close(fd);
    return response;
}

// A loopback port nothing listens on: a server's port after it stopped.
std::uint16_t ClosedPort() {
    LoopbackHttpServer server;
    return server.port();
}

std::string RandomBytes(size_t n) {
    std::mt19937 gen(12345);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen());
    return s;
}

// Get runs HttpGet without a proxy into a buffer of |size| bytes and
// returns the result; |*body| gets the body on success.
int Get(const std::string &url, std::string *body, size_t size = 65536) {
    std::vector<char> buf(size);
    std::uint32_t len = 0;
    int rc = qnt::HttpGet(url.c_str(), "", 0, "", "", buf.data(), buf.size(), &len);
    if (rc == 0) body->assign(buf.data(), len);
    return rc;
}

// GetBody runs HttpGetBody the same way.
int GetBody(const std::string &url, std::string *body, size_t max = 65536) {
    std::vector<unsigned char> out;
    int rc = qnt::HttpGetBody(url.c_str(), "", 0, "", "", max, &out);
    if (rc == 0) body->assign(out.begin(), out.end());
    return rc;
}

// ---- the test server itself

// The test server answers a route by path, whether the target is absolute
// or not, answers 404 for other paths and records every request.
TEST(LoopbackHttpServer, RoutesByPathAndRecordsRequests) {
    LoopbackHttpServer server;
    server.Route("/a.crl", LoopbackHttpServer::OkResponse("body-a"));
    const struct {
        std::string request;
        std::string response;
    } kCases[] = {
        {"GET /a.crl HTTP/1.0\r\n\r\n", LoopbackHttpServer::OkResponse("body-a")},
        {"GET " + server.Url("/a.crl") + " HTTP/1.0\r\nX: y\r\n\r\n",
         LoopbackHttpServer::OkResponse("body-a")},
        {"GET /other HTTP/1.0\r\n\r\n",
         LoopbackHttpServer::StatusResponse(404, "Not Found", "no such path\n")},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(RawExchange(server.port(), c.request), c.response);
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i], kCases[i].request);
    EXPECT_EQ(server.connections(), 3);
}

// A closing route ends the connection without an answer; a hanging route
// keeps it open until the server is destroyed, which must not wait for the
// client.
TEST(LoopbackHttpServer, CloseAndHangModes) {
    auto server = std::make_unique<LoopbackHttpServer>();
    server->RouteMode("/close", LoopbackHttpServer::Mode::kCloseAtOnce);
    server->RouteMode("/hang", LoopbackHttpServer::Mode::kHang);
    EXPECT_EQ(RawExchange(server->port(), "GET /close HTTP/1.0\r\n\r\n"), "");

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server->port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    std::string req = "GET /hang HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    while (server->requests().size() < 2) usleep(1000);
    server.reset();  // returns although the client still holds the connection
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // the stop closed the connection
    close(fd);
}

// The proxy launcher starts a real tinyproxy that forwards to the test
// server only with the right credentials.
TEST(Tinyproxy, ForwardsWithCredentialsOnly) {
    if (qnt::test::Tinyproxy::Binary().empty()) GTEST_SKIP() << "tinyproxy is not installed";
    LoopbackHttpServer server;
    server.Route("/p", LoopbackHttpServer::OkResponse("through"));
    qnt::test::Tinyproxy proxy;
    ASSERT_EQ(proxy.Start("user", "pass"), "");
    std::string target = "GET " + server.Url("/p") + " HTTP/1.0\r\n";
    // "user:pass" and "user:bad" in base64.
    std::string good = RawExchange(
        proxy.port(), target + "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    std::string bad = RawExchange(
        proxy.port(), target + "Proxy-Authorization: Basic dXNlcjpiYWQ=\r\n\r\n");
    EXPECT_EQ(good.compare(0, 15, "HTTP/1.0 200 OK"), 0) << good;
    EXPECT_NE(good.find("\r\n\r\nthrough"), std::string::npos) << good;
    // tinyproxy refuses with a 4xx status (401 in its current versions).
    EXPECT_EQ(bad.compare(9, 1, "4"), 0) << bad;
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---- socket operations

TEST(Socket, StartupAlwaysSucceedsAndFormatsNothing) {
    char message[qnt::kSockMessageSize] = "untouched";
    EXPECT_EQ(qnt::SockStartup(nullptr), 1);
    EXPECT_EQ(qnt::SockStartup(message), 1);
    EXPECT_STREQ(message, "untouched");
    qnt::SockClose(qnt::kInvalidSocket);  // releases only
}

// Each way a connection fails leaves its own text in the message area; a
// missing host leaves none. A host starting with a digit never reaches the
// resolver: "1nvalid.invalid" fails to connect (inet_addr gives
// 255.255.255.255) instead of failing to resolve.
TEST(Socket, ConnectFailuresAndTheirDiagnostics) {
    const std::uint16_t closed = ClosedPort();
    const struct {
        const char *host;
        std::uint16_t port;
        const char *text;
    } kCases[] = {
        {nullptr, 80, "untouched"},
        {"", 80, "untouched"},
        {"no-such-host.invalid", 80, "Error:gethostbyname failed: no-such-host.invalid."},
        {"127.0.0.1", closed, "socket failed to connect to request address."},
        {"1nvalid.invalid", closed, "socket failed to connect to request address."},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.host ? c.host : "(null)");
        char message[qnt::kSockMessageSize] = "untouched";
        EXPECT_EQ(qnt::SockConnect(c.host, c.port, message), qnt::kInvalidSocket);
        EXPECT_STREQ(message, c.text);
    }
}

// inet_addr's forms are accepted as they are: "127.1" is 127.0.0.1.
TEST(Socket, DottedAddressesFollowInetAddr) {
    LoopbackHttpServer server;
    for (const char *host : {"127.0.0.1", "127.1", "2130706433"}) {
        SCOPED_TRACE(host);
        char message[qnt::kSockMessageSize] = "";
        qnt::Socket s = qnt::SockConnect(host, server.port(), message);
        EXPECT_NE(s, qnt::kInvalidSocket) << message;
        qnt::SockClose(s);
    }
}

// With no descriptor left, the socket cannot be made (run in a child, whose
// descriptor limit is then lowered to nothing).
TEST(Socket, NoSocketDiagnostic) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        char message[qnt::kSockMessageSize] = "";
        int s = qnt::SockConnect("127.0.0.1", 80, message);
        _exit(s == qnt::kInvalidSocket &&
                      std::strcmp(message, "socket failed to create stream socket.") == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// SockSendAll goes on after partial sends until everything is out, and
// SockRecv gives one receive's count, then 0 with "recv failed." once the
// peer has closed.
TEST(Socket, SendAllAndRecvOverASocketPair) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const std::string data = RandomBytes(4 << 20);  // far more than the socket buffer
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        char message[qnt::kSockMessageSize] = "";
        int n;
        while ((n = qnt::SockRecv(sv[1], buf, sizeof buf, message)) > 0) got.append(buf, n);
        EXPECT_EQ(n, 0);
        EXPECT_STREQ(message, "recv failed.");
    });
    char message[qnt::kSockMessageSize] = "untouched";
    EXPECT_EQ(qnt::SockSendAll(sv[0], data.data(), data.size(), message), 1);
    EXPECT_STREQ(message, "untouched");
    qnt::SockClose(sv[0]);
    reader.join();
    EXPECT_TRUE(got == data);
    qnt::SockClose(sv[1]);
}

// Sending to a peer that has gone gives the send error with errno, and
// does not raise SIGPIPE.
TEST(Socket, SendToClosedPeerDiagnostic) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    char message[qnt::kSockMessageSize] = "";
    EXPECT_EQ(qnt::SockSendAll(sv[0], "x", 1, message), 0);
    EXPECT_STREQ(message, "error sending to server. WSA ERROR: 32\r\n");  // EPIPE
    qnt::SockClose(sv[0]);
}

// ---- HttpGet: URL, request bytes, proxy

const char kRequestHeaders[] =
    " HTTP/1.0\r\n"
    "Accept: image/gif, image/x-bitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
    "application/vnd.ms-excel, application/msword, application/x-comet, */*\r\n"
    "Accept-Language: en\r\n"
    "Proxy-Connection: Keep-Alive\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows NT; DigExt; DTS Agent;)\r\n";

// The request line always carries the absolute URL ("http://" put in
// front when it is missing), the headers come in a fixed order, and proxy
// credentials come last as a Basic header before the empty line.
TEST(HttpGet, ExactRequestBytes) {
    LoopbackHttpServer server;
    server.Route("/r", LoopbackHttpServer::OkResponse("ok"));
    const std::string port = std::to_string(server.port());
    const std::string direct = server.Url("/r");
    const struct {
        std::string url;
        const char *proxyHost;
        const char *user;
        const char *password;
        std::string target;
        std::string auth;  // the Proxy-Authorization line, or ""
    } kCases[] = {
        {direct, "", "", "", direct, ""},
        {direct, nullptr, nullptr, nullptr, direct, ""},
        {"127.0.0.1:" + port + "/r", "", "", "", direct, ""},
        // Through a "proxy" (the test server): the URL's host is never
        // contacted.
        {"http://crl.example.invalid/r", "127.0.0.1", "", "", "http://crl.example.invalid/r", ""},
        {"crl.example.invalid/r", "127.0.0.1", nullptr, "pw", "http://crl.example.invalid/r", ""},
        {"http://crl.example.invalid/r", "127.0.0.1", "Aladdin", "open sesame",
         "http://crl.example.invalid/r", "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
        {"http://h/r", "127.0.0.1", "a", "", "http://h/r", "Proxy-Authorization: Basic YTo=\r\n"},
        {"http://h/r", "127.0.0.1", "ab", nullptr, "http://h/r", "Proxy-Authorization: Basic YWI6\r\n"},
        {"http://h/r", "127.0.0.1", "abc", "d", "http://h/r", "Proxy-Authorization: Basic YWJjOmQ=\r\n"},
    };
    size_t seen = 0;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.url + " via " + (c.proxyHost ? c.proxyHost : "(null)"));
        char buf[1024];
        std::uint32_t len = 0;
        ASSERT_EQ(qnt::HttpGet(c.url.c_str(), c.proxyHost, server.port(), c.user, c.password, buf,
                               sizeof buf, &len),
                  0);
        EXPECT_EQ(std::string(buf, len), "ok");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), ++seen);
        EXPECT_EQ(requests.back(), "GET " + c.target + kRequestHeaders + c.auth + "\r\n");
    }
}

// A URL without a host or a port is refused before any connection; a ':'
// directly followed by '/' gives port 0, which does not connect; the
// request target may be 1023 characters long, not more.
TEST(HttpGet, UrlRules) {
    LoopbackHttpServer server;
    const std::string prefix = server.Url("/");
    const std::string fill1023(1023 - prefix.size(), 'a');
    server.Route("/" + fill1023, LoopbackHttpServer::OkResponse("long"));
    const struct {
        const char *name;
        std::string url;
        bool null;
        int result;
    } kCases[] = {
        {"null", "", true, qnt::kHttpBadUrl},
        {"empty", "", false, qnt::kHttpBadUrl},
        {"scheme only", "http://", false, qnt::kHttpBadUrl},
        {"colon and nothing", "http://127.0.0.1:", false, qnt::kHttpBadUrl},
        {"colon and nothing, no scheme", "127.0.0.1:", false, qnt::kHttpBadUrl},
        {"colon then slash", "http://127.0.0.1:/x", false, qnt::kHttpNoConnection},
        {"empty host before slash", "http:///x", false, qnt::kHttpNoConnection},
        // The ':' in the path makes "127.0.0.1/p" the host, which is no address.
        {"colon only in the path", "http://127.0.0.1/p:" + std::to_string(server.port()), false,
         qnt::kHttpNoConnection},
        {"empty host with port", "http://:" + std::to_string(server.port()) + "/x", false,
         qnt::kHttpNoConnection},
        {"target of 1023", prefix + fill1023, false, 0},
        {"target of 1024", prefix + fill1023 + "a", false, qnt::kHttpBadUrl},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        char buf[256];
        std::uint32_t len = 0;
        EXPECT_EQ(qnt::HttpGet(c.null ? nullptr : c.url.c_str(), "", 0, "", "", buf, sizeof buf, &len),
                  c.result);
    }
    EXPECT_EQ(server.connections(), 1);  // only the 1023-character request
}

// Without a port the connection goes to port 80 of the host. Binding
// 127.0.0.1:80 needs the privilege or a free port 80; otherwise skipped.
TEST(HttpGet, DefaultPortIs80) {
    std::unique_ptr<LoopbackHttpServer> server;
    try {
        server = std::make_unique<LoopbackHttpServer>(80);
    } catch (const std::exception &) {
        GTEST_SKIP() << "cannot listen on 127.0.0.1:80";
    }
    server->Route("/d", LoopbackHttpServer::OkResponse("port 80"));
    for (const char *url : {"http://127.0.0.1/d", "127.0.0.1/d"}) {
        SCOPED_TRACE(url);
        std::string body;
        EXPECT_EQ(Get(url, &body), 0);
        EXPECT_EQ(body, "port 80");
        EXPECT_EQ(server->requests().back(), std::string("GET http://127.0.0.1/d") + kRequestHeaders + "\r\n");
    }
}

// Credentials longer than the credential area are refused without a
// connection.
TEST(HttpGet, OverlongCredentials) {
    LoopbackHttpServer server;
    const std::string user(200, 'u'), password(55, 'p');  // 256 with the ':'
    char buf[64];
    std::uint32_t len = 0;
    EXPECT_EQ(qnt::HttpGet("http://h/x", "127.0.0.1", server.port(), user.c_str(), password.c_str(),
                           buf, sizeof buf, &len),
              qnt::kHttpCredentials);
    EXPECT_EQ(server.connections(), 0);
}

// ---- responses

// Both variants read the same responses the same way: "200 OK" must stand
// at byte 9, the body starts after the first empty line, and a response
// without one has an empty body.
TEST(HttpGet, ResponseTable) {
    LoopbackHttpServer server;
    const std::string binary("\0\1\2\r\n\r\n\xff", 8);
    const struct {
        const char *name;
        std::string response;
        int result;
        std::string body;
    } kCases[] = {
        {"1.1 status line and empty line", "HTTP/1.1 200 OK\r\n\r\n", 0, ""},
        {"1.0 with headers and body", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, "hello"},
        {"no empty line", "HTTP/1.0 200 OK\r\nServer: x\r\n", 0, ""},
        {"exactly 15 bytes", "HTTP/1.0 200 OK", 0, ""},
        {"14 bytes", "HTTP/1.0 200 O", qnt::kHttpStatusNotOk, ""},
        {"reason checked over 2 letters", "HTTP/1.1 200 OKAY\r\n\r\nx", 0, "x"},
        {"404", "HTTP/1.1 404 Not Found\r\n\r\nmissing", qnt::kHttpStatusNotOk, ""},
        {"201", "HTTP/1.0 201 Created\r\n\r\n", qnt::kHttpStatusNotOk, ""},
        {"lower-case ok", "HTTP/1.0 200 ok\r\n\r\n", qnt::kHttpStatusNotOk, ""},
        {"body after the first empty line", "HTTP/1.0 200 OK\r\n\r\n" + binary, 0, binary},
        {"empty response", "", qnt::kHttpStatusNotOk, ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        server.Route("/t", c.response);
        std::string body1, body2;
        EXPECT_EQ(Get(server.Url("/t"), &body1), c.result);
        EXPECT_EQ(GetBody(server.Url("/t"), &body2), c.result);
        EXPECT_TRUE(body1 == c.body) << body1;
        EXPECT_TRUE(body2 == c.body) << body2;
    }
}

// A server that never answers ends the reading at the one-second receive
// time-out; the empty response fails the status test. A server that
// closes at once gives the same. An unknown path gets the test server's 404.
TEST(HttpGet, SilentOrClosingServerFailsTheStatus) {
    LoopbackHttpServer server;
    server.RouteMode("/hang", LoopbackHttpServer::Mode::kHang);
    server.RouteMode("/close", LoopbackHttpServer::Mode::kCloseAtOnce);
    for (const char *path : {"/hang", "/close", "/missing"}) {
        SCOPED_TRACE(path);
        std::string body;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Get(server.Url(path), &body), qnt::kHttpStatusNotOk);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST(HttpGet, ConnectionFailures) {
    const struct {
        std::string url;
    } kCases[] = {
        {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x"},
        {"http://no-such-host.invalid/x"},
        {"http://1nvalid.invalid/x"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.url);
        std::string body;
        EXPECT_EQ(Get(c.url, &body), qnt::kHttpNoConnection);
        EXPECT_EQ(GetBody(c.url, &body), qnt::kHttpNoConnection);
    }
    // A proxy that does not answer is no connection either.
    char buf[64];
    std::uint32_t len = 0;
    EXPECT_EQ(qnt::HttpGet("http://h/x", "127.0.0.1", ClosedPort(), "", "", buf, sizeof buf, &len),
              qnt::kHttpNoConnection);
}

// GuardedBuffer puts |size| bytes right before an inaccessible page, so a
// write past the end faults at once.
class GuardedBuffer {
 public:
    explicit GuardedBuffer(size_t size) : size_(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        dataPages_ = (size + page - 1) / page * page;
        mapped_ = dataPages_ + page;
        base_ = static_cast<char *>(
            mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + dataPages_, page, PROT_NONE);
    }
    ~GuardedBuffer() { munmap(base_, mapped_); }
    char *data() { return base_ + dataPages_ - size_; }
    size_t size() const { return size_; }

 private:
    size_t size_, dataPages_ = 0, mapped_ = 0;
    char *base_ = nullptr;
};

// A response must fit the buffer with its terminating zero: one byte less
// than the buffer fits, the buffer's size does not, and nothing is ever
// written past the buffer.
TEST(HttpGet, ResponseLargerThanTheBuffer) {
    LoopbackHttpServer server;
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    const size_t kSize = 5000;
    const struct {
        size_t responseBytes;
        int result;
    } kCases[] = {
        {kSize - 1, 0},
        {kSize, qnt::kHttpTooLarge},
        {kSize + 1, qnt::kHttpTooLarge},
        {300000, qnt::kHttpTooLarge},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.responseBytes);
        const std::string body = RandomBytes(c.responseBytes - head.size());
        server.Route("/big", head + body);
        GuardedBuffer buf(kSize);
        std::uint32_t len = 0;
        ASSERT_EQ(qnt::HttpGet(server.Url("/big").c_str(), "", 0, "", "", buf.data(), buf.size(), &len),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(len, body.size());
            EXPECT_EQ(std::memcmp(buf.data(), body.data(), len), 0);
        } else {
            EXPECT_EQ(buf.data()[kSize - 1], '\0');  // the terminator on the last byte
        }
    }
    std::uint32_t len = 0;
    EXPECT_EQ(qnt::HttpGet(server.Url("/big").c_str(), "", 0, "", "", nullptr, 10, &len),
              qnt::kHttpTooLarge);
    char one[1];
    EXPECT_EQ(qnt::HttpGet(server.Url("/big").c_str(), "", 0, "", "", one, 0, &len), qnt::kHttpTooLarge);
}

// The growing variant takes a 5 MiB body whole, and refuses a response
// over its limit (the limit counts status line and headers too).
TEST(HttpGetBody, LargeBodiesAndTheLimit) {
    LoopbackHttpServer server;
    const std::string body = RandomBytes(5 << 20);
    const std::string response = LoopbackHttpServer::OkResponse(body);
    server.Route("/5m", response);
    const struct {
        size_t limit;
        int result;
    } kCases[] = {
        {64 << 20, 0},
        {response.size(), 0},
        {response.size() - 1, qnt::kHttpTooLarge},
        {0, qnt::kHttpTooLarge},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.limit);
        std::vector<unsigned char> out = {1, 2, 3};
        ASSERT_EQ(qnt::HttpGetBody(server.Url("/5m").c_str(), "", 0, "", "", c.limit, &out), c.result);
        if (c.result == 0) {
            EXPECT_TRUE(std::string(out.begin(), out.end()) == body);
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
    EXPECT_EQ(qnt::HttpGetBody(server.Url("/5m").c_str(), "", 0, "", "", 100, nullptr),
              qnt::kHttpTooLarge);
}

// Through a real proxy that checks Basic credentials: the right password
// gets the body, a wrong one gets the proxy's refusal.
TEST(HttpGet, ThroughTinyproxyWithCredentials) {
    if (qnt::test::Tinyproxy::Binary().empty()) GTEST_SKIP() << "tinyproxy is not installed";
    LoopbackHttpServer server;
    server.Route("/list.crl", LoopbackHttpServer::OkResponse("crl bytes"));
    qnt::test::Tinyproxy proxy;
    ASSERT_EQ(proxy.Start("crluser", "s3cret-pw"), "");
    const struct {
        const char *password;
        int result;
    } kCases[] = {
        {"s3cret-pw", 0},
        {"wrong", qnt::kHttpStatusNotOk},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.password);
        char buf[4096];
        std::uint32_t len = 0;
        ASSERT_EQ(qnt::HttpGet(server.Url("/list.crl").c_str(), "127.0.0.1", proxy.port(), "crluser",
                               c.password, buf, sizeof buf, &len),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(buf, len), "crl bytes");
        }
        std::vector<unsigned char> out;
        EXPECT_EQ(qnt::HttpGetBody(server.Url("/list.crl").c_str(), "127.0.0.1", proxy.port(),
                                   "crluser", c.password, 4096, &out),
                  c.result);
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
