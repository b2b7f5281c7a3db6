// http_server.h - a loopback HTTP server and a tinyproxy launcher, for the
// tests and benchmarks of everything that downloads over HTTP.
//
// LoopbackHttpServer listens on 127.0.0.1 at a port the system picks and
// answers each connection on a thread of its own: it reads the request up
// to its empty line, records the raw bytes, and then sends the canned
// response routed to the request's path (a 404 for an unknown path), or
// behaves as the route's mode says. It is not a general HTTP server: one
// request per connection, no request bodies, and the connection is closed
// once the response has been sent, as an HTTP/1.0 server does.
//
// Tinyproxy runs the real tinyproxy program as a forward proxy on a free
// loopback port with Basic credentials, so requests can go through a proxy
// that checks them. Tests skip themselves when the program is missing
// (Tinyproxy::Binary() is empty).
#ifndef QNT_TESTS_SUPPORT_HTTP_SERVER_H
#define QNT_TESTS_SUPPORT_HTTP_SERVER_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qnt::test {

class LoopbackHttpServer {
 public:
    enum class Mode {
        kRespond,      // send the route's canned response, then close
        kHang,         // read the request, never answer; close when the server stops
        kCloseAtOnce,  // close as soon as the request is read, without an answer
    };

    // The constructor binds 127.0.0.1 at |port| (0: a port the system
    // picks) and starts accepting; a failure to bind or listen throws
    // std::runtime_error.
    explicit LoopbackHttpServer(std::uint16_t port = 0);
    // The destructor stops accepting, ends every open connection (also the
    // hanging ones) and joins all threads.
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    std::uint16_t port() const { return port_; }
    // Url gives "http://127.0.0.1:<port>" followed by |path|.
    std::string Url(const std::string &path) const;
    // HostPort gives "127.0.0.1:<port>".
    std::string HostPort() const;

    // Route answers requests for |path| (the path part of the request
    // target, with or without "http://host:port" before it) with the
    // complete |response| bytes: status line, headers and body.
    void Route(const std::string &path, std::string response);
    // RouteMode makes requests for |path| behave as |mode|.
    void RouteMode(const std::string &path, Mode mode);

    // requests gives the raw bytes of each request read so far, in the
    // order they were completed.
    std::vector<std::string> requests() const;
    // connections counts the accepted connections.
    int connections() const { return connections_.load(); }

    // OkResponse makes "HTTP/1.0 200 OK" with Content-Type and
    // Content-Length headers and |body|.
    static std::string OkResponse(const std::string &body,
                                  const std::string &contentType = "application/octet-stream");
    // StatusResponse makes a response with status |code| and |reason|,
    // a Content-Length header and |body|.
    static std::string StatusResponse(int code, const std::string &reason,
                                      const std::string &body = std::string());

 private:
    struct RouteEntry {
        Mode mode = Mode::kRespond;
        std::shared_ptr<const std::string> response;
    };
    struct Connection {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop();
    void Serve(int fd);
    bool ReadRequest(int fd, std::string *request);
    RouteEntry Lookup(const std::string &request) const;
    void WaitForStop(int fd);
    void ReapFinished();

    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptThread_;
    std::list<std::unique_ptr<Connection>> conns_;  // accept thread only
    mutable std::mutex mu_;
    std::map<std::string, RouteEntry> routes_;
    std::vector<std::string> requests_;
    std::atomic<int> connections_{0};
};

// Tinyproxy is one tinyproxy process, listening on 127.0.0.1 and requiring
// Basic credentials |user| and |password|.
class Tinyproxy {
 public:
    // Binary gives the path of the tinyproxy program, or "" when it is not
    // installed.
    static std::string Binary();

    Tinyproxy() = default;
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy &) = delete;
    Tinyproxy &operator=(const Tinyproxy &) = delete;

    // Start writes a configuration into a fresh temporary folder, runs the
    // program in the foreground ("-d -c <conf>") and waits until its port
    // accepts connections. Returns "" on success or why it did not start.
    std::string Start(const std::string &user, const std::string &password);

    std::uint16_t port() const { return port_; }

 private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string dir_;
};

}  // namespace qnt::test

#endif
