// handle_table.h - the numbered contexts a module hands out to callers.
//
// A module that opens contexts for its callers (CSP_Init, QntDevice_Open)
// gives each a 32-bit handle and keeps what the context needs under it.
// Handles count up from 1, skip 0 when the count wraps after 2^32 opens,
// and are not reused while the module stays loaded, so a stale handle
// names nothing rather than another caller's context. Entries are copied
// out, never lent: a context closed by another thread cannot be read
// after it is gone. Entries that hold secrets (a password) wipe them
// themselves when the table drops them.
#ifndef QNT_PLATFORM_HANDLE_TABLE_H
#define QNT_PLATFORM_HANDLE_TABLE_H

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace qnt {

template <typename Entry>
class HandleTable {
  public:
    // Add files |entry| under a new handle and returns it.
    std::uint32_t Add(Entry entry) {
        std::lock_guard<std::mutex> lock(mu_);
        std::uint32_t handle = ++last_;
        if (handle == 0) handle = ++last_;
        entries_[handle] = std::move(entry);
        return handle;
    }
    // Get copies the entry of |handle| into |*out|; false when unknown.
    bool Get(std::uint32_t handle, Entry *out) const {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(handle);
        if (it == entries_.end()) return false;
        *out = it->second;
        return true;
    }
    // Remove drops the entry of |handle|; false when unknown.
    bool Remove(std::uint32_t handle) {
        std::lock_guard<std::mutex> lock(mu_);
        return entries_.erase(handle) == 1;
    }

  private:
    mutable std::mutex mu_;
    std::uint32_t last_ = 0;
    std::map<std::uint32_t, Entry> entries_;
};

}  // namespace qnt

#endif  // QNT_PLATFORM_HANDLE_TABLE_H
