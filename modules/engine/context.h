// context.h - engine contexts: the 32-bit handles behind CryptCtx.
//
// A context is opened by Crypt_InitEnvironmentEx / Crypt_InitEnvironment
// and closed by Crypt_ClearEnvironment. Handles are small non-zero numbers
// that are never reused while the module is loaded, so a stale handle is
// always recognised. Everything a context owns (cached keys, the software
// key pair "keypair.out", the CRL walk, a device binding) is released and
// wiped when it is cleared.
#ifndef QNT_ENGINE_CONTEXT_H
#define QNT_ENGINE_CONTEXT_H

#include <memory>

#include "qnt/engine.h"

namespace qnt::engine {

class Context;

// LookupContext returns the open context named by |handle|, or null.
Context *LookupContext(CryptCtx handle);

// Per-context state owned by other parts of the engine (the CRL walk).
// The context destroys it when it is cleared or replaced.
struct ContextSlot {
    virtual ~ContextSlot() = default;
};
enum class SlotKind { kCrlWalk = 0, kCount };
void SetContextSlot(Context *ctx, SlotKind kind, std::unique_ptr<ContextSlot> slot);
ContextSlot *GetContextSlot(Context *ctx, SlotKind kind);

}  // namespace qnt::engine

#endif  // QNT_ENGINE_CONTEXT_H
