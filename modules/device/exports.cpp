// exports.cpp - the C entry points of the key-device modules.
//
// One source for all four modules; compile definitions choose what each
// exports (see CMakeLists.txt and qnt/device.h):
//   QNT_DEVICE_MEDIA_READ     MediaRead
//   QNT_DEVICE_MEDIA_BASE     MediaWrite, MediaChangePassword, MediaInit
//   QNT_DEVICE_MEDIA_READ_EX  MediaReadEx
//   QNT_DEVICE_MEDIA_EX       MediaWriteEx, MediaChangePasswordEx, MediaInitEx
//   QNT_DEVICE_CSP_BASE       CSP_Init, CSP_End
//   QNT_DEVICE_CSP_EX         CSP_InitEx, CSP_EndEx
//   QNT_DEVICE_KEYS           QntDevice_Open … QntDevice_Decrypt
// The administration calls are exported from every module. Each entry
// point only turns its arguments into a DeviceId and calls the operation
// in device_session.cpp; the base generation always means slot 1.
#include <cstdint>
#include <type_traits>

#include "qnt/device.h"
#include "device_session.h"

// extern "C" keeps the exported names unmangled, and default visibility exports the symbol even
// when the module is built with hidden symbols by default.
#define QNT_DEVICE_EXPORT extern "C" __attribute__((visibility("default")))

using qnt::device::DeviceId;

namespace {

// Used only by the exports a module's compile definitions choose.
[[maybe_unused]] constexpr std::uint32_t kBaseSlot = 1;
// CSP_Init maps a port of 0 to this port; no other entry point applies it.
[[maybe_unused]] constexpr std::uint16_t kDefaultPort = 1;

// The arguments are aggregate-initialised in field order (port, then reader). Swapping them in a
// call would compile and silently address another device.
DeviceId Id(std::uint16_t port, std::uint16_t reader) { return DeviceId{port, reader}; }

// The base MediaInit has no reader argument of its own: its second
// argument (0 from every caller) is taken as the reader number.
[[maybe_unused]] bool ReaderArg(std::int32_t value, std::uint16_t *reader) {
    // The range check refuses values a plain cast would wrap. For example, 70000 would otherwise
    // become reader 4464 (70000 - 65536), and -1 would become 65535.
    if (value < 0 || value > 0xFFFF) return false;
    *reader = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

#if defined(QNT_DEVICE_MEDIA_READ)
// The unnamed fifth argument is ignored. The slot is always 1, and the length pointer and buffer
// go to MediaReadFile unchanged.
QNT_DEVICE_EXPORT int MediaRead(std::uint16_t port, const char *password, std::int32_t file, std::int32_t,
                                std::uint32_t *length, unsigned char *buffer, std::uint16_t reader) {
    return qnt::device::MediaReadFile(Id(port, reader), kBaseSlot, password, file, length, buffer);
}
#endif

#if defined(QNT_DEVICE_MEDIA_BASE)
// As with MediaRead, the unnamed fourth argument is ignored and the write goes to slot 1.
QNT_DEVICE_EXPORT int MediaWrite(std::uint16_t port, const char *password, std::int32_t file, std::int32_t,
                                 std::uint32_t length, const unsigned char *buffer, std::uint16_t reader) {
    return qnt::device::MediaWriteFile(Id(port, reader), kBaseSlot, password, file, length, buffer);
}

// Changes only the slot 1 password of the device at this reader and port.
QNT_DEVICE_EXPORT int MediaChangePassword(std::uint16_t port, const char *oldPassword, const char *newPassword,
                                          std::uint16_t reader) {
    return qnt::device::ChangeSlotPassword(Id(port, reader), kBaseSlot, oldPassword, newPassword);
}

// The third and fifth arguments are ignored. The reader arrives as a signed 32-bit value and must
// pass ReaderArg before any device is touched.
QNT_DEVICE_EXPORT int MediaInit(std::uint16_t port, std::int32_t reader, std::int32_t, const char *password,
                                std::int32_t) {
    std::uint16_t r = 0;
    // An out-of-range reader fails here with QNT_DEVICE_E_ARGUMENT, before PrepareSlot runs.
    if (!ReaderArg(reader, &r)) return QNT_DEVICE_E_ARGUMENT;
    return qnt::device::PrepareSlot(Id(port, r), kBaseSlot, password);
}
#endif

#if defined(QNT_DEVICE_MEDIA_READ_EX)
// The slot comes from the caller and is passed on as given; no slot check happens in this
// function.
QNT_DEVICE_EXPORT int MediaReadEx(std::uint16_t port, std::uint32_t slot, const char *password, std::int32_t file,
                                  std::uint32_t *length, unsigned char *buffer, std::uint16_t reader) {
    return qnt::device::MediaReadFile(Id(port, reader), slot, password, file, length, buffer);
}
#endif

#if defined(QNT_DEVICE_MEDIA_EX)
QNT_DEVICE_EXPORT int MediaWriteEx(std::uint16_t port, std::uint32_t slot, const char *password, std::int32_t file,
                                   std::uint32_t length, const unsigned char *buffer, std::uint16_t reader) {
    return qnt::device::MediaWriteFile(Id(port, reader), slot, password, file, length, buffer);
}

QNT_DEVICE_EXPORT int MediaChangePasswordEx(std::uint16_t port, std::uint32_t slot, const char *oldPassword,
                                            const char *newPassword, std::uint16_t reader) {
    return qnt::device::ChangeSlotPassword(Id(port, reader), slot, oldPassword, newPassword);
}

// Same reader handling as MediaInit, but the slot comes from the caller.
QNT_DEVICE_EXPORT int MediaInitEx(std::uint16_t port, std::uint32_t slot, std::int32_t reader, std::int32_t,
                                  const char *password, std::int32_t) {
    std::uint16_t r = 0;
    if (!ReaderArg(reader, &r)) return QNT_DEVICE_E_ARGUMENT;
    return qnt::device::PrepareSlot(Id(port, r), slot, password);
}
#endif

#if defined(QNT_DEVICE_CSP_BASE)
// The port arrives as a signed 32-bit value, and the reader is always 0.
QNT_DEVICE_EXPORT int CSP_Init(std::uint32_t *context, std::int32_t port, const char *password) {
    // On an out-of-range port the context is set to 0 when a pointer was given, so the caller is
    // not left holding an earlier value.
    if (port < 0 || port > 0xFFFF) {
        if (context != nullptr) *context = 0;
        return QNT_DEVICE_E_ARGUMENT;
    }
    // Port 0 means the default port. For example, CSP_Init(&ctx, 0, pw) opens reader 0, port 1,
    // slot 1, while CSP_Init(&ctx, 3, pw) opens reader 0, port 3.
    const std::uint16_t p = port == 0 ? kDefaultPort : static_cast<std::uint16_t>(port);
    return qnt::device::OpenContext(Id(p, 0), kBaseSlot, password, context);
}

// CSP_End and CSP_EndEx both close through CloseContext, whichever call opened the context.
QNT_DEVICE_EXPORT int CSP_End(std::uint32_t *context) { return qnt::device::CloseContext(context); }
#endif

#if defined(QNT_DEVICE_CSP_EX)
// The fifth argument is ignored. Unlike CSP_Init, port 0 is passed through as port 0.
QNT_DEVICE_EXPORT int CSP_InitEx(std::uint32_t *context, std::uint16_t port, std::uint16_t reader,
                                 std::uint32_t slot, std::int32_t, const char *password) {
    return qnt::device::OpenContext(Id(port, reader), slot, password, context);
}

QNT_DEVICE_EXPORT int CSP_EndEx(std::uint32_t *context) { return qnt::device::CloseContext(context); }
#endif

#if defined(QNT_DEVICE_KEYS)
// Handles from this call and from CSP_InitEx come from the same OpenContext call, so either close
// call accepts them.
QNT_DEVICE_EXPORT int QntDevice_Open(std::uint16_t port, std::uint16_t reader, std::uint32_t slot,
                                     const char *password, std::uint32_t *handle) {
    return qnt::device::OpenContext(Id(port, reader), slot, password, handle);
}

QNT_DEVICE_EXPORT int QntDevice_Close(std::uint32_t *handle) { return qnt::device::CloseContext(handle); }

// The handle is passed by value; the public-key buffer and its length pointer go to
// GenerateKeyPair unchanged.
QNT_DEVICE_EXPORT int QntDevice_GenerateKeyPair(std::uint32_t handle, std::uint32_t bits, unsigned char *pub,
                                                std::uint32_t *pubLen) {
    return qnt::device::GenerateKeyPair(handle, bits, pub, pubLen);
}

// Takes an algorithm name in place of a bit count; interpreting the name is left to
// GenerateKeyPairOfKind.
QNT_DEVICE_EXPORT int QntDevice_GenerateKeyPairEx(std::uint32_t handle, const char *algorithm,
                                                  unsigned char *pub, std::uint32_t *pubLen) {
    return qnt::device::GenerateKeyPairOfKind(handle, algorithm, pub, pubLen);
}

QNT_DEVICE_EXPORT int QntDevice_PublicKey(std::uint32_t handle, unsigned char *pub, std::uint32_t *pubLen) {
    return qnt::device::PublicKey(handle, pub, pubLen);
}

// The digest name, data and signature buffers go to Sign unchanged.
QNT_DEVICE_EXPORT int QntDevice_Sign(std::uint32_t handle, const char *digestName, const unsigned char *data,
                                     std::uint32_t len, unsigned char *sig, std::uint32_t *sigLen) {
    return qnt::device::Sign(handle, digestName, data, len, sig, sigLen);
}

QNT_DEVICE_EXPORT int QntDevice_Decrypt(std::uint32_t handle, const unsigned char *in, std::uint32_t inLen,
                                        unsigned char *out, std::uint32_t *outLen) {
    return qnt::device::Decrypt(handle, in, inLen, out, outLen);
}
#endif

// The administration calls sit outside every #if block, so each module exports them. The oncard
// flag is passed to CreateDevice as the int received.
QNT_DEVICE_EXPORT int QntDevice_Create(std::uint16_t port, std::uint16_t reader, const char *password, int oncard) {
    return qnt::device::CreateDevice(Id(port, reader), password, oncard);
}

QNT_DEVICE_EXPORT int QntDevice_SetOption(std::uint16_t port, std::uint16_t reader, const char *name,
                                          const char *value) {
    return qnt::device::SetOption(Id(port, reader), name, value);
}

// The size is that of the caller's text buffer and is passed to DescribeDevice with it.
QNT_DEVICE_EXPORT int QntDevice_Describe(std::uint16_t port, std::uint16_t reader, char *text, std::uint32_t size) {
    return qnt::device::DescribeDevice(Id(port, reader), text, size);
}

// Removes the whole device at this reader and port.
QNT_DEVICE_EXPORT int QntDevice_Remove(std::uint16_t port, std::uint16_t reader) {
    return qnt::device::RemoveDevice(Id(port, reader));
}

// The definitions above must match the pointer types callers use.
#define QNT_DEVICE_SAME_TYPE(name) static_assert(std::is_same_v<decltype(&name), name##_fn>, #name)
#if defined(QNT_DEVICE_MEDIA_READ)
// Each check sits under the same condition as its definition, so a module checks only what it
// exports. It compares the function's pointer type with the matching name##_fn type, and a
// signature change fails the build.
QNT_DEVICE_SAME_TYPE(MediaRead);
#endif
#if defined(QNT_DEVICE_MEDIA_BASE)
QNT_DEVICE_SAME_TYPE(MediaWrite);
QNT_DEVICE_SAME_TYPE(MediaChangePassword);
QNT_DEVICE_SAME_TYPE(MediaInit);
#endif
#if defined(QNT_DEVICE_MEDIA_READ_EX)
QNT_DEVICE_SAME_TYPE(MediaReadEx);
#endif
#if defined(QNT_DEVICE_MEDIA_EX)
QNT_DEVICE_SAME_TYPE(MediaWriteEx);
QNT_DEVICE_SAME_TYPE(MediaChangePasswordEx);
QNT_DEVICE_SAME_TYPE(MediaInitEx);
#endif
#if defined(QNT_DEVICE_CSP_BASE)
QNT_DEVICE_SAME_TYPE(CSP_Init);
QNT_DEVICE_SAME_TYPE(CSP_End);
#endif
#if defined(QNT_DEVICE_CSP_EX)
QNT_DEVICE_SAME_TYPE(CSP_InitEx);
QNT_DEVICE_SAME_TYPE(CSP_EndEx);
#endif
#if defined(QNT_DEVICE_KEYS)
QNT_DEVICE_SAME_TYPE(QntDevice_Open);
QNT_DEVICE_SAME_TYPE(QntDevice_Close);
QNT_DEVICE_SAME_TYPE(QntDevice_GenerateKeyPair);
QNT_DEVICE_SAME_TYPE(QntDevice_GenerateKeyPairEx);
QNT_DEVICE_SAME_TYPE(QntDevice_PublicKey);
QNT_DEVICE_SAME_TYPE(QntDevice_Sign);
QNT_DEVICE_SAME_TYPE(QntDevice_Decrypt);
#endif
// These four are checked unconditionally, matching their unconditional definitions.
QNT_DEVICE_SAME_TYPE(QntDevice_Create);
QNT_DEVICE_SAME_TYPE(QntDevice_SetOption);
QNT_DEVICE_SAME_TYPE(QntDevice_Describe);
QNT_DEVICE_SAME_TYPE(QntDevice_Remove);
