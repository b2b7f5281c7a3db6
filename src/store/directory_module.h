// directory_module.h - calls into the directory library ("kardoldap.dll",
// the functions of qnt/directory.h) as the core reaches it.
//
// The library is loaded by name for each call and released before the
// call returns, so nothing of it outlives an operation and a library
// installed or replaced meanwhile is taken by the next call. A missing
// library or function is QNT_E_LIBRARY_LOAD and nothing is called: the
// caller's arguments stay untouched.
#ifndef QNT_STORE_DIRECTORY_MODULE_H
#define QNT_STORE_DIRECTORY_MODULE_H

#include "platform/module.h"
#include "platform/status.h"
#include "qnt/directory.h"

namespace qnt {

// The library's Windows name.
constexpr char kDirectoryLibrary[] = QNT_DIRECTORY_MODULE;

// CallDirectory loads the directory library, looks up |function| as a
// pointer of type Fn (one of the *_fn types of qnt/directory.h) and calls
// it with |args| as they are. The function's own result, whatever it is;
// kStatusLibrary when the library or the function is missing.
template <typename Fn, typename... Args>
Result<int> CallDirectory(const char *function, Args... args) {
    Module module;
    if (!module.Load(kDirectoryLibrary)) return kStatusLibrary;
    Fn fn = module.Symbol<Fn>(function);
    if (fn == nullptr) return kStatusLibrary;
    return fn(args...);
}

}  // namespace qnt

#endif  // QNT_STORE_DIRECTORY_MODULE_H
