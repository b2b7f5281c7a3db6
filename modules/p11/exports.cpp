// exports.cpp - the C entry points of the PKCS#11 device modules.
//
// What the modules do, in short (the card configuration keys are in
// qnt/p11.h):
//  - A device (reader, port) is a token of a PKCS#11 module: the card
//    type section of the reader names the module and the tokens it
//    covers, the port picks one of them by slot id.
//  - Key slot k's files are token objects "qnt slot<k> file<n>"; files 0
//    and 3 are public, 1 and 2 private; file 0 is also kept as an X.509
//    certificate object. Files are at most 2048 bytes and a read never
//    writes more than that into the caller's buffer.
//  - The slot password is the user PIN (C_Login); changing it is
//    C_SetPIN; a wrong or locked PIN gives QNT_DEVICE_E_PASSWORD. The
//    public-file password reads and writes files 0 and 3 without a login.
//  - Key pairs are generated on the token and stay there: signing and RSA
//    decryption run on the token (C_Sign, C_Decrypt); EC signatures are
//    hashed here and DER-encoded from the token's r||s.
//  - The PKCS#11 module is loaded and initialised once per process; every
//    call opens its own session and closes it on every path. A module
//    finalised meanwhile is initialised again once; a token that is gone
//    gives QNT_DEVICE_E_NO_DEVICE.
//  - A login belongs to the whole process, so the calls of one module run
//    one at a time. The media driver and the CSP are two modules: use one
//    token from one thread at a time, as with every key device (two
//    tokens from two threads are fine).
//
// One source for both modules; compile definitions choose the exports:
//   QNT_P11_MEDIA  qntp11: MediaRead/Write/ChangePassword/Init, base and Ex
//   QNT_P11_CSP    qntp11csp: CSP_Init(Ex), CSP_End(Ex), MediaRead(Ex) and
//                  the device-key calls
// The administration calls and QntP11_ListTokens are in both.
#include <cstdint>
#include <type_traits>

#include "p11_keys.h"
#include "p11_ops.h"
#include "qnt/device.h"
#include "qnt/p11.h"

#define QNT_P11_EXPORT extern "C" __attribute__((visibility("default")))

using qnt::p11::DeviceId;

namespace {

// Used only by the exports a module's compile definitions choose.
[[maybe_unused]] constexpr std::uint32_t kBaseSlot = 1;
[[maybe_unused]] constexpr std::uint16_t kDefaultPort = 1;

DeviceId Id(std::uint16_t port, std::uint16_t reader) { return DeviceId{port, reader}; }

// The base MediaInit has no reader argument of its own: its second
// argument (0 from every caller) is taken as the reader number.
[[maybe_unused]] bool ReaderArg(std::int32_t value, std::uint16_t *reader) {
    if (value < 0 || value > 0xFFFF) return false;
    *reader = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

QNT_P11_EXPORT int MediaRead(std::uint16_t port, const char *password, std::int32_t file, std::int32_t,
                             std::uint32_t *length, unsigned char *buffer, std::uint16_t reader) {
    return qnt::p11::MediaReadFile(Id(port, reader), kBaseSlot, password, file, length, buffer);
}

QNT_P11_EXPORT int MediaReadEx(std::uint16_t port, std::uint32_t slot, const char *password, std::int32_t file,
                               std::uint32_t *length, unsigned char *buffer, std::uint16_t reader) {
    return qnt::p11::MediaReadFile(Id(port, reader), slot, password, file, length, buffer);
}

#if defined(QNT_P11_MEDIA)
QNT_P11_EXPORT int MediaWrite(std::uint16_t port, const char *password, std::int32_t file, std::int32_t,
                              std::uint32_t length, const unsigned char *buffer, std::uint16_t reader) {
    return qnt::p11::MediaWriteFile(Id(port, reader), kBaseSlot, password, file, length, buffer);
}

QNT_P11_EXPORT int MediaChangePassword(std::uint16_t port, const char *oldPassword, const char *newPassword,
                                       std::uint16_t reader) {
    return qnt::p11::ChangePin(Id(port, reader), kBaseSlot, oldPassword, newPassword);
}

QNT_P11_EXPORT int MediaInit(std::uint16_t port, std::int32_t reader, std::int32_t, const char *password,
                             std::int32_t) {
    std::uint16_t r = 0;
    if (!ReaderArg(reader, &r)) return QNT_DEVICE_E_ARGUMENT;
    return qnt::p11::PrepareSlot(Id(port, r), kBaseSlot, password);
}

QNT_P11_EXPORT int MediaWriteEx(std::uint16_t port, std::uint32_t slot, const char *password, std::int32_t file,
                                std::uint32_t length, const unsigned char *buffer, std::uint16_t reader) {
    return qnt::p11::MediaWriteFile(Id(port, reader), slot, password, file, length, buffer);
}

QNT_P11_EXPORT int MediaChangePasswordEx(std::uint16_t port, std::uint32_t slot, const char *oldPassword,
                                         const char *newPassword, std::uint16_t reader) {
    return qnt::p11::ChangePin(Id(port, reader), slot, oldPassword, newPassword);
}

QNT_P11_EXPORT int MediaInitEx(std::uint16_t port, std::uint32_t slot, std::int32_t reader, std::int32_t,
                               const char *password, std::int32_t) {
    std::uint16_t r = 0;
    if (!ReaderArg(reader, &r)) return QNT_DEVICE_E_ARGUMENT;
    return qnt::p11::PrepareSlot(Id(port, r), slot, password);
}
#endif

#if defined(QNT_P11_CSP)
QNT_P11_EXPORT int CSP_Init(std::uint32_t *context, std::int32_t port, const char *password) {
    if (port < 0 || port > 0xFFFF) {
        if (context != nullptr) *context = 0;
        return QNT_DEVICE_E_ARGUMENT;
    }
    const std::uint16_t p = port == 0 ? kDefaultPort : static_cast<std::uint16_t>(port);
    return qnt::p11::OpenContext(Id(p, 0), kBaseSlot, password, context);
}

QNT_P11_EXPORT int CSP_End(std::uint32_t *context) { return qnt::p11::CloseContext(context); }

QNT_P11_EXPORT int CSP_InitEx(std::uint32_t *context, std::uint16_t port, std::uint16_t reader, std::uint32_t slot,
                              std::int32_t, const char *password) {
    return qnt::p11::OpenContext(Id(port, reader), slot, password, context);
}

QNT_P11_EXPORT int CSP_EndEx(std::uint32_t *context) { return qnt::p11::CloseContext(context); }

QNT_P11_EXPORT int QntDevice_Open(std::uint16_t port, std::uint16_t reader, std::uint32_t slot,
                                  const char *password, std::uint32_t *handle) {
    return qnt::p11::OpenContext(Id(port, reader), slot, password, handle);
}

QNT_P11_EXPORT int QntDevice_Close(std::uint32_t *handle) { return qnt::p11::CloseContext(handle); }

QNT_P11_EXPORT int QntDevice_GenerateKeyPair(std::uint32_t handle, std::uint32_t bits, unsigned char *pub,
                                             std::uint32_t *pubLen) {
    return qnt::p11::GenerateKeyPair(handle, bits, pub, pubLen);
}

QNT_P11_EXPORT int QntDevice_GenerateKeyPairEx(std::uint32_t handle, const char *algorithm, unsigned char *pub,
                                               std::uint32_t *pubLen) {
    return qnt::p11::GenerateKeyPairEx(handle, algorithm, pub, pubLen);
}

QNT_P11_EXPORT int QntDevice_PublicKey(std::uint32_t handle, unsigned char *pub, std::uint32_t *pubLen) {
    return qnt::p11::PublicKey(handle, pub, pubLen);
}

QNT_P11_EXPORT int QntDevice_Sign(std::uint32_t handle, const char *digestName, const unsigned char *data,
                                  std::uint32_t len, unsigned char *sig, std::uint32_t *sigLen) {
    return qnt::p11::Sign(handle, digestName, data, len, sig, sigLen);
}

QNT_P11_EXPORT int QntDevice_Decrypt(std::uint32_t handle, const unsigned char *in, std::uint32_t inLen,
                                     unsigned char *out, std::uint32_t *outLen) {
    return qnt::p11::Decrypt(handle, in, inLen, out, outLen);
}
#endif

QNT_P11_EXPORT int QntDevice_Create(std::uint16_t port, std::uint16_t reader, const char *password, int oncard) {
    return qnt::p11::CreateDevice(Id(port, reader), password, oncard);
}

QNT_P11_EXPORT int QntDevice_Describe(std::uint16_t port, std::uint16_t reader, char *text, std::uint32_t size) {
    return qnt::p11::DescribeDevice(Id(port, reader), text, size);
}

QNT_P11_EXPORT int QntDevice_Remove(std::uint16_t port, std::uint16_t reader) {
    return qnt::p11::RemoveDevice(Id(port, reader));
}

QNT_P11_EXPORT int QntP11_ListTokens(char *text, std::uint32_t size) { return qnt::p11::ListTokens(text, size); }

// The definitions above must match the pointer types callers use.
#define QNT_P11_SAME_TYPE(name) static_assert(std::is_same_v<decltype(&name), name##_fn>, #name)
QNT_P11_SAME_TYPE(MediaRead);
QNT_P11_SAME_TYPE(MediaReadEx);
#if defined(QNT_P11_MEDIA)
QNT_P11_SAME_TYPE(MediaWrite);
QNT_P11_SAME_TYPE(MediaChangePassword);
QNT_P11_SAME_TYPE(MediaInit);
QNT_P11_SAME_TYPE(MediaWriteEx);
QNT_P11_SAME_TYPE(MediaChangePasswordEx);
QNT_P11_SAME_TYPE(MediaInitEx);
#endif
#if defined(QNT_P11_CSP)
QNT_P11_SAME_TYPE(CSP_Init);
QNT_P11_SAME_TYPE(CSP_End);
QNT_P11_SAME_TYPE(CSP_InitEx);
QNT_P11_SAME_TYPE(CSP_EndEx);
QNT_P11_SAME_TYPE(QntDevice_Open);
QNT_P11_SAME_TYPE(QntDevice_Close);
QNT_P11_SAME_TYPE(QntDevice_GenerateKeyPair);
QNT_P11_SAME_TYPE(QntDevice_PublicKey);
QNT_P11_SAME_TYPE(QntDevice_Sign);
QNT_P11_SAME_TYPE(QntDevice_Decrypt);
static_assert(std::is_same_v<decltype(&QntDevice_GenerateKeyPairEx), QntP11_GenerateKeyPairEx_fn>,
              "QntDevice_GenerateKeyPairEx");
#endif
QNT_P11_SAME_TYPE(QntDevice_Create);
QNT_P11_SAME_TYPE(QntDevice_Describe);
QNT_P11_SAME_TYPE(QntDevice_Remove);
QNT_P11_SAME_TYPE(QntP11_ListTokens);
