// http_client_test.cpp - the TCP and HTTP client against real loopback
// servers: the test server of tests/support and a real tinyproxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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

}  // namespace

namespace {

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

}  // namespace
