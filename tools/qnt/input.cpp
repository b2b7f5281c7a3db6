// input.cpp - capped, non-blocking reads of the files the tool is handed.
#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli.h"
#include "qnt/device.h"

namespace cli {

const InputKind kPasswordInput = {"password file", 1024, true, true};
const InputKind kCertificateInput = {"certificate", 16 * 1024, false, false};
const InputKind kCertificateStdinInput = {"certificate", 16 * 1024, true, false};
const InputKind kKeyInput = {"key", 16 * 1024, true, false};
const InputKind kDeviceFileInput = {"device file", QNT_DEVICE_FILE_MAX, true, false};
const InputKind kHomeFileInput = {"home file", 64 * 1024, false, false};

namespace {

// FdCloser closes a descriptor the reader opened; standard input stays.
class FdCloser {
  public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ > STDERR_FILENO) ::close(fd_);
    }
    FdCloser(const FdCloser &) = delete;
    FdCloser &operator=(const FdCloser &) = delete;

  private:
    int fd_;
};

InputResult Refuse(InputResult result, const std::string &why, std::string *out) {
    *out = why;
    return result;
}

std::string TooLarge(const std::string &path, const InputKind &kind) {
    return path + " is larger than a " + kind.what + " (at most " + std::to_string(kind.cap) + " bytes)";
}

// OpenRegular opens |path| for reading without waiting for a writer (a
// FIFO would otherwise block the open itself) and accepts only a regular
// file of at most |kind.cap| bytes. Returns the descriptor or -1.
int OpenRegular(const std::string &path, const InputKind &kind, InputResult *result, std::string *why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *result = Refuse(InputResult::kCannotOpen, "cannot read " + path + ": " + std::strerror(errno), why);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *result = Refuse(InputResult::kNotRegular, path + " is not a regular file", why);
        return -1;
    }
    if (static_cast<unsigned long long>(st.st_size) > kind.cap) {
        ::close(fd);
        *result = Refuse(InputResult::kTooLarge, TooLarge(path, kind), why);
        return -1;
    }
    return fd;
}

// ReadCapped appends what |fd| gives to |*out| until end of input, never
// more than |cap| + 1 bytes; with |firstLine| it stops once a line end has
// come. False on a read error.
bool ReadCapped(int fd, std::size_t cap, bool firstLine, qnt::SecretBytes *out) {
    unsigned char chunk[4096];
    qnt::WipeOnExit<unsigned char[4096]> wipe(&chunk);
    while (out->size() <= cap) {
        const std::size_t want = std::min(sizeof chunk, cap + 1 - out->size());
        const ssize_t n = ::read(fd, chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out->insert(out->end(), chunk, chunk + n);
        if (firstLine && std::memchr(chunk, '\n', static_cast<std::size_t>(n)) != nullptr) break;
    }
    return true;
}

// DropAfterFirstLine keeps |*data| up to and with its first "\n": what a
// reader of one line from standard input took beyond it is not input.
void DropAfterFirstLine(qnt::SecretBytes *data) {
    auto eol = std::find(data->begin(), data->end(), static_cast<unsigned char>('\n'));
    if (eol != data->end()) data->erase(eol + 1, data->end());
}

// KeepFirstLine cuts |*data| at its first line end ("\n" or "\r\n").
void KeepFirstLine(qnt::SecretBytes *data) {
    auto eol = std::find(data->begin(), data->end(), static_cast<unsigned char>('\n'));
    data->erase(eol, data->end());
    if (!data->empty() && data->back() == '\r') data->pop_back();
}

}  // namespace

InputResult ReadInput(const std::string &path, const InputKind &kind, qnt::SecretBytes *out, std::string *why) {
    out->clear();
    const bool fromStdin = kind.takesStdin && path == "-";
    const std::string name = fromStdin ? "standard input" : path;
    InputResult result = InputResult::kOk;
    const int fd = fromStdin ? STDIN_FILENO : OpenRegular(path, kind, &result, why);
    if (fd < 0) return result;
    FdCloser closer(fd);
    if (!ReadCapped(fd, kind.cap, fromStdin && kind.firstLine, out)) {
        out->clear();
        return Refuse(InputResult::kReadError, "cannot read " + name + ": " + std::strerror(errno), why);
    }
    if (fromStdin && kind.firstLine) DropAfterFirstLine(out);
    if (out->size() > kind.cap) {
        out->clear();
        return Refuse(InputResult::kTooLarge, TooLarge(name, kind), why);
    }
    return InputResult::kOk;
}

InputResult ReadPasswordFile(const std::string &path, qnt::SecretString *password, std::string *why) {
    qnt::SecretBytes data;
    const InputResult result = ReadInput(path, kPasswordInput, &data, why);
    if (result != InputResult::kOk) return result;
    KeepFirstLine(&data);
    password->assign(data.begin(), data.end());
    return result;
}

bool TakePasswordOption(Args &args, const std::string &option, qnt::SecretString *password,
                        PasswordSource *source, std::string *why) {
    std::string file, text;
    *source = PasswordSource::kNone;
    if (args.Option((option + "-file").c_str(), &file)) {
        *source = file == "-" ? PasswordSource::kStdin : PasswordSource::kFile;
        return ReadPasswordFile(file, password, why) == InputResult::kOk;
    }
    if (args.Option(option.c_str(), &text)) {
        *source = PasswordSource::kOption;
        password->assign(text);
        qnt::SecureWipe(&text[0], text.size());
    }
    return true;
}

}  // namespace cli
