// p11_tokens.cpp - the PKCS#11 modules and tokens the tool can see
// (contracts in p11_tokens.h).
#include "p11_tokens.h"

#include <p11-kit/p11-kit.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace cli {
namespace {

// Owned takes a string p11-kit allocated with malloc.
std::string Owned(char *text) {
    // Null becomes an empty string, for instance a module without a file name.
    if (text == nullptr) return "";
    std::string out = text;
    std::free(text);
    return out;
}

// RealPath resolves links, so one file reached by two names counts once.
std::string RealPath(const std::string &path) {
    // With a null buffer, realpath returns malloc'd memory, which Owned frees. When resolving
    // fails, for example for a missing file, the path is compared exactly as given.
    char *real = realpath(path.c_str(), nullptr);
    return real != nullptr ? Owned(real) : path;
}

// Text of a blank-padded PKCS#11 field, trailing blanks and NULs cut.
std::string Padded(const unsigned char *field, std::size_t width) {
    // PKCS#11 text fields are not NUL-terminated, so the whole width is taken before trimming. A
    // 32-byte label "MyToken" followed by 25 blanks becomes "MyToken".
    std::string out(reinterpret_cast<const char *>(field), width);
    while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
    return out;
}

// Names come out in table order; bits without an entry in the table are dropped.
std::vector<std::string> FlagNames(CK_FLAGS flags) {
    static const struct {
        CK_FLAGS bit;
        const char *name;
    } kFlags[] = {
        {CKF_RNG, "rng"},
        {CKF_WRITE_PROTECTED, "write-protected"},
        {CKF_LOGIN_REQUIRED, "login-required"},
        {CKF_USER_PIN_INITIALIZED, "user-pin-initialized"},
        {CKF_PROTECTED_AUTHENTICATION_PATH, "protected-authentication-path"},
        {CKF_TOKEN_INITIALIZED, "token-initialized"},
        {CKF_USER_PIN_COUNT_LOW, "user-pin-count-low"},
        {CKF_USER_PIN_FINAL_TRY, "user-pin-final-try"},
        {CKF_USER_PIN_LOCKED, "user-pin-locked"},
        {CKF_USER_PIN_TO_BE_CHANGED, "user-pin-to-be-changed"},
        {CKF_SO_PIN_LOCKED, "so-pin-locked"},
    };
    std::vector<std::string> out;
    for (const auto &f : kFlags)
        if (flags & f.bit) out.emplace_back(f.name);
    return out;
}

// ReadTokens asks an initialised module for the tokens in its slots.
void ReadTokens(CK_FUNCTION_LIST *module, P11ModuleTokens *entry) {
    CK_ULONG count = 0;
    // The first call only counts the slots that have a token present (CK_TRUE); the second fills
    // the buffer.
    CK_RV rv = module->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    // The second call rewrites count, hence the resize below. A token added between the two calls
    // can make it fail, which then ends up as the entry's error.
    if (rv == CKR_OK && count > 0) rv = module->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) {
        // The failure is kept on the entry rather than returned, so the module is still listed,
        // with no tokens.
        entry->error = "C_GetSlotList failed (rv " + std::to_string(rv) + ")";
        return;
    }
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info;
        std::memset(&info, 0, sizeof info);
        if (module->C_GetTokenInfo(slot, &info) != CKR_OK) continue;  // removed meanwhile
        P11Token token;
        token.slot = slot;
        token.label = Padded(info.label, sizeof info.label);
        token.serial = Padded(info.serialNumber, sizeof info.serialNumber);
        token.manufacturer = Padded(info.manufacturerID, sizeof info.manufacturerID);
        token.model = Padded(info.model, sizeof info.model);
        token.flags = FlagNames(info.flags);
        entry->tokens.push_back(std::move(token));
    }
}

// Registered holds the modules p11-kit loaded from its configuration and
// finalises them when it goes.
class Registered {
  public:
    // Loads and initialises every module in p11-kit's configuration. A null result leaves List
    // empty, and the destructor then skips the release.
    Registered() : modules_(p11_kit_modules_load_and_initialize(0)) {}
    ~Registered() {
        if (modules_ != nullptr) p11_kit_modules_finalize_and_release(modules_);
    }
    // Copying is forbidden so that the module array is finalised and released exactly once.
    Registered(const Registered &) = delete;
    Registered &operator=(const Registered &) = delete;

    std::vector<CK_FUNCTION_LIST *> List() const {
        std::vector<CK_FUNCTION_LIST *> out;
        // The array p11-kit returns is terminated by a null pointer.
        for (CK_FUNCTION_LIST **m = modules_; m != nullptr && *m != nullptr; ++m) out.push_back(*m);
        return out;
    }

  private:
    CK_FUNCTION_LIST **modules_;
};

// ReadPathModule loads the module file |path| through p11-kit, reads its
// tokens and releases it again.
bool ReadPathModule(const std::string &path, P11ModuleTokens *entry, std::string *error) {
    CK_FUNCTION_LIST *module = p11_kit_module_load(path.c_str(), 0);
    if (module == nullptr) {
        *error = "cannot load the PKCS#11 module " + path;
        return false;
    }
    entry->path = path;
    // An initialisation failure is recorded on the entry and the function still returns true.
    // False means only that the file could not be loaded, in which case |entry| is left unchanged.
    CK_RV rv = p11_kit_module_initialize(module);
    if (rv == CKR_OK) {
        ReadTokens(module, entry);
        p11_kit_module_finalize(module);
    } else {
        entry->error = "C_Initialize failed (rv " + std::to_string(rv) + ")";
    }
    // Released on both paths, after finalising when initialisation succeeded.
    p11_kit_module_release(module);
    return true;
}

}  // namespace

bool IsModule(const P11ModuleTokens &module, const std::string &given) {
    // A string without '/' is a registered module name compared exactly; anything else is a path
    // compared after both sides are resolved.
    if (given.find('/') == std::string::npos) return given == module.name;
    return RealPath(given) == RealPath(module.path);
}

// An empty |extra| lists only the registered modules. A registered name or path does not add a
// second entry. An unregistered path is loaded directly and appended last, and an unregistered
// name fails.
bool ListP11Tokens(const std::string &extra, std::vector<P11ModuleTokens> *out, std::string *error) {
    // Cleared first, so on failure |out| may still hold the registered modules read so far.
    out->clear();
    // The registered modules stay initialised until this function returns, which covers the token
    // reads below.
    Registered registered;
    const bool byPath = extra.find('/') != std::string::npos;
    bool extraListed = extra.empty();
    for (CK_FUNCTION_LIST *module : registered.List()) {
        P11ModuleTokens entry;
        entry.name = Owned(p11_kit_module_get_name(module));
        entry.path = Owned(p11_kit_module_get_filename(module));
        // A path reaching a registered module's file through a link counts as that module, because
        // both paths are resolved.
        if (!extra.empty() && IsModule(entry, extra)) extraListed = true;
        ReadTokens(module, &entry);
        out->push_back(std::move(entry));
    }
    if (extraListed) return true;
    // A bare name that p11-kit does not know gives no file to load, so it can only fail.
    if (!byPath) {
        *error = "no PKCS#11 module named " + extra + " is registered with p11-kit";
        return false;
    }
    P11ModuleTokens entry;
    if (!ReadPathModule(extra, &entry, error)) return false;
    out->push_back(std::move(entry));
    return true;
}

}  // namespace cli
