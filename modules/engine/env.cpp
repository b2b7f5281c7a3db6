// env.cpp - opening and closing engine contexts: Crypt_InitEnvironmentEx,
// Crypt_InitEnvironment, Crypt_ClearEnvironment.
#include <type_traits>

#include "qnt/engine.h"
#include "context.h"
#include "device_seam.h"
#include "secure.h"

namespace qnt::engine {
CryptCtx OpenContext(std::unique_ptr<DeviceKeys> device);
bool CloseContext(CryptCtx handle);
}  // namespace qnt::engine

using namespace qnt::engine;

// Opens a new context and writes its handle to |*ctx|; whatever |*ctx|
// held before stays open. Device 0 is a software context; any other device
// number binds the context to that key device and fails while none can be
// bound. |flag| is passed as 1 by every caller and has no other meaning.
extern "C" QNT_ENGINE_EXPORT int Crypt_InitEnvironmentEx(CryptCtx *ctx, int device,
                                                         const char *password, uint16_t port,
                                                         uint16_t reader, uint32_t slot,
                                                         int /*flag*/) {
    if (ctx == nullptr || device < 0) return kErrParam;
    std::unique_ptr<DeviceKeys> keys;
    if (device != 0) {
        if (password == nullptr) return kErrParam;
        keys = OpenDeviceKeys(device, password, port, reader, slot);
        if (keys == nullptr) return kErrDevice;
    }
    CryptCtx handle = OpenContext(std::move(keys));
    if (handle == 0) return kErrContext;
    *ctx = handle;
    return kOk;
}
static_assert(std::is_same_v<decltype(&Crypt_InitEnvironmentEx), Crypt_InitEnvironmentEx_fn>);

// Opens a new software context.
extern "C" QNT_ENGINE_EXPORT int Crypt_InitEnvironment(CryptCtx *ctx, int /*flag*/) {
    return Crypt_InitEnvironmentEx(ctx, 0, "", 0, 0, 0, 1);
}
static_assert(std::is_same_v<decltype(&Crypt_InitEnvironment), Crypt_InitEnvironment_fn>);

// Closes |*ctx|, wiping all it owned, and sets |*ctx| to 0. Handle 0 is
// "no context": clearing it again is a no-op that succeeds, so a caller may
// clear twice. Any other handle that is not open fails and is left as it was.
extern "C" QNT_ENGINE_EXPORT int Crypt_ClearEnvironment(CryptCtx *ctx) {
    if (ctx == nullptr) return kErrParam;
    if (*ctx == 0) return kOk;
    if (!CloseContext(*ctx)) return kErrContext;
    *ctx = 0;
    return kOk;
}
static_assert(std::is_same_v<decltype(&Crypt_ClearEnvironment), Crypt_ClearEnvironment_fn>);
