// p11_library.cpp - loading PKCS#11 modules and owning their sessions.
#include "p11_library.h"

#include <dlfcn.h>
#include <p11-kit/p11-kit.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/secure.h"

namespace qnt::p11 {
namespace {

// The modules loaded by this library, by their name in the configuration.
// They stay until the library itself is unloaded.
struct Registry {
    // mu guards |loaded|. Get holds it across the whole load-and-initialise step, so two callers
    // never load the same spec twice.
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Library>> loaded;
};

Registry &Loaded() {
    // The function-local static is built on first use, and its construction is thread-safe.
    static Registry registry;
    return registry;
}

}  // namespace

std::shared_ptr<Library> Library::Get(const std::string &spec) {
    if (spec.empty()) return nullptr;
    Registry &r = Loaded();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.loaded.find(spec);
    if (it != r.loaded.end()) return it->second;
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<Library> lib(new Library());
    lib->spec_ = spec;
    // A leading '/' means an absolute path, and anything else is a p11-kit name. A failed load is
    // not stored, so the next Get tries again.
    const bool loaded = spec[0] == '/' ? lib->LoadPath(spec) : lib->LoadByName(spec);
    if (!loaded || !lib->Initialize()) return nullptr;
    r.loaded[spec] = lib;
    return lib;
}

bool Library::LoadPath(const std::string &path) {
    dl_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl_ == nullptr) return false;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(dl_, "C_GetFunctionList"));
    // Both C_GetFunctionList and a non-null list are needed.
    return getList != nullptr && getList(&fn_) == CKR_OK && fn_ != nullptr;
}

// LoadByName loads the modules p11-kit knows (unmanaged: p11-kit neither
// initialises nor shares them) and keeps the one called |name|.
bool Library::LoadByName(const std::string &name) {
    kitModules_ = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
    if (kitModules_ == nullptr) return false;
    fn_ = p11_kit_module_for_name(kitModules_, name.c_str());
    return fn_ != nullptr;
}

bool Library::Initialize() {
    std::lock_guard<std::mutex> lock(mu_);
    CK_C_INITIALIZE_ARGS args;
    std::memset(&args, 0, sizeof args);
    // CKF_OS_LOCKING_OK with no mutex callbacks lets the module use the operating system's own
    // locking.
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = fn_->C_Initialize(&args);
    // Only a call that really initialised the module sets the flag. An already-initialised module
    // counts as success, but the destructor then leaves it alone.
    if (rv == CKR_OK) initialisedHere_ = true;
    return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
}

bool Library::Reinitialize() { return Initialize(); }

Library::~Library() {
    // The module is finalised before p11-kit's list is released and the library closed, since fn_
    // points into that code.
    if (fn_ != nullptr && initialisedHere_) fn_->C_Finalize(nullptr);
    if (kitModules_ != nullptr) p11_kit_modules_release(kitModules_);
    if (dl_ != nullptr) dlclose(dl_);
}

bool IsLost(CK_RV rv) {
    switch (rv) {
        case CKR_CRYPTOKI_NOT_INITIALIZED:
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_CLOSED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_TOKEN_NOT_RECOGNIZED:
        case CKR_DEVICE_REMOVED:
        case CKR_SLOT_ID_INVALID:
            return true;
        default:
            return false;
    }
}

Session::~Session() {
    // A Session whose Open never succeeded has nothing to log out or close.
    if (handle_ == CK_INVALID_HANDLE) return;
    if (loggedIn_) fn_->C_Logout(handle_);
    fn_->C_CloseSession(handle_);
}

CK_RV Session::Open(bool readWrite) {
    // PKCS#11 requires CKF_SERIAL_SESSION on every C_OpenSession.
    CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    return fn_->C_OpenSession(slot_, flags, nullptr, nullptr, &handle_);
}

CK_RV Session::Login(std::string_view pin) {
    // The module gets a copy it may not keep; the copy is wiped after.
    SecretString copy(pin.data(), pin.size());
    auto login = [&] {
        return fn_->C_Login(handle_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()),
                            static_cast<CK_ULONG>(copy.size()));
    };
    CK_RV rv = login();
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        // The result of C_Logout is ignored. What counts is the second login, whose result is
        // returned.
        fn_->C_Logout(handle_);
        rv = login();
    }
    if (rv == CKR_OK) loggedIn_ = true;
    return rv;
}

}  // namespace qnt::p11
