// p11_library.h - one PKCS#11 module loaded into the process, and the
// owners of what is opened on it (sessions, logins).
//
// A module is named by an absolute path (loaded with dlopen, its functions
// taken from C_GetFunctionList) or by a p11-kit module name (looked up in
// p11-kit's module configuration and loaded unmanaged through libp11-kit).
// Each module is loaded and initialised once per process (C_Initialize
// with CKF_OS_LOCKING_OK; a module already initialised by someone else in
// the process is used as it is). When this library is unloaded the module
// is finalised again, but only if it was this library that initialised it.
#ifndef QNT_MODULES_P11_P11_LIBRARY_H
#define QNT_MODULES_P11_P11_LIBRARY_H

#include <p11-kit/pkcs11.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qnt::p11 {

class Library {
  public:
    // Get gives the loaded, initialised module named |spec|; null when it
    // cannot be loaded or initialised.
    static std::shared_ptr<Library> Get(const std::string &spec);

    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    CK_FUNCTION_LIST *fn() const { return fn_; }
    const std::string &spec() const { return spec_; }
    // Reinitialize calls C_Initialize again, for a module that someone
    // else in the process finalised meanwhile.
    bool Reinitialize();
    // Operations on the module's tokens run one at a time: a login belongs
    // to the whole application, so two operations at once would see each
    // other's login.
    std::mutex &operations() { return operations_; }

  private:
    Library() = default;
    bool LoadPath(const std::string &path);
    bool LoadByName(const std::string &name);
    bool Initialize();

    std::string spec_;
    void *dl_ = nullptr;                     // dlopen handle (path)
    CK_FUNCTION_LIST **kitModules_ = nullptr;  // p11-kit's list (name)
    CK_FUNCTION_LIST *fn_ = nullptr;
    bool initialisedHere_ = false;
    std::mutex mu_;
    std::mutex operations_;
};

// IsLost tells the results that mean the token or the module's state went
// away between calls: the caller re-initialises once and tries again.
bool IsLost(CK_RV rv);

// Session owns one session on a slot, and the login made on it.
class Session {
  public:
    Session(CK_FUNCTION_LIST *fn, CK_SLOT_ID slot) : fn_(fn), slot_(slot) {}
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    CK_RV Open(bool readWrite);
    // Login logs the user in with |pin|. When someone else in the process
    // is logged in already the token would not check |pin|: the user is
    // logged out and logged in again with |pin|, so a wrong PIN is never
    // taken. The login is undone when the session is released.
    CK_RV Login(std::string_view pin);
    CK_SESSION_HANDLE handle() const { return handle_; }
    CK_FUNCTION_LIST *fn() const { return fn_; }

  private:
    CK_FUNCTION_LIST *fn_;
    CK_SLOT_ID slot_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    bool loggedIn_ = false;
};

}  // namespace qnt::p11

#endif
