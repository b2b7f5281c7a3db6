// file.cpp - whole-file reads and crash-safe replacement of small files.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>


namespace qnt {
namespace {

// Fd owns one file descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Close closes now and reports whether close succeeded.
    bool Close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }
    void Reset() { Close(); }

  private:
    int fd_;
};

bool WriteAll(int fd, std::string_view data) {
    const char *p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Folder part of |path| for opening and temporary names ("." when none).
std::string FolderOf(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void SyncFolder(const std::string &folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok()) ::fsync(dir.get());
}

}  // namespace

ReadStatus ReadWholeFile(const std::string &path, std::size_t maxSize, std::string *out) {
    out->clear();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok()) return (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::kMissing : ReadStatus::kError;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadStatus::kError;
    if (static_cast<unsigned long long>(st.st_size) > maxSize) return ReadStatus::kError;
    // Read until end of file rather than trusting st_size: the file may
    // change under us; never take more than |maxSize| + 1 bytes.
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadStatus::kError;
        }
        if (n == 0) break;
        out->append(chunk, static_cast<std::size_t>(n));
        if (out->size() > maxSize) {
            out->clear();
            return ReadStatus::kError;
        }
    }
    return ReadStatus::kOk;
}

bool WriteFileAtomic(const std::string &path, std::string_view data, mode_t mode) {
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return false;
    const std::string folder = FolderOf(path);
    std::string tmp = folder + "/." + name + ".XXXXXX";
    Fd fd(::mkostemp(&tmp[0], O_CLOEXEC));
    if (!fd.ok()) return false;
    bool ok = ::fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), data) && ::fsync(fd.get()) == 0;
    ok = fd.Close() && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    SyncFolder(folder);
    return true;
}

bool EnsureDir(const std::string &path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) {
        // mkdir applies the umask; the mode asked for is what the store needs.
        ::chmod(path.c_str(), mode);
        return true;
    }
    struct stat st;
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qnt
