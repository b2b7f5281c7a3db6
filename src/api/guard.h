// guard.h - the one place where a core result becomes an export's result.
//
// Every export in src/api checks its arguments, calls the core and hands
// the Status it gets back to Export(), which turns it into the int the
// caller receives. Export() also stops every exception at the boundary:
// an allocation failure reads as QNT_E_NO_MEMORY, anything else as
// QNT_E_PARAM (the core throws only when an input could not be taken).
#ifndef QNT_API_GUARD_H
#define QNT_API_GUARD_H

#include <new>
#include <type_traits>
#include <utility>

#include "platform/status.h"
#include "qnt.h"

namespace qnt::api {

inline int ToResultCode(Status status) { return status.code(); }

// Export runs |body|, which returns a Status (or an int result that the
// core already computed), and gives the export's result code.
template <typename Body>
int Export(Body &&body) noexcept {
    try {
        if constexpr (std::is_same_v<std::invoke_result_t<Body>, Status>) {
            return ToResultCode(std::forward<Body>(body)());
        } else {
            return static_cast<int>(std::forward<Body>(body)());
        }
    } catch (const std::bad_alloc &) {
        return QNT_E_NO_MEMORY;
    } catch (...) {
        return QNT_E_PARAM;
    }
}

}  // namespace qnt::api

#endif  // QNT_API_GUARD_H
