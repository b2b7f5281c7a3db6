// directory.cpp - exports: the two directory searches. Both hand their
// arguments to the directory library unchanged and return its result
// unchanged; their meaning is the library's (qnt/directory.h,
// docs/directory.md). This file only maps a missing library or function.
#include "qnt/directory.h"

#include "api/guard.h"
#include "qnt.h"
#include "store/directory_module.h"

namespace {

// ResultOf is the library's result, or the load failure.
int ResultOf(const qnt::Result<int> &result) {
    return result.ok() ? *result : result.status().code();
}

}  // namespace

extern "C" {

QNT_EXPORT int QNT_CertSearch(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                              uintptr_t a6, uint16_t a7, uintptr_t a8, uintptr_t a9) {
    return qnt::api::Export([&] {
        return ResultOf(
            qnt::CallDirectory<CertSearch_fn>("CertSearch", a1, a2, a3, a4, a5, a6, a7, a8, a9));
    });
}

QNT_EXPORT int QNT_CertSimpleSearch(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                    uintptr_t a5, uintptr_t a6, uint16_t a7, uintptr_t a8) {
    return qnt::api::Export([&] {
        return ResultOf(qnt::CallDirectory<CertSimpleSearch_fn>("CertSimpleSearch", a1, a2, a3, a4,
                                                                a5, a6, a7, a8));
    });
}

}  // extern "C"
