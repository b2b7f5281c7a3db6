// context.cpp - the table of open engine contexts behind CryptCtx handles.
//
// Handles count up from 1 and are never reused while the module is
// loaded, so a handle that was cleared stays unknown for good. The table
// is guarded by a mutex; one context is used by one caller at a time (the
// library's calls on its context never overlap).
#include "context.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "device_seam.h"
#include "keys.h"

namespace qnt::engine {

class Context {
  public:
    explicit Context(std::unique_ptr<DeviceKeys> device) : device_(std::move(device)) {}

    ContextKeys keys;
    std::array<std::unique_ptr<ContextSlot>, static_cast<size_t>(SlotKind::kCount)> slots;
    DeviceKeys *device() { return device_.get(); }

  private:
    std::unique_ptr<DeviceKeys> device_;
};

namespace {

struct Table {
    std::mutex mu;
    std::unordered_map<CryptCtx, std::unique_ptr<Context>> open;
    uint64_t next = 1;
};

Table &TheTable() {
    static Table *table = new Table;  // never destroyed: callers may run during exit
    return *table;
}

}  // namespace

// OpenContext adds a context and returns its handle, or 0 when the handle
// space is used up.
CryptCtx OpenContext(std::unique_ptr<DeviceKeys> device) {
    Table &t = TheTable();
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.next > UINT32_MAX) return 0;
    CryptCtx handle = static_cast<CryptCtx>(t.next++);
    t.open.emplace(handle, std::make_unique<Context>(std::move(device)));
    return handle;
}

// CloseContext releases everything the context owned (secrets are wiped by
// their owners' destructors). False when |handle| is not open.
bool CloseContext(CryptCtx handle) {
    std::unique_ptr<Context> gone;
    {
        Table &t = TheTable();
        std::lock_guard<std::mutex> lock(t.mu);
        auto it = t.open.find(handle);
        if (it == t.open.end()) return false;
        gone = std::move(it->second);
        t.open.erase(it);
    }
    return true;  // |gone| is destroyed outside the lock
}

Context *LookupContext(CryptCtx handle) {
    if (handle == 0) return nullptr;
    Table &t = TheTable();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.open.find(handle);
    return it == t.open.end() ? nullptr : it->second.get();
}

void SetContextSlot(Context *ctx, SlotKind kind, std::unique_ptr<ContextSlot> slot) {
    if (ctx == nullptr || kind >= SlotKind::kCount) return;
    ctx->slots[static_cast<size_t>(kind)] = std::move(slot);
}

ContextSlot *GetContextSlot(Context *ctx, SlotKind kind) {
    if (ctx == nullptr || kind >= SlotKind::kCount) return nullptr;
    return ctx->slots[static_cast<size_t>(kind)].get();
}

ContextKeys &KeysOf(Context *ctx) { return ctx->keys; }

DeviceKeys *DeviceOf(Context *ctx) { return ctx == nullptr ? nullptr : ctx->device(); }

}  // namespace qnt::engine
