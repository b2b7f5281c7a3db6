// module.h - run-time loading of the outside libraries by Windows name.
//
// The crypto engine, media drivers, CSP libraries, the LDAP, OCSP,
// PKCS#12 and browser-store libraries are named by Windows file names
// ("RA_Dedav.dll", "kardoldap.dll", a "Card lib" value such as
// "SCard.dll"). One rule maps such a name to a shared object:
//
//  1. Only the last component counts: everything up to the last '/' or
//     '\\' is dropped, so a name from the configuration file or the
//     database can never point at a path of its own choosing. An empty
//     result, ".", "..", or a name with a NUL byte loads nothing.
//  2. The folders searched, in order: each absolute folder of
//     QNT_MODULE_PATH (colon-separated; empty and relative entries are
//     skipped), then "qnt/" beside the shared object that holds this
//     library (found with dladdr), then the installed module folder
//     QNT_MODULE_INSTALL_DIR.
//  3. In each folder, with stem = the name without a final ".dll" (any
//     case), the files tried are: the name itself, "lib<stem>.so",
//     "<stem>.so", and when the stem has upper-case letters the same two
//     with the stem in lower case. The first regular file that dlopen
//     accepts wins.
//
// Module::LoadPath loads an absolute path given explicitly by a caller
// (for example a PKCS#11 module path) and is never fed from configuration
// text.
//
// Failure mapping for callers: a library that does not load or lacks a
// function it needs gives QNT_E_LIBRARY_LOAD (0x82030016); the Module is
// released on every path by its destructor.
#ifndef QNT_PLATFORM_MODULE_H
#define QNT_PLATFORM_MODULE_H

#include <string>
#include <string_view>
#include <vector>

#include "qnt.h"

namespace qnt {

// The result code for a missing library or function.
constexpr int kModuleLoadFailure = QNT_E_LIBRARY_LOAD;

// ModuleFileNames lists the file names tried in each folder for |name|,
// in order; empty when the name is refused.
std::vector<std::string> ModuleFileNames(std::string_view name);

// ModuleSearchDirs lists the folders searched, in order.
std::vector<std::string> ModuleSearchDirs();

// Module owns one dlopen handle; move-only; dlclose in the destructor.
class Module {
  public:
    Module() = default;
    ~Module();
    Module(Module &&other) noexcept;
    Module &operator=(Module &&other) noexcept;
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    // Load finds and loads |name| by the rule above, releasing any library
    // held before. False when nothing loads; error() says why.
    bool Load(std::string_view name);

    // LoadPath loads the library at absolute path |path|. A relative path
    // is refused.
    bool LoadPath(const std::string &path);

    // Symbol looks up function |name|: a pointer of type T (a function
    // pointer type), or null when the library is not loaded or lacks it.
    template <typename T>
    T Symbol(const char *name) const {
        return reinterpret_cast<T>(RawSymbol(name));
    }
    void *RawSymbol(const char *name) const;

    // Close releases the library now.
    void Close();

    bool loaded() const { return handle_ != nullptr; }
    // The file that was loaded.
    const std::string &path() const { return path_; }
    // Why the last Load or LoadPath failed.
    const std::string &error() const { return error_; }

  private:
    bool Open(const std::string &path);

    void *handle_ = nullptr;
    std::string path_;
    std::string error_;
};

}  // namespace qnt

#endif
