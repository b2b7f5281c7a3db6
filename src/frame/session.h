// session.h - process-global state of the crypto engine session.
//
// The library keeps one crypto engine module loaded for the life of the
// process and one engine context open in it (QNT_InitEnvironment). Beside
// them live the device selection (which key medium the next signing or
// private-key decryption uses and where it sits), the password of an
// on-card key and the loaded software private key. All of it is
// process-global and unlocked: the library is used from one thread at a
// time.
//
// The engine operations (frame/engine.h) read this state; the key device
// selection and key loading code fill it. Secrets (CardPassword,
// LoadedPrivateKey) are wiped with SecureWipe whenever they are
// cleared or replaced.
#ifndef QNT_FRAME_SESSION_H
#define QNT_FRAME_SESSION_H

#include <cstddef>
#include <cstdint>

#include "qnt/engine.h"
#include "platform/module.h"
#include "platform/secure.h"

namespace qnt {

// The engine module's Windows name (loaded as ra_dedav.so, see module.h).
constexpr char kEngineModuleName[] = "RA_Dedav.dll";
// The name under which the engine finds the key pair on a device; passed
// with CardPassword wherever an on-card key is used.
constexpr char kOnCardKeyPair[] = "keypair.db1";

// Room of CardPassword, terminator included.
constexpr std::size_t kCardPasswordSize = 12;
// Room of LoadedPrivateKey.
constexpr std::size_t kLoadedKeyCapacity = 2048;

// DeviceSelection: the selected key medium. QNT_InitEnvironment resets it
// to the defaults below; selecting a key device fills it.
struct DeviceSelection {
    // Driver library of the selected device type, owned by the device
    // selection code (null: none).
    void *driverHandle = nullptr;
    // Port of the selected device.
    std::uint16_t port = 1;
    // Reader number (bits 8-15 of the selected medium code); the engine
    // receives it as a 16-bit value.
    std::uint32_t reader = 0;
    // Key slot on the device.
    std::uint32_t keySlot = 1;
    // 0: the next operation uses LoadedPrivateKey; otherwise the device
    // number the engine context is bound to for exactly one operation.
    std::uint32_t onCardDevice = 0;
    // "SaveCertEnabled" of the selected device type.
    std::uint32_t saveCertEnabled = 0;
    // "Algorithm" of the selected device type.
    std::uint32_t algorithm = 0;
};

// LoadedKey: DER private key bytes and their length.
struct LoadedKey {
    unsigned char der[kLoadedKeyCapacity];
    std::uint32_t length;
};

// EngineModule is the engine module owner. It is created on first use and
// never destroyed, so the engine stays loaded until the process ends.
Module &EngineModule();

// EngineContext is the engine context handle (0: none open). Its address
// is what Crypt_InitEnvironmentEx and Crypt_ClearEnvironment receive.
CryptCtx &EngineContext();

// Device is the current device selection.
DeviceSelection &Device();

// ResetDeviceSelection sets the fields that QNT_InitEnvironment resets:
// onCardDevice 0, reader 0, key slot 1, port 1, save-certificate flag 0.
// The driver handle and the algorithm flag are left alone.
void ResetDeviceSelection();

// CardPassword is the zero-terminated password of the on-card key, a
// buffer of kCardPasswordSize bytes (empty text when none is set).
char *CardPassword();

// SetCardPassword copies |text| into CardPassword, cut to
// kCardPasswordSize - 1 bytes, after wiping the previous one. Null sets
// the empty text.
void SetCardPassword(const char *text);

// LoadedPrivateKey is the loaded software private key (length 0: none).
LoadedKey &LoadedPrivateKey();

// SetLoadedPrivateKey replaces the loaded key with |length| bytes at
// |der|, wiping the previous one. Returns false, leaving no key loaded,
// when |length| exceeds kLoadedKeyCapacity or |der| is null with a
// non-zero length.
bool SetLoadedPrivateKey(const unsigned char *der, std::size_t length);

// ClearLoadedKey wipes LoadedPrivateKey and sets its length to 0.
void ClearLoadedKey();

// WipeKeyState wipes both secrets: CardPassword and LoadedPrivateKey.
void WipeKeyState();

}  // namespace qnt

#endif  // QNT_FRAME_SESSION_H
