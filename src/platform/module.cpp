// module.cpp - run-time loading of the outside libraries by Windows name.
#include "platform/module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "platform/path.h"

#ifndef QNT_MODULE_INSTALL_DIR
// Turns a Windows-style library name into candidate shared-object file names, searches an ordered
// list of folders for them, and dlopens the first regular file that loads. Module owns one dlopen
// handle, closing it in Close, on destruction or before a move replaces it. It also keeps the
// loaded path and the last error text. Load and LoadPath both close any open library before
// trying, and RawSymbol works only while a handle is open.
#define QNT_MODULE_INSTALL_DIR "/usr/local/lib/qnt"
#endif

namespace qnt {
namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Folder of the shared object (or program) that holds this code, or "".
std::string OwnObjectFolder() {
    Dl_info info{};
    // dladdr on the address of a function in this file finds the object that contains this code,
    // which may be a shared library rather than the program.
    if (dladdr(reinterpret_cast<void *>(&ModuleSearchDirs), &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    char *real = ::realpath(info.dli_fname, nullptr);
    if (real == nullptr) return std::string();
    std::string file(real);
    std::free(real);
    std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

bool IsRegularFile(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// "Foo.DLL" gives "Foo.DLL", "libFoo.so", "Foo.so", "libfoo.so" and "foo.so", tried in that order.
// The lowercase pair is added only when it differs. Exactly ".dll" keeps its suffix, because the
// stem must be longer than four characters.
std::vector<std::string> ModuleFileNames(std::string_view name) {
    std::string base = BaseName(name);
    if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string::npos) return {};
    std::string stem = base;
    if (stem.size() > 4 && EqualsIgnoreCase(std::string_view(stem).substr(stem.size() - 4), ".dll"))
        stem.resize(stem.size() - 4);
    std::vector<std::string> names{base, "lib" + stem + ".so", stem + ".so"};
    std::string lower = Lower(stem);
    if (lower != stem) {
        names.push_back("lib" + lower + ".so");
        names.push_back(lower + ".so");
    }
    return names;
}

// The order is the absolute entries of QNT_MODULE_PATH in order, then the own-object folder, then
// the install folder; "/a::b:/c" contributes "/a" and "/c".
std::vector<std::string> ModuleSearchDirs() {
    std::vector<std::string> dirs;
    if (const char *env = std::getenv("QNT_MODULE_PATH")) {
        std::string_view rest(env);
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    std::string own = OwnObjectFolder();
#ifdef QNT_MODULE_SEARCH_OWN_FOLDER
    // Compiled into a module that lives in the module folder (the crypto
    // engine): its own folder is the module folder.
    if (!own.empty()) dirs.push_back(own);
#else
    if (!own.empty()) dirs.push_back(own + "/qnt");
#endif
    dirs.emplace_back(QNT_MODULE_INSTALL_DIR);
    return dirs;
}

Module::~Module() { Close(); }

Module::Module(Module &&other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      error_(std::move(other.error_)) {}

// The self-check keeps a self-move from closing the handle it is about to keep.
Module &Module::operator=(Module &&other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
        error_ = std::move(other.error_);
    }
    return *this;
}

// error_ is left as it is, so Load can set a message after its own Close.
void Module::Close() {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
    path_.clear();
}

bool Module::Open(const std::string &path) {
    // RTLD_NOW makes unresolved symbols fail the load here rather than at the first call;
    // RTLD_LOCAL keeps the library's symbols out of the global lookup scope.
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = ::dlerror();
        error_ = why ? why : ("cannot load " + path);
        return false;
    }
    handle_ = handle;
    path_ = path;
    error_.clear();
    return true;
}

bool Module::Load(std::string_view name) {
    Close();
    const std::vector<std::string> names = ModuleFileNames(name);
    if (names.empty()) {
        error_ = "invalid library name";
        return false;
    }
    // Preset for the case where no candidate file exists; a failed Open overwrites it with the
    // text of the last failed dlopen.
    error_ = "library " + std::string(BaseName(name)) + " not found";
    for (const std::string &dir : ModuleSearchDirs()) {
        for (const std::string &file : names) {
            std::string path = dir + "/" + file;
            // stat follows links; directories and other non-regular entries are skipped before
            // dlopen sees them.
            if (IsRegularFile(path) && Open(path)) return true;
        }
    }
    return false;
}

bool Module::LoadPath(const std::string &path) {
    Close();
    // Only an absolute path is accepted, so dlopen never applies its own search rules to a bare
    // name.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        error_ = "library path must be absolute";
        return false;
    }
    return Open(path);
}

void *Module::RawSymbol(const char *name) const {
    // Returns null with no library open or a null name, without calling dlsym.
    if (handle_ == nullptr || name == nullptr) return nullptr;
    return ::dlsym(handle_, name);
}

}  // namespace qnt
