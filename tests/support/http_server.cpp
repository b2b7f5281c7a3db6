// http_server.cpp - the loopback HTTP server and the tinyproxy launcher of
// http_server.h.
//
// Every blocking wait of a connection thread polls the connection together
// with the read end of a "stop" pipe. The destructor writes one byte into
// the pipe and never reads it, so the pipe stays readable and every thread
// (the accepting one and each connection's) sees the stop at its next
// wait and returns; the destructor can then join them all.
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char **environ;

namespace qnt::test {

namespace {

// A request larger than this is cut off: the tests send small requests.
constexpr size_t kMaxRequest = 1 << 20;
// How long a connection waits for the peer before giving up on it.
constexpr int kPeerWaitMs = 10000;

enum class Wait { kReady, kStop, kTimeout };

// WaitFor polls |fd| for |events| together with the stop pipe.
Wait WaitFor(int fd, short events, int stopFd, int timeoutMs) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Wait::kTimeout;
        if (fds[1].revents) return Wait::kStop;
        return Wait::kReady;
    }
}

// PathOf gives the path of the request target on the first line of
// |request|: an absolute target "http://host:port/path" loses its scheme
// and authority, as an origin server reads it.
std::string PathOf(const std::string &request) {
    size_t sp1 = request.find(' ');
    if (sp1 == std::string::npos) return std::string();
    size_t sp2 = request.find(' ', sp1 + 1);
    size_t end = request.find("\r\n");
    if (sp2 == std::string::npos || sp2 > end) sp2 = end;
    std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    if (target.compare(0, 7, "http://") == 0) {
        size_t slash = target.find('/', 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    return target;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::uint16_t port) {
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("http server: pipe");
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("http server: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 128) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(listenFd_);
        close(stopPipe_[0]);
        close(stopPipe_[1]);
        throw std::runtime_error("http server: bind/listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    char one = 1;
    ssize_t w;
    do {
        w = write(stopPipe_[1], &one, 1);
    } while (w < 0 && errno == EINTR);
    acceptThread_.join();
    close(listenFd_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

std::string LoopbackHttpServer::Url(const std::string &path) const {
    return "http://" + HostPort() + path;
}

std::string LoopbackHttpServer::HostPort() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void LoopbackHttpServer::Route(const std::string &path, std::string response) {
    std::lock_guard<std::mutex> lock(mu_);
    RouteEntry &r = routes_[path];
    r.mode = Mode::kRespond;
    r.response = std::make_shared<const std::string>(std::move(response));
}

void LoopbackHttpServer::RouteMode(const std::string &path, Mode mode) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path].mode = mode;
}

std::vector<std::string> LoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

std::string LoopbackHttpServer::OkResponse(const std::string &body,
                                           const std::string &contentType) {
    return "HTTP/1.0 200 OK\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string LoopbackHttpServer::StatusResponse(int code, const std::string &reason,
                                               const std::string &body) {
    return "HTTP/1.0 " + std::to_string(code) + " " + reason +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void LoopbackHttpServer::AcceptLoop() {
    for (;;) {
        ReapFinished();
        if (WaitFor(listenFd_, POLLIN, stopPipe_[0], -1) != Wait::kReady) break;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        auto conn = std::make_unique<Connection>();
        Connection *c = conn.get();
        conn->thread = std::thread([this, fd, c] {
            Serve(fd);
            c->done = true;
        });
        conns_.push_back(std::move(conn));
    }
    for (auto &c : conns_) c->thread.join();
    conns_.clear();
}

void LoopbackHttpServer::ReapFinished() {
    for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = conns_.erase(it);
        } else {
            ++it;
        }
    }
}

bool LoopbackHttpServer::ReadRequest(int fd, std::string *request) {
    char buf[4096];
    while (request->find("\r\n\r\n") == std::string::npos && request->size() < kMaxRequest) {
        if (WaitFor(fd, POLLIN, stopPipe_[0], kPeerWaitMs) != Wait::kReady) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !request->empty();
        request->append(buf, static_cast<size_t>(n));
    }
    return true;
}

LoopbackHttpServer::RouteEntry LoopbackHttpServer::Lookup(const std::string &request) const {
    std::string path = PathOf(request);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = routes_.find(path);
    if (it != routes_.end()) return it->second;
    RouteEntry notFound;
    notFound.response = std::make_shared<const std::string>(
        StatusResponse(404, "Not Found", "no such path\n"));
    return notFound;
}

// WaitForStop holds the connection until the server stops or the peer
// closes its side.
void LoopbackHttpServer::WaitForStop(int fd) {
    char buf[4096];
    while (WaitFor(fd, POLLIN, stopPipe_[0], -1) == Wait::kReady) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

void LoopbackHttpServer::Serve(int fd) {
    std::string request;
    bool complete = ReadRequest(fd, &request);
    if (!request.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
    }
    RouteEntry route = complete ? Lookup(request) : RouteEntry{Mode::kCloseAtOnce, nullptr};
    if (route.mode == Mode::kHang) WaitForStop(fd);
    if (route.mode == Mode::kRespond && route.response) {
        const std::string &r = *route.response;
        size_t sent = 0;
        while (sent < r.size()) {
            if (WaitFor(fd, POLLOUT, stopPipe_[0], kPeerWaitMs) != Wait::kReady) break;
            ssize_t n = send(fd, r.data() + sent, r.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        // Half-close, then let the client read to the end and close first:
        // closing with its bytes still unread would reset the connection
        // and could discard response bytes the client has not read yet.
        shutdown(fd, SHUT_WR);
        char buf[4096];
        while (WaitFor(fd, POLLIN, stopPipe_[0], 2000) == Wait::kReady) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
    }
    close(fd);
}

// ---- Tinyproxy

namespace {

// FreeLoopbackPort asks the system for a free port on 127.0.0.1. The port
// is released again before it is returned; another program could take it
// in between, which the start-up wait would then report.
std::uint16_t FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool PortAccepts(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

std::string Tinyproxy::Binary() {
    for (const char *p : {"/usr/sbin/tinyproxy", "/usr/bin/tinyproxy"})
        if (access(p, X_OK) == 0) return p;
    return std::string();
}

Tinyproxy::~Tinyproxy() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (!dir_.empty()) {
        unlink((dir_ + "/tinyproxy.conf").c_str());
        unlink((dir_ + "/tinyproxy.log").c_str());
        rmdir(dir_.c_str());
    }
}

std::string Tinyproxy::Start(const std::string &user, const std::string &password) {
    std::string binary = Binary();
    if (binary.empty()) return "tinyproxy is not installed";
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qnt-tinyproxy.XXXXXX";
    if (!mkdtemp(&templ[0])) return "mkdtemp failed";
    dir_ = templ;
    // Run as root, tinyproxy drops to its User; the log must stay writable.
    chmod(dir_.c_str(), 0777);
    port_ = FreeLoopbackPort();
    if (port_ == 0) return "no free loopback port";
    std::string conf = dir_ + "/tinyproxy.conf";
    {
        std::ofstream out(conf);
        out << "Port " << port_ << "\n"
            << "Listen 127.0.0.1\n"
            << "Timeout 30\n"
            << "Allow 127.0.0.1\n"
            << "BasicAuth " << user << " " << password << "\n"
            << "MaxClients 50\n"
            << "LogLevel Warning\n"
            << "LogFile \"" << dir_ << "/tinyproxy.log\"\n";
        if (geteuid() == 0) out << "User nobody\nGroup nogroup\n";
        if (!out) return "cannot write " + conf;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv = {&binary[0], const_cast<char *>("-d"), const_cast<char *>("-c"),
                                &conf[0], nullptr};
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        return std::string("posix_spawn tinyproxy: ") + strerror(rc);
    }
    for (int i = 0; i < 500; ++i) {
        if (PortAccepts(port_)) return std::string();
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::ifstream log(dir_ + "/tinyproxy.log");
            std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            return "tinyproxy exited at start: " + text;
        }
        usleep(10000);
    }
    return "tinyproxy did not accept connections on port " + std::to_string(port_);
}

}  // namespace qnt::test
