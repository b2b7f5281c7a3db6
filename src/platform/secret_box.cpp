// secret_box.cpp - AES-256-GCM sealing of secrets under the home's key file.
//
// The key file "<home>/secret.key" holds exactly 32 random bytes, mode
// 0600. It is made without a window in which another process could see it
// half-written: the bytes go to a private temporary file first, which is
// then hard-linked to the final name. link() fails with EEXIST when another
// process got there first; the loser then reads the winner's key, so two
// processes racing on a fresh home end up with one key.
//
// The key is cached for the life of the process together with the home it
// came from, and read again when the home changes (QNT_HOME is switched by
// tests and by callers that serve several homes). Every copy of the key is
// wiped when it is dropped (SecretArray, platform/secure.h).
#include "platform/secret_box.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/file.h"
#include "platform/home.h"
#include "platform/secure.h"

namespace qnt {
namespace {

constexpr const char *kSecretKeyFileName = "secret.key";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kPrefixLength = sizeof(kSealedPrefix) - 1;

// SecretKey is the home's key, wiped wherever a copy of it goes away.
using SecretKey = SecretArray<kSecretKeySize>;

// The process-wide cache: the key of |home|, when |valid|.
struct KeyCache {
    std::mutex mutex;
    std::string home;
    SecretKey key;
    bool valid = false;
};

KeyCache &Cache() {
    static KeyCache *cache = new KeyCache();  // never destroyed: usable at exit
    return *cache;
}

// Fd closes a file descriptor on every path.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string KeyPathIn(const std::string &home) { return home + "/" + kSecretKeyFileName; }

// ReadKeyFile reads the key at |path|. kMissing when there is none;
// kError when it cannot be read or is not exactly 32 bytes (a damaged key
// file is never replaced: that would make every sealed value unreadable).
ReadStatus ReadKeyFile(const std::string &path, SecretKey *key, std::string *error) {
    std::string bytes;
    WipeOnExit<std::string> wipe(&bytes);
    ReadStatus status = ReadWholeFile(path, kSecretKeySize + 1, &bytes);
    if (status == ReadStatus::kMissing) return status;
    if (status != ReadStatus::kOk || bytes.size() != kSecretKeySize) {
        *error = "cannot read the key file " + path + " (must be " +
                 std::to_string(kSecretKeySize) + " bytes)";
        return ReadStatus::kError;
    }
    std::memcpy(key->data(), bytes.data(), kSecretKeySize);
    return ReadStatus::kOk;
}

// WriteAll writes |size| bytes of |data| to |fd|.
bool WriteAll(int fd, const unsigned char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// CreateKeyFile makes a new key at |path| unless one appears first. True
// when a new key was linked into place (then |*key| holds it); false with
// |*lost| set when another process made the file first; false with
// |*error| set on failure.
bool CreateKeyFile(const std::string &home, const std::string &path, SecretKey *key, bool *lost,
                   std::string *error) {
    *lost = false;
    if (RAND_bytes(key->data(), static_cast<int>(kSecretKeySize)) != 1) {
        *error = "no random bytes for the key file";
        return false;
    }
    std::string tmp = home + "/.secret.key.XXXXXX";
    int raw = ::mkstemp(&tmp[0]);  // O_EXCL, mode 0600
    if (raw < 0) {
        *error = "cannot create a file in " + home + ": " + std::strerror(errno);
        return false;
    }
    Fd fd(raw);
    bool ok = ::fchmod(fd.get(), 0600) == 0 && WriteAll(fd.get(), key->data(), kSecretKeySize) &&
              ::fsync(fd.get()) == 0;
    int linkErrno = 0;
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
        linkErrno = errno;
        ok = false;
    }
    ::unlink(tmp.c_str());
    if (ok) {
        // Make the new name durable.
        Fd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) ::fsync(dir.get());
        return true;
    }
    key->Wipe();
    if (linkErrno == EEXIST) {
        *lost = true;
        return false;
    }
    *error = "cannot write the key file " + path + ": " +
             std::strerror(linkErrno != 0 ? linkErrno : errno);
    return false;
}

// LoadKey reads the key of |home|, creating it when |create| and missing.
bool LoadKey(const std::string &home, bool create, SecretKey *key, std::string *error) {
    const std::string path = KeyPathIn(home);
    ReadStatus status = ReadKeyFile(path, key, error);
    if (status == ReadStatus::kOk) return true;
    if (status == ReadStatus::kError) return false;
    if (!create) {
        *error = "no key file " + path;
        return false;
    }
    if (!EnsureDir(home, 0700)) {
        *error = "cannot create the home " + home;
        return false;
    }
    bool lost = false;
    if (CreateKeyFile(home, path, key, &lost, error)) return true;
    if (!lost) return false;
    return ReadKeyFile(path, key, error) == ReadStatus::kOk;
}

// CurrentKey copies the current home's key into |*key|, reading (and,
// when |create|, making) it when the cache holds another home's key.
bool CurrentKey(bool create, SecretKey *key, std::string *error) {
    const std::string home = HomeDir();
    KeyCache &cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.valid || cache.home != home) {
        cache.valid = false;
        cache.key.Wipe();
        if (!LoadKey(home, create, &cache.key, error)) return false;
        cache.home = home;
        cache.valid = true;
    }
    *key = cache.key;
    return true;
}

// ---- base64url without padding

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string EncodeBase64Url(const unsigned char *data, std::size_t size) {
    std::string out;
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = size - i;
    if (rest == 1) {
        unsigned v = data[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

int DecodeChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// DecodeBase64Url is strict: alphabet characters only, no padding, no
// length that leaves a lone character, and unused low bits zero.
bool DecodeBase64Url(std::string_view text, std::vector<unsigned char> *out) {
    out->clear();
    if (text.size() % 4 == 1) return false;
    out->reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = DecodeChar(c);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    return (acc & ((1u << bits) - 1)) == 0;
}

// ---- AES-256-GCM

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The prefix is authenticated too, so a sealed value cannot be relabelled.
const unsigned char *Aad() { return reinterpret_cast<const unsigned char *>(kSealedPrefix); }

// Seal encrypts |plain| into nonce | cipher text | tag.
bool Seal(const SecretKey &key, const unsigned char *plain, std::size_t size,
          std::vector<unsigned char> *box) {
    if (size > static_cast<std::size_t>(INT32_MAX) - kNonceSize - kTagSize) return false;
    box->assign(kNonceSize + size + kTagSize, 0);
    unsigned char *nonce = box->data();
    unsigned char *cipher = nonce + kNonceSize;
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, Aad(), static_cast<int>(kPrefixLength)) != 1) {
        return false;
    }
    if (size > 0 && EVP_EncryptUpdate(ctx.get(), cipher, &n, plain, static_cast<int>(size)) != 1) {
        return false;
    }
    return EVP_EncryptFinal_ex(ctx.get(), cipher + size, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                               cipher + size) == 1;
}

// Open checks and decrypts nonce | cipher text | tag into |*plain|.
bool Open(const SecretKey &key, const std::vector<unsigned char> &box,
          std::vector<unsigned char> *plain) {
    plain->clear();
    if (box.size() < kNonceSize + kTagSize) return false;
    const std::size_t size = box.size() - kNonceSize - kTagSize;
    const unsigned char *nonce = box.data();
    const unsigned char *cipher = nonce + kNonceSize;
    std::array<unsigned char, kTagSize> tag;
    std::memcpy(tag.data(), cipher + size, kTagSize);
    plain->assign(size, 0);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &n, Aad(), static_cast<int>(kPrefixLength)) == 1 &&
              (size == 0 ||
               EVP_DecryptUpdate(ctx.get(), plain->data(), &n, cipher, static_cast<int>(size)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                  tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain->data() + size, &n) == 1;
    if (!ok) {
        SecureWipe(plain->data(), plain->size());
        plain->clear();
    }
    return ok;
}

// SealRaw seals |size| bytes into the text form.
bool SealRaw(const unsigned char *data, std::size_t size, std::string *sealed) {
    SecretKey key;
    std::string error;
    if (!CurrentKey(/*create=*/true, &key, &error)) return false;
    std::vector<unsigned char> box;
    if (!Seal(key, data, size, &box)) return false;
    *sealed = kSealedPrefix + EncodeBase64Url(box.data(), box.size());
    return true;
}

// OpenRaw opens a sealed text (prefix included) into |*plain|.
bool OpenRaw(std::string_view text, std::vector<unsigned char> *plain) {
    std::vector<unsigned char> box;
    if (!DecodeBase64Url(text.substr(kPrefixLength), &box)) return false;
    SecretKey key;
    std::string error;
    if (!CurrentKey(/*create=*/false, &key, &error)) return false;
    return Open(key, box, plain);
}

}  // namespace

std::string SecretKeyPath() { return KeyPathIn(HomeDir()); }

bool EnsureSecretKey(std::string *error) {
    SecretKey key;
    std::string message;
    bool ok = CurrentKey(/*create=*/true, &key, &message);
    if (!ok && error != nullptr) *error = message;
    return ok;
}

bool IsSealed(std::string_view text) {
    return text.size() >= kPrefixLength && text.compare(0, kPrefixLength, kSealedPrefix) == 0;
}

bool SealText(std::string_view plain, std::string *sealed) {
    if (sealed == nullptr) return false;
    return SealRaw(reinterpret_cast<const unsigned char *>(plain.data()), plain.size(), sealed);
}

bool OpenText(std::string_view text, std::string *plain) {
    if (plain == nullptr) return false;
    if (!IsSealed(text)) {
        plain->assign(text.data(), text.size());
        return true;
    }
    std::vector<unsigned char> bytes;
    bool ok = OpenRaw(text, &bytes);
    if (ok) plain->assign(bytes.begin(), bytes.end());
    SecureWipe(bytes.data(), bytes.size());
    return ok;
}

bool SealBytes(const unsigned char *data, std::size_t length, std::string *sealed) {
    if (sealed == nullptr || (data == nullptr && length != 0)) return false;
    return SealRaw(data, length, sealed);
}

bool OpenBytes(std::string_view text, std::vector<unsigned char> *plain) {
    if (plain == nullptr) return false;
    if (!IsSealed(text)) {
        plain->assign(text.begin(), text.end());
        return true;
    }
    return OpenRaw(text, plain);
}

}  // namespace qnt
