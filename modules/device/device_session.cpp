// device_session.cpp - media file access, password changes, slot
// preparation, CSP contexts and the device-key calls.
#include "device_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "asn1/key_kind.h"
#include "platform/handle_table.h"

namespace qnt::device {
namespace {

// Deleters that let unique_ptr free OpenSSL digest contexts, fetched digests and key contexts on
// every early return of the functions below.
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
    void operator()(EVP_MD *m) const { EVP_MD_free(m); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Session is one open context: the device, the slot and the password that
// opened it.
struct Session {
    DeviceId id;
    // Slot numbers start at 1, so the slot's entry in config().slots is at slot - 1.
    std::uint32_t slot = 1;
    // Kept so that each key call can unseal the slot's key pair without asking for it again.
    // ReplaceKeyPair checks it once more because the slot password may have changed since the
    // context was opened.
    SecretString password;
};

// The table lives until the module is unloaded; its destructor wipes the
// passwords of contexts that were never closed.
HandleTable<Session> &Sessions() {
    // A function-local static is built on first use, so the table exists for the first OpenContext
    // whatever the order of static initialisation.
    static HandleTable<Session> table;
    return table;
}

// LoadUsable loads a device and applies its "fail" option.
int LoadUsable(DeviceId id, Device *dev) {
    // A load error wins. Only a loaded device is asked for its fail-option result, and 0 from both
    // means the device is usable.
    int rc = Device::Load(id, dev);
    return rc != 0 ? rc : dev->FailResult();
}

// OnCardSession looks a context up and loads its device, which must
// compute with its own keys.
int OnCardSession(std::uint32_t handle, Session *session, Device *dev) {
    // The context must exist and its device must load and pass its fail option. Only then is
    // oncard checked; a device without it gives QNT_DEVICE_E_NOT_ONCARD.
    if (!Sessions().Get(handle, session)) return QNT_DEVICE_E_HANDLE;
    int rc = LoadUsable(session->id, dev);
    if (rc != 0) return rc;
    return dev->config().oncard ? 0 : QNT_DEVICE_E_NOT_ONCARD;
}

// OpenSessionKey opens the key pair of a context's slot.
int OpenSessionKey(std::uint32_t handle, PkeyPtr *key) {
    // Session and Device are local copies, so the key pair is unsealed afresh with the context's
    // stored password on every call and nothing is cached between calls.
    Session session;
    Device dev;
    int rc = OnCardSession(handle, &session, &dev);
    if (rc != 0) return rc;
    return dev.LoadKeyPair(session.slot, session.password, key);
}

// CopyOut copies |data| to a caller's buffer of capacity *len.
int CopyOut(const unsigned char *data, std::size_t size, unsigned char *out, std::uint32_t *len) {
    // *len is the capacity on the way in and the bytes written on the way out. When it is too
    // small nothing is copied and *len keeps its value: size 256 with *len 128 gives
    // QNT_DEVICE_E_BUFFER.
    if (size > *len) return QNT_DEVICE_E_BUFFER;
    // memcpy is skipped for size 0, so the data pointer of an empty vector is never passed to it.
    if (size > 0) std::memcpy(out, data, size);
    *len = static_cast<std::uint32_t>(size);
    return 0;
}

bool IsEc(EVP_PKEY *key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

// PublicKeyDer encodes the public half of |key|: RSAPublicKey DER for RSA,
// SubjectPublicKeyInfo DER for EC (the bare point would not name its
// curve).
bool PublicKeyDer(EVP_PKEY *key, std::vector<unsigned char> *der) {
    const bool ec = IsEc(key);
    // The first call, with a null output, only measures the length. The second writes at p, and
    // the count it returns must equal that length or the encoding counts as failed.
    int len = ec ? i2d_PUBKEY(key, nullptr) : i2d_PublicKey(key, nullptr);
    if (len <= 0) return false;
    der->resize(static_cast<std::size_t>(len));
    unsigned char *p = der->data();
    return (ec ? i2d_PUBKEY(key, &p) : i2d_PublicKey(key, &p)) == len;
}

PkeyPtr NewRsaKey(std::uint32_t bits) {
    // Returns null when any step fails, including a bit count OpenSSL rejects. The key context is
    // freed on every path.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1)
        return nullptr;
    return PkeyPtr(key);
}

PkeyPtr NewEcKey(const char *curve) {
    // |curve| is an OpenSSL group name; a name OpenSSL does not know fails at set_group_name and
    // yields null.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), curve) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1)
        return nullptr;
    return PkeyPtr(key);
}

// ReplaceKeyPair makes a new pair with |make| and seals it into the
// context's slot in place of the one there; its public key out. Nothing
// is stored when the public key does not fit.
template <typename Make>
int ReplaceKeyPair(std::uint32_t handle, Make make, unsigned char *pub, std::uint32_t *pubLen) {
    Session session;
    Device dev;
    int rc = OnCardSession(handle, &session, &dev);
    // The password may have changed since the context was opened; the new
    // key must be sealed under the current one.
    if (rc == 0) rc = dev.CheckSlotPassword(session.slot, session.password);
    if (rc != 0) return rc;
    // The key is generated only after the context and its password have passed the checks.
    PkeyPtr key = make();
    std::vector<unsigned char> der;
    if (!key || !PublicKeyDer(key.get(), &der)) return QNT_DEVICE_E_CRYPTO;
    // Checked before StoreKeyPair, so a buffer that is too small leaves the slot's old key pair in
    // place, and the final CopyOut cannot fail on size.
    if (der.size() > *pubLen) return QNT_DEVICE_E_BUFFER;
    rc = dev.StoreKeyPair(session.slot, session.password, key.get());
    if (rc != 0) return rc;
    return CopyOut(der.data(), der.size(), pub, pubLen);
}

}  // namespace

int MediaReadFile(DeviceId id, std::uint32_t slot, const char *password, std::int32_t file,
                  std::uint32_t *length, unsigned char *buffer) {
    // *length is zeroed first, so a caller reading it after any error sees 0.
    if (length != nullptr) *length = 0;
    auto pw = PasswordArg(password);
    if (!pw || length == nullptr || buffer == nullptr || !ValidSlot(slot) || !ValidFile(file))
        return QNT_DEVICE_E_ARGUMENT;
    Device dev;
    int rc = LoadUsable(id, &dev);
    // Each step runs only while rc is 0, so the first failure is what gets returned and no file is
    // read without access.
    if (rc == 0) rc = dev.CheckFileAccess(slot, file, *pw);
    std::string data;
    if (rc == 0) rc = dev.ReadFile(slot, file, &data);
    if (rc != 0) return rc;
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());  // at most QNT_DEVICE_FILE_MAX
    *length = static_cast<std::uint32_t>(data.size());
    // Only the key file's copy is wiped from memory before the string is freed.
    if (file == kKeyFile) SecureWipe(&data[0], data.size());
    return 0;
}

int MediaWriteFile(DeviceId id, std::uint32_t slot, const char *password, std::int32_t file,
                   std::uint32_t length, const unsigned char *buffer) {
    auto pw = PasswordArg(password);
    if (!pw || (buffer == nullptr && length > 0) || !ValidSlot(slot) || !ValidFile(file))
        return QNT_DEVICE_E_ARGUMENT;
    // The size is checked before the device is loaded, so an oversized write touches nothing.
    if (length > QNT_DEVICE_FILE_MAX) return QNT_DEVICE_E_TOO_LARGE;
    Device dev;
    int rc = LoadUsable(id, &dev);
    if (rc == 0) rc = dev.CheckFileAccess(slot, file, *pw);
    if (rc != 0) return rc;
    // A null buffer is allowed only with length 0, and then the view is empty rather than a null
    // pointer with a length.
    std::string_view data(reinterpret_cast<const char *>(buffer), buffer ? length : 0);
    return dev.WriteFile(slot, file, data);
}

int ChangeSlotPassword(DeviceId id, std::uint32_t slot, const char *oldPassword, const char *newPassword) {
    auto oldPw = PasswordArg(oldPassword);
    auto newPw = PasswordArg(newPassword);
    // An empty new password is refused, while an empty old one goes on to the check against the
    // stored verifier.
    if (!oldPw || !newPw || newPw->empty() || !ValidSlot(slot)) return QNT_DEVICE_E_ARGUMENT;
    Device dev;
    int rc = LoadUsable(id, &dev);
    if (rc == 0) rc = dev.CheckSlotPassword(slot, *oldPw);
    if (rc != 0) return rc;

    PasswordVerifier verifier;
    // The verifier is made before the key pair is resealed, so a failure here leaves the slot
    // unchanged.
    if (!MakeVerifier(*newPw, &verifier)) return QNT_DEVICE_E_CRYPTO;
    PkeyPtr key;
    // A slot without a key pair only gets a new verifier. A slot with one has its key pair
    // unsealed with the old password and sealed under the new one before the verifier is saved.
    if (dev.HasKeyPair(slot)) {
        rc = dev.LoadKeyPair(slot, *oldPw, &key);
        if (rc == 0) rc = dev.StoreKeyPair(slot, *newPw, key.get());
        if (rc != 0) return rc;
    }
    const std::optional<PasswordVerifier> previous = dev.config().slots[slot - 1];
    dev.config().slots[slot - 1] = verifier;
    rc = dev.SaveConfig();
    // Keep verifier and key pair in step: put the key back under the old
    // password when the new verifier could not be written.
    if (rc != 0 && key) dev.StoreKeyPair(slot, *oldPw, key.get());
    return rc;
}

int PrepareSlot(DeviceId id, std::uint32_t slot, const char *password) {
    auto pw = PasswordArg(password);
    if (!pw || pw->empty() || !ValidSlot(slot)) return QNT_DEVICE_E_ARGUMENT;
    Device dev;
    int rc = LoadUsable(id, &dev);
    if (rc != 0) return rc;
    // A slot that has a verifier must match the password, while a slot with none takes this
    // password as its first. Any other error stops here.
    rc = dev.CheckSlotPassword(slot, *pw);
    if (rc == QNT_DEVICE_E_NO_SLOT_PASSWORD) {
        PasswordVerifier verifier;
        if (!MakeVerifier(*pw, &verifier)) return QNT_DEVICE_E_CRYPTO;
        dev.config().slots[slot - 1] = verifier;
        rc = dev.SaveConfig();
    }
    // Preparing a slot always drops its key pair and then makes sure the info file exists, so a
    // prepared slot starts without keys.
    if (rc == 0) rc = dev.RemoveKeyPair(slot);
    if (rc == 0) rc = dev.EnsureInfoFile(slot);
    return rc;
}

int OpenContext(DeviceId id, std::uint32_t slot, const char *password, std::uint32_t *handle) {
    // *handle is zeroed first, so 0 is what the caller sees after any failure.
    if (handle != nullptr) *handle = 0;
    auto pw = PasswordArg(password);
    if (!pw || handle == nullptr || !ValidSlot(slot)) return QNT_DEVICE_E_ARGUMENT;
    Device dev;
    int rc = LoadUsable(id, &dev);
    if (rc == 0) rc = dev.CheckSlotPassword(slot, *pw);
    if (rc != 0) return rc;
    *handle = Sessions().Add(Session{id, slot, SecretString(pw->data(), pw->size())});
    return 0;
}

int CloseContext(std::uint32_t *handle) {
    if (handle == nullptr) return QNT_DEVICE_E_ARGUMENT;
    // *handle is zeroed before the removal. A 0 handle succeeds without touching the table, so
    // closing the same variable twice returns 0.
    const std::uint32_t h = *handle;
    *handle = 0;
    if (h == 0) return 0;
    return Sessions().Remove(h) ? 0 : QNT_DEVICE_E_HANDLE;
}

int GenerateKeyPair(std::uint32_t handle, std::uint32_t bits, unsigned char *pub, std::uint32_t *pubLen) {
    if (pub == nullptr || pubLen == nullptr) return QNT_DEVICE_E_ARGUMENT;
    // 0 asks for the default size, which then goes through the same range check.
    if (bits == 0) bits = QNT_DEVICE_KEY_BITS_DEFAULT;
    if (bits < QNT_DEVICE_KEY_BITS_MIN || bits > QNT_DEVICE_KEY_BITS_MAX) return QNT_DEVICE_E_ARGUMENT;
    return ReplaceKeyPair(handle, [bits] { return NewRsaKey(bits); }, pub, pubLen);
}

int GenerateKeyPairOfKind(std::uint32_t handle, const char *algorithm, unsigned char *pub,
                          std::uint32_t *pubLen) {
    if (algorithm == nullptr || pub == nullptr || pubLen == nullptr) return QNT_DEVICE_E_ARGUMENT;
    // An unknown algorithm name is an argument error before any context lookup. The kind decides
    // between an EC key on its group and RSA of its fixed size.
    const KeyKindInfo *kind = FindKeyKind(algorithm);
    if (kind == nullptr) return QNT_DEVICE_E_ARGUMENT;
    auto make = [kind] { return kind->IsEc() ? NewEcKey(kind->group) : NewRsaKey(kind->rsaBits); };
    return ReplaceKeyPair(handle, make, pub, pubLen);
}

int PublicKey(std::uint32_t handle, unsigned char *pub, std::uint32_t *pubLen) {
    if (pub == nullptr || pubLen == nullptr) return QNT_DEVICE_E_ARGUMENT;
    PkeyPtr key;
    int rc = OpenSessionKey(handle, &key);
    if (rc != 0) return rc;
    std::vector<unsigned char> der;
    if (!PublicKeyDer(key.get(), &der)) return QNT_DEVICE_E_CRYPTO;
    return CopyOut(der.data(), der.size(), pub, pubLen);
}

int Sign(std::uint32_t handle, const char *digestName, const unsigned char *data, std::uint32_t len,
         unsigned char *sig, std::uint32_t *sigLen) {
    if (digestName == nullptr || (data == nullptr && len > 0) || sig == nullptr || sigLen == nullptr)
        return QNT_DEVICE_E_ARGUMENT;
    // The digest is fetched by name before the key is opened, so an unknown name is an argument
    // error and costs no key unsealing.
    MdPtr md(EVP_MD_fetch(nullptr, digestName, nullptr));
    if (!md) return QNT_DEVICE_E_ARGUMENT;
    PkeyPtr key;
    int rc = OpenSessionKey(handle, &key);
    if (rc != 0) return rc;
    // EVP_PKEY_get_size is the largest signature this key can give, and the buffer must hold that
    // much. *sigLen then gets the actual length, which for ECDSA may be shorter.
    const std::size_t need = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
    if (need > *sigLen) return QNT_DEVICE_E_BUFFER;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;  // owned by ctx
    // Gives EVP_DigestSign a non-null pointer when data is null, which is allowed only with len 0.
    static const unsigned char kEmpty = 0;
    std::size_t sigSize = need;
    // RSA keys sign with PKCS#1 v1.5 padding; EC keys skip the padding call, which applies to RSA
    // only.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md.get(), nullptr, key.get()) != 1 ||
        (!IsEc(key.get()) && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) ||
        EVP_DigestSign(ctx.get(), sig, &sigSize, data ? data : &kEmpty, len) != 1)
        return QNT_DEVICE_E_CRYPTO;
    *sigLen = static_cast<std::uint32_t>(sigSize);
    return 0;
}

int Decrypt(std::uint32_t handle, const unsigned char *in, std::uint32_t inLen, unsigned char *out,
            std::uint32_t *outLen) {
    if (in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr) return QNT_DEVICE_E_ARGUMENT;
    PkeyPtr key;
    int rc = OpenSessionKey(handle, &key);
    if (rc != 0) return rc;
    if (IsEc(key.get())) return QNT_DEVICE_E_CRYPTO;  // an EC key decrypts nothing
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    std::size_t size = 0;
    // The first decrypt call, with a null output, gives an upper bound for the plaintext size. The
    // second writes the plaintext and sets size to its real length, which CopyOut checks against
    // *outLen.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in, inLen) != 1)
        return QNT_DEVICE_E_CRYPTO;
    SecretBytes plain(size);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &size, in, inLen) != 1) return QNT_DEVICE_E_CRYPTO;
    return CopyOut(plain.data(), size, out, outLen);
}

int CreateDevice(DeviceId id, const char *password, int oncard) {
    auto pw = PasswordArg(password);
    if (!pw || pw->empty()) return QNT_DEVICE_E_ARGUMENT;
    // Any nonzero oncard counts as true.
    return Device::Create(id, *pw, oncard != 0);
}

int SetOption(DeviceId id, const char *name, const char *value) {
    if (name == nullptr || value == nullptr) return QNT_DEVICE_E_ARGUMENT;
    Device dev;
    // Loaded with Device::Load rather than LoadUsable, so options can be set even on a device
    // whose fail option makes the other calls fail.
    int rc = Device::Load(id, &dev);
    if (rc != 0) return rc;
    const std::string_view n(name), v(value);
    DeviceConfig &config = dev.config();
    // fail takes any mode ParseFailMode accepts, while export_forbidden and oncard take only "0"
    // or "1". Any other name or value is an argument error and nothing is saved.
    if (n == "fail") {
        auto mode = ParseFailMode(v);
        if (!mode) return QNT_DEVICE_E_ARGUMENT;
        config.fail = *mode;
    } else if ((n == "export_forbidden" || n == "oncard") && (v == "0" || v == "1")) {
        (n == "oncard" ? config.oncard : config.exportForbidden) = v == "1";
    } else {
        return QNT_DEVICE_E_ARGUMENT;
    }
    rc = dev.SaveConfig();
    // export_forbidden is also applied to the device, but only after the config has been saved; a
    // save failure skips it.
    if (rc == 0 && n == "export_forbidden") rc = dev.ApplyExportFlag();
    return rc;
}

int DescribeDevice(DeviceId id, char *text, std::uint32_t size) {
    if (text == nullptr || size == 0) return QNT_DEVICE_E_ARGUMENT;
    // text is an empty string on every error after the argument check.
    text[0] = '\0';
    Device dev;
    int rc = Device::Load(id, &dev);
    if (rc != 0) return rc;
    const std::string out = dev.Describe();
    // At most size - 1 characters fit beside the terminator. A 10-character description with size
    // 8 copies 7, ends with '\0' and returns QNT_DEVICE_E_BUFFER, while size 11 copies all 10 and
    // returns 0.
    const std::size_t n = out.size() < size ? out.size() : size - 1;
    std::memcpy(text, out.data(), n);
    text[n] = '\0';
    return n == out.size() ? 0 : QNT_DEVICE_E_BUFFER;
}

int RemoveDevice(DeviceId id) { return Device::Remove(id); }

}  // namespace qnt::device
