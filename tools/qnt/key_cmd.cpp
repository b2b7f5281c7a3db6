// key_cmd.cpp - `qnt key`: bring private keys made elsewhere (openssl,
// another authority's tools) into the library's protected form, check a
// password against a protected key, and store a certificate with its key
// in the home's database. The library uses RSA keys (up to 3072 bits, by
// the sizes it stores) and EC keys on P-256 and P-384.
//
// Protection is done exactly as the library does it, through its public
// exports: the password is cut to its first 8 characters, digested with
// algorithm 5 (QNT_Digest) and the PKCS#8 DER of the key is protected
// under that digest (QNT_EncryptData). The stored forms are one line of
// base64 (the key column of the database) or the protected bytes (key
// files, file 1 of a device key slot).
//
// What opens under a password is taken for a key by the library's own
// test: asn1/private_key.h, the reader the library's key check uses. The
// library exports only its QNT_ calls, so the tool is built with its own
// copy of that reader, as with the platform pieces it uses.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/private_key.h"
#include "cli.h"
#include "input.h"
#include "platform/secure.h"
#include "qnt.h"

namespace cli {
namespace {

constexpr const char *kUsage =
    "usage: qnt key protect [--in FILE] [--inform PEM|DER] [--key-password PW] --out FILE\n"
    "                       [--form text|binary] (--password PW | --password-file FILE|-) [--json]\n"
    "       qnt key check --in FILE [--form text|binary|auto] (--password PW | --password-file FILE|-)\n"
    "                     [--json]\n"
    "       qnt key store --cert CERT --key PROTECTED [--password PW | --password-file FILE|-]\n"
    "                     [--home DIR] [--json]\n";

// Sizes the library reads back (plain key buffer, SKTbl.Pem, CertTbl.PEM).
constexpr std::size_t kPlainKeyMax = 2048;
constexpr std::size_t kBinaryKeyMax = 2048;
constexpr std::size_t kTextKeyMax = 2047;
constexpr std::size_t kCertTextMax = 3071;
constexpr std::size_t kPasswordSignificant = 8;
constexpr unsigned short kPasswordDigest = 5;

// Bytes holds plain keys, passwords and password digests: a byte vector
// whose every block is wiped before it goes back to the heap, also when it
// grows (platform/secure.h).
using Bytes = qnt::SecretBytes;

Bytes BytesOf(const unsigned char *p, std::size_t n) { return Bytes(p, p + n); }

// View shows bytes as text without copying them.
std::string_view View(const Bytes &b) { return {reinterpret_cast<const char *>(b.data()), b.size()}; }

struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509 *x) const { X509_free(x); } };
struct DecoderFree { void operator()(OSSL_DECODER_CTX *c) const { OSSL_DECODER_CTX_free(c); } };
struct P8Free { void operator()(PKCS8_PRIV_KEY_INFO *p) const { PKCS8_PRIV_KEY_INFO_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

int UsageError(const std::string &why) {
    if (!why.empty()) std::fprintf(stderr, "qnt: key: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

// Error prints "qnt: key <sub>: <what>" and returns 1.
int Error(const char *sub, const std::string &what) {
    std::fprintf(stderr, "qnt: key %s: %s\n", sub, what.c_str());
    return 1;
}

void Warn(const char *sub, const std::string &what) {
    std::fprintf(stderr, "qnt: key %s: warning: %s\n", sub, what.c_str());
}

// ReadAll reads a key or certificate file, or standard input for "-",
// within the size of |kind|; false with the reason in |*why|.
bool ReadAll(const std::string &path, const InputKind &kind, Bytes *out, std::string *why) {
    return ReadInput(path, kind, out, why) == InputResult::kOk;
}

// WriteFileAtomic replaces |path| with |data| (mode 0600): a temporary file
// in the same folder, flushed, then renamed over the target.
bool WriteFileAtomic(const std::string &path, const unsigned char *data, std::size_t size) {
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// TakePassword removes --password PW or --password-file FILE (first line;
// "-" reads standard input). |*given| tells whether either was present;
// false on an unreadable file, with the reason in |*why|.
bool TakePassword(Args &args, Bytes *password, bool *given, bool *fromStdin, std::string *why) {
    qnt::SecretString text;
    PasswordSource source = PasswordSource::kNone;
    const bool read = TakePasswordOption(args, "--password", &text, &source, why);
    *given = source != PasswordSource::kNone;
    *fromStdin = source == PasswordSource::kStdin;
    if (read && *given)
        *password = BytesOf(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    return read;
}

// CutPassword keeps what the library keeps of a password: the text up to
// its first zero byte, at most 8 characters.
Bytes CutPassword(const Bytes &password) {
    std::size_t n = 0;
    while (n < password.size() && n < kPasswordSignificant && password.data()[n] != 0) ++n;
    return BytesOf(password.data(), n);
}

// PasswordDigest is QNT_Digest algorithm 5 of the cut password: the key
// under which the library protects private keys.
int PasswordDigest(const Bytes &password, Bytes *digest) {
    Bytes cut = CutPassword(password);
    static const unsigned char kNothing[1] = {0};
    Bytes out(QNT_DIGEST_MAX);
    unsigned int length = 0;
    int rc = QNT_Digest(cut.empty() ? kNothing : cut.data(), static_cast<unsigned int>(cut.size()),
                        kPasswordDigest, out.data(), &length);
    if (rc != 0) return rc;
    if (length < QNT_SYMMETRIC_KEY_SIZE) return QNT_E_ENGINE;
    out.resize(length);
    *digest = std::move(out);
    return 0;
}

// Protect gives the library's protected form of |plain| under |password|.
int Protect(const Bytes &plain, const Bytes &password, Bytes *out) {
    Bytes digest;
    int rc = PasswordDigest(password, &digest);
    if (rc != 0) return rc;
    Bytes buf(plain.size() + QNT_CIPHER_OVERHEAD);
    unsigned int length = 0;
    rc = QNT_EncryptData(plain.data(), static_cast<unsigned int>(plain.size()), buf.data(), &length, digest.data());
    if (rc != 0) return rc;
    buf.resize(length);
    *out = std::move(buf);
    return 0;
}

// Unprotect opens a protected key; non-zero when the engine refuses (wrong
// password or damaged data).
int Unprotect(const Bytes &protectedKey, const Bytes &password, Bytes *plain) {
    Bytes digest;
    int rc = PasswordDigest(password, &digest);
    if (rc != 0) return rc;
    Bytes buf(protectedKey.size());
    unsigned int length = 0;
    rc = QNT_DecryptData(protectedKey.data(), static_cast<unsigned int>(protectedKey.size()), buf.data(), &length,
                         digest.data());
    if (rc != 0) return rc;
    buf.resize(std::min<std::size_t>(length, buf.size()));
    *plain = std::move(buf);
    return 0;
}

// KindOf reads a plain key as the library's key check reads it: false
// when the bytes are not one private key the library loads (RSA, or EC on
// P-256 or P-384).
bool KindOf(const Bytes &plain, qnt::PrivateKeyInfo *info) {
    auto parsed = qnt::ParsePrivateKey(plain.data(), plain.size());
    if (!parsed.ok() || parsed->kind == qnt::KeyKind::kUnsupported) return false;
    *info = std::move(parsed.value());
    return true;
}

// TypeOf is "RSA" or "EC".
const char *TypeOf(const qnt::PrivateKeyInfo &info) {
    return info.kind == qnt::KeyKind::kRsa ? "RSA" : "EC";
}

// Base64 of the library's one-line form, through its own codec.
std::string EncodeText(const Bytes &data) {
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    unsigned int length = 0;
    if (QNT_PEMEncode(data.data(), static_cast<unsigned int>(data.size()), &text[0], &length) != 0) return "";
    text.resize(std::min<std::size_t>(length, text.size() - 1));
    return text;
}

bool DecodeText(std::string_view text, Bytes *out) {
    if (text.empty()) return false;
    Bytes buf(3 * (text.size() / 4) + 3);
    unsigned int length = 0;
    if (QNT_PEMDecode(text.data(), static_cast<unsigned int>(text.size()), buf.data(), &length) != 0) return false;
    if (length > buf.size()) return false;
    buf.resize(length);
    *out = std::move(buf);
    return true;
}

bool IsBase64Char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// TrimText drops surrounding white space (a line end after the base64).
std::string_view TrimText(std::string_view s) {
    const char *ws = " \t\r\n";
    std::size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// LooksLikeText: the whole input is base64 apart from surrounding white
// space. The protected bytes always hold bytes outside that alphabet.
bool LooksLikeText(const Bytes &data) {
    std::string_view t = TrimText(View(data));
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return IsBase64Char(static_cast<unsigned char>(c)); });
}

// ProtectedFromInput turns a stored protected key (|form| text, binary or
// auto) into its bytes; false with |*why| when it is not one.
bool ProtectedFromInput(const Bytes &data, const std::string &form, Bytes *out, std::string *why) {
    bool text = form == "text" || (form == "auto" && LooksLikeText(data));
    if (!text) {
        if (data.empty()) {
            *why = "the protected key is empty";
            return false;
        }
        *out = BytesOf(data.data(), data.size());
        return true;
    }
    if (!DecodeText(TrimText(View(data)), out)) {
        *why = "the text is not one line of base64";
        return false;
    }
    return true;
}

// PassphraseFor hands the --key-password of an encrypted PEM or PKCS#8 key
// to OpenSSL; without one it refuses, so OpenSSL never asks on a terminal.
struct Passphrase {
    const Bytes *password;
};

int PassphraseCallback(char *buf, int size, int, void *u) {
    const Bytes *pw = static_cast<Passphrase *>(u)->password;
    if (pw == nullptr || size <= 0 || pw->size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buf, pw->data(), pw->size());
    return static_cast<int>(pw->size());
}

// ParseInputKey reads a private key in PEM or DER (PKCS#8, PKCS#1, SEC 1,
// encrypted PKCS#8 or encrypted PEM with |keyPassword|).
PkeyPtr ParseInputKey(const Bytes &data, const std::string &inform, const Bytes *keyPassword, std::string *why) {
    Passphrase pass{keyPassword};
    EVP_PKEY *pkey = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(OSSL_DECODER_CTX_new_for_pkey(
        &pkey, inform.c_str(), nullptr, nullptr, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
    if (!dctx) {
        *why = "cannot set up the key decoder";
        return nullptr;
    }
    OSSL_DECODER_CTX_set_pem_password_cb(dctx.get(), PassphraseCallback, &pass);
    const unsigned char *p = data.data();
    std::size_t left = data.size();
    if (!OSSL_DECODER_from_data(dctx.get(), &p, &left) || pkey == nullptr) {
        *why = keyPassword ? "cannot read a private key from the input (wrong --key-password?)"
                           : "cannot read an unencrypted private key from the input "
                             "(an encrypted key needs --key-password)";
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return PkeyPtr(pkey);
}

// Pkcs8Der is the unencrypted PKCS#8 DER of |key|.
bool Pkcs8Der(EVP_PKEY *key, Bytes *out) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key));
    if (!p8) return false;
    unsigned char *der = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    if (n <= 0) return false;
    *out = BytesOf(der, static_cast<std::size_t>(n));
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
    return true;
}

// PlainKey is the OpenSSL key of a plain DER key (PKCS#8, PKCS#1, SEC 1).
PkeyPtr PlainKey(const Bytes &plain) {
    const unsigned char *p = plain.data();
    return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(plain.size())));
}

bool StartEngine(const char *sub) {
    int rc = QNT_InitEnvironment();
    if (rc != 0) {
        Fail(std::string("key ") + sub + ": cannot start the crypto engine", rc);
        return false;
    }
    return true;
}

int Protect(Args &args) {
    std::string in = "-", inform, out, form = "text", keyPasswordText;
    Bytes password, keyPassword;
    bool havePassword = false, passwordFromStdin = false;
    bool json = args.Flag("--json");
    args.Option("--in", &in);
    bool haveInform = args.Option("--inform", &inform);
    bool haveOut = args.Option("--out", &out);
    args.Option("--form", &form);
    bool haveKeyPassword = args.Option("--key-password", &keyPasswordText);
    std::string why;
    if (!TakePassword(args, &password, &havePassword, &passwordFromStdin, &why)) return Error("protect", why);
    std::string bad;
    if (args.HasUnknownOption(&bad) || !args.Positional().empty())
        return UsageError(bad.empty() ? "unexpected argument" : "unknown option " + bad);
    if (!haveOut || out.empty()) return UsageError("protect needs --out FILE");
    if (!havePassword) return UsageError("protect needs --password PW or --password-file FILE");
    if (form != "text" && form != "binary") return UsageError("--form takes text or binary");
    for (char &c : inform) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (haveInform && inform != "PEM" && inform != "DER") return UsageError("--inform takes PEM or DER");
    if (in == "-" && passwordFromStdin) return UsageError("the key and the password cannot both come from standard input");
    if (haveKeyPassword) {
        keyPassword = BytesOf(reinterpret_cast<const unsigned char *>(keyPasswordText.data()), keyPasswordText.size());
        qnt::SecureWipe(&keyPasswordText[0], keyPasswordText.size());
    }

    Bytes input;
    if (!ReadAll(in, kKeyInput, &input, &why)) return Error("protect", why);
    if (!haveInform) {
        static const char kArmour[] = "-----BEGIN";
        inform = View(input).find(kArmour) != std::string_view::npos ? "PEM" : "DER";
    }
    PkeyPtr key = ParseInputKey(input, inform, haveKeyPassword ? &keyPassword : nullptr, &why);
    if (!key) return Error("protect", why);
    Bytes plain;
    if (!Pkcs8Der(key.get(), &plain)) return Error("protect", "cannot convert the key to PKCS#8 DER");
    qnt::PrivateKeyInfo info;
    if (!KindOf(plain, &info))
        return Error("protect", "the key is neither RSA nor EC on P-256 or P-384; the library loads those kinds only");
    if (plain.size() > kPlainKeyMax)
        return Error("protect", "an " + info.name + " key is too large: the library holds at most " +
                                    std::to_string(kPlainKeyMax) + " bytes of plain key");
    Bytes cut = CutPassword(password);
    if (password.size() > cut.size())
        Warn("protect", "only the first 8 characters of the password count");
    if (cut.empty()) Warn("protect", "the password is empty: anyone can open the key");

    if (!StartEngine("protect")) return 1;
    Bytes protectedKey;
    int rc = Protect(plain, password, &protectedKey);
    if (rc != 0) return Fail("key protect: the engine could not protect the key", rc);
    // Open it again before anything is written: what is stored must load.
    Bytes back;
    rc = Unprotect(protectedKey, password, &back);
    if (rc != 0 || back.size() != plain.size() || CRYPTO_memcmp(back.data(), plain.data(), plain.size()) != 0)
        return Error("protect", "the protected key does not open again; nothing written");

    std::string text;
    std::size_t written = protectedKey.size();
    if (form == "text") {
        text = EncodeText(protectedKey);
        if (text.empty()) return Error("protect", "cannot encode the protected key");
        if (text.size() > kTextKeyMax)
            return Error("protect", "the protected " + info.name + " key is " + std::to_string(text.size()) +
                                        " characters of base64; the database's key column holds at most " +
                                        std::to_string(kTextKeyMax) +
                                        " (a key this large can live on a key device: --form binary)");
        text += '\n';
        written = text.size();
        if (!WriteFileAtomic(out, reinterpret_cast<const unsigned char *>(text.data()), text.size()))
            return Error("protect", "cannot write " + out);
    } else {
        if (protectedKey.size() > kBinaryKeyMax)
            return Error("protect", "the protected key is " + std::to_string(protectedKey.size()) +
                                        " bytes; key files and device files hold at most " +
                                        std::to_string(kBinaryKeyMax));
        if (!WriteFileAtomic(out, protectedKey.data(), protectedKey.size()))
            return Error("protect", "cannot write " + out);
    }
    if (json)
        std::printf("{\"out\":%s,\"form\":%s,\"bytes\":%zu,\"keyKind\":%s,\"keyType\":\"%s\",\"keyBits\":%u}\n",
                    JsonString(out).c_str(), JsonString(form).c_str(), written, JsonString(info.name).c_str(),
                    TypeOf(info), info.bits);
    else
        std::printf("%s key protected (%s form, %zu bytes) into %s\n", info.name.c_str(), form.c_str(), written,
                    out.c_str());
    return 0;
}

int Check(Args &args) {
    std::string in, form = "auto";
    Bytes password;
    bool havePassword = false, passwordFromStdin = false;
    bool json = args.Flag("--json");
    bool haveIn = args.Option("--in", &in);
    args.Option("--form", &form);
    std::string why;
    if (!TakePassword(args, &password, &havePassword, &passwordFromStdin, &why)) return Error("check", why);
    std::string bad;
    if (args.HasUnknownOption(&bad) || !args.Positional().empty())
        return UsageError(bad.empty() ? "unexpected argument" : "unknown option " + bad);
    if (!haveIn || in.empty()) return UsageError("check needs --in FILE");
    if (!havePassword) return UsageError("check needs --password PW or --password-file FILE");
    if (form != "text" && form != "binary" && form != "auto") return UsageError("--form takes text, binary or auto");
    if (in == "-" && passwordFromStdin) return UsageError("the key and the password cannot both come from standard input");

    Bytes input, protectedKey, plain;
    if (!ReadAll(in, kKeyInput, &input, &why)) return Error("check", why);
    if (!ProtectedFromInput(input, form, &protectedKey, &why)) return Error("check", why);
    if (!StartEngine("check")) return 1;

    auto refuse = [&](const std::string &reason) {
        if (json) std::printf("{\"opens\":false,\"reason\":%s}\n", JsonString(reason).c_str());
        return Error("check", reason);
    };
    if (Unprotect(protectedKey, password, &plain) != 0)
        return refuse("the password does not open the key (wrong password or damaged key)");
    qnt::PrivateKeyInfo info;
    if (!KindOf(plain, &info))
        return refuse("the password opens the data, but it is not a private key the library loads");
    if (json)
        std::printf("{\"opens\":true,\"keyKind\":%s,\"keyType\":\"%s\",\"keyBits\":%u}\n",
                    JsonString(info.name).c_str(), TypeOf(info), info.bits);
    else
        std::printf("password opens the key (%s %u bits)\n", TypeOf(info), info.bits);
    return 0;
}

// CertificateText reads a certificate in PEM or DER and gives the
// library's one-line base64 of its DER.
bool CertificateText(const Bytes &data, std::string *text, X509Ptr *cert) {
    const unsigned char *p = data.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
    if (x == nullptr) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())),
                                                      BIO_free);
        x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    }
    if (x == nullptr) return false;
    cert->reset(x);
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    if (n <= 0) return false;
    Bytes derBytes = BytesOf(der, static_cast<std::size_t>(n));
    OPENSSL_free(der);
    *text = EncodeText(derBytes);
    return !text->empty();
}

int Store(Args &args) {
    std::string certPath, keyPath, home;
    Bytes password;
    bool havePassword = false, passwordFromStdin = false;
    bool json = args.Flag("--json");
    bool haveCert = args.Option("--cert", &certPath);
    bool haveKey = args.Option("--key", &keyPath);
    args.Option("--home", &home);
    std::string why;
    if (!TakePassword(args, &password, &havePassword, &passwordFromStdin, &why)) return Error("store", why);
    std::string bad;
    if (args.HasUnknownOption(&bad) || !args.Positional().empty())
        return UsageError(bad.empty() ? "unexpected argument" : "unknown option " + bad);
    if (!haveCert || !haveKey || certPath.empty() || keyPath.empty())
        return UsageError("store needs --cert CERT and --key PROTECTED");
    if (passwordFromStdin && (certPath == "-" || keyPath == "-"))
        return UsageError("only one input can come from standard input");
    if (certPath == "-" && keyPath == "-") return UsageError("only one input can come from standard input");
    ApplyHome(ResolveHome(home));

    Bytes certData, keyData, protectedKey;
    if (!ReadAll(certPath, kCertificateStdinInput, &certData, &why)) return Error("store", why);
    if (!ReadAll(keyPath, kKeyInput, &keyData, &why)) return Error("store", why);
    if (!StartEngine("store")) return 1;

    std::string certText;
    X509Ptr cert;
    if (!CertificateText(certData, &certText, &cert)) return Error("store", certPath + " is not a certificate");
    if (certText.size() > kCertTextMax)
        return Error("store", "the certificate is too large for the database (" + std::to_string(certText.size()) +
                                  " characters of base64, at most " + std::to_string(kCertTextMax) + ")");
    std::unique_ptr<CertRecord> record(new CertRecord());
    int rc = QNT_GetCertInfo(certText.c_str(), static_cast<unsigned short>(certText.size()), record.get());
    if (rc != 0) return Fail("key store: the library cannot decode the certificate", rc);
    char serial[QNT_CERT_ITEM_SIZE] = {};
    unsigned short serialLength = 0;
    rc = QNT_GetCertDetails(certText.c_str(), static_cast<unsigned short>(certText.size()), 2, serial, &serialLength);
    if (rc != 0) return Fail("key store: cannot read the certificate's serial number", rc);

    if (!ProtectedFromInput(keyData, "auto", &protectedKey, &why)) return Error("store", keyPath + ": " + why);
    const std::string keyText = EncodeText(protectedKey);
    if (keyText.size() <= kPasswordSignificant || keyText.size() > kTextKeyMax)
        return Error("store", "the protected key must be 9 to " + std::to_string(kTextKeyMax) +
                                  " characters of base64");
    if (havePassword) {
        // With the password, make sure the key opens and belongs to the
        // certificate before anything is stored.
        Bytes plain;
        qnt::PrivateKeyInfo info;
        if (Unprotect(protectedKey, password, &plain) != 0 || !KindOf(plain, &info))
            return Error("store", "the password does not open the key");
        PkeyPtr key = PlainKey(plain);
        if (!key || EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())) != 1)
            return Error("store", "the key does not belong to the certificate");
    }

    const std::string name(record->subject[3], strnlen(record->subject[3], sizeof record->subject[3]));
    const std::string email(record->subject[9], strnlen(record->subject[9], sizeof record->subject[9]));
    int certId = 0, skid = -1;
    rc = QNT_StoreUserCertAndKey(certText.c_str(), keyText.c_str(), serial, name.c_str(), name.c_str(),
                                 email.c_str(), 0, &certId, &skid);
    if (rc == QNT_ALREADY_STORED)
        return Error("store", "the certificate is stored already (CertID " + std::to_string(certId) + ")");
    if (rc == QNT_E_DATABASE) return Fail("key store: cannot store the rows (run `qnt init` first?)", rc);
    if (rc != 0) return Fail("key store: cannot store the certificate and its key", rc);
    if (json)
        std::printf("{\"certId\":%d,\"skid\":%d,\"identifier\":%d}\n", certId, skid, certId + 10000);
    else
        std::printf("stored: CertID %d (identifier %d) with key row SKID %d; load it with "
                    "QNT_LoadUserPrivateKey(\"%d\", password)\n",
                    certId, certId + 10000, skid, certId);
    return 0;
}

}  // namespace

const char *KeyHelp() {
    static const std::string help = std::string(kUsage).replace(0, 7, "       ") +
        "\nBring private keys made elsewhere into the form the library stores and loads.\n"
        "  protect  read an RSA or EC (P-256, P-384) private key (PEM or DER; PKCS#8, PKCS#1 or\n"
        "           SEC 1 as openssl writes them; an encrypted one with --key-password), convert it\n"
        "           to PKCS#8 DER and protect it under the password as the library does: only the\n"
        "           first 8 characters count. --form text (default) writes one line of base64, the\n"
        "           database's key column (RSA up to 2048 bits, EC); binary writes the protected\n"
        "           bytes (key files, file 1 of a device key slot; RSA up to 3072 bits, EC).\n"
        "  check    exit 0 with \"password opens the key\" when the password opens the protected\n"
        "           key, else exit 1; --form auto (default) tells text from binary.\n"
        "  store    insert the certificate (PEM or DER) as a user certificate with its protected\n"
        "           key (text or binary) into the home's database: a key row (StoreMedium 0) and a\n"
        "           certificate row (CertType 1). With a password, the key must open and belong to\n"
        "           the certificate. Prints the CertID that QNT_LoadUserPrivateKey takes.\n"
        "--password-file FILE (first line; - for standard input) keeps the password off the\n"
        "process list.";
    return help.c_str();
}

int CmdKey(Args &args) {
    if (args.items.empty()) return UsageError("");
    const std::string sub = args.items.front();
    args.items.erase(args.items.begin());
    if (sub == "protect") return Protect(args);
    if (sub == "check") return Check(args);
    if (sub == "store") return Store(args);
    return UsageError("unknown subcommand '" + sub + "'");
}

}  // namespace cli
