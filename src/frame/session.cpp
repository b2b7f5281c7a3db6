// session.cpp - process-global state of the crypto engine session.
#include "frame/session.h"

#include <cstring>

namespace qnt {
namespace {

CryptCtx g_context = 0;
DeviceSelection g_device;
char g_card_password[kCardPasswordSize] = {};
LoadedKey g_loaded_key = {};

}  // namespace

Module &EngineModule() {
    // Never deleted: the engine must outlive every static destructor that
    // might still reach it, and unloading it is never wanted.
    static Module *module = new Module();
    return *module;
}

CryptCtx &EngineContext() { return g_context; }

DeviceSelection &Device() { return g_device; }

void ResetDeviceSelection() {
    g_device.onCardDevice = 0;
    g_device.reader = 0;
    g_device.keySlot = 1;
    g_device.port = 1;
    g_device.saveCertEnabled = 0;
}

char *CardPassword() { return g_card_password; }

void SetCardPassword(const char *text) {
    SecureWipe(g_card_password, sizeof g_card_password);
    if (text == nullptr) return;
    std::size_t n = strnlen(text, kCardPasswordSize - 1);
    std::memcpy(g_card_password, text, n);
}

LoadedKey &LoadedPrivateKey() { return g_loaded_key; }

bool SetLoadedPrivateKey(const unsigned char *der, std::size_t length) {
    ClearLoadedKey();
    if (length > kLoadedKeyCapacity || (der == nullptr && length != 0)) return false;
    if (length != 0) std::memcpy(g_loaded_key.der, der, length);
    g_loaded_key.length = static_cast<std::uint32_t>(length);
    return true;
}

void ClearLoadedKey() {
    SecureWipe(g_loaded_key.der, sizeof g_loaded_key.der);
    g_loaded_key.length = 0;
}

void WipeKeyState() {
    SecureWipe(g_card_password, sizeof g_card_password);
    ClearLoadedKey();
}

}  // namespace qnt
