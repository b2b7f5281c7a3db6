/*
 * Builds a throwaway SoftHSM2 token for the PKCS#11 tests and points the process at it. The
 * SoftHsmToken constructor checks for the module and softhsm2-util, writes a configuration into
 * its scratch folder and exports SOFTHSM2_CONF, runs softhsm2-util to initialise a token, then
 * loads the module itself to log in and generate two RSA pairs before finalising it again. Each
 * step needs the one before it, since both the tool and the module read the configuration through
 * SOFTHSM2_CONF. TokenModuleDir separately changes the process-wide QNT_MODULE_PATH so that a
 * linked token library is listed before the build's modules.
 */
#include "support/softhsm.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "qnt/token.h"

namespace qnt::test {
namespace {

// The security-officer PIN is fixed; in this file only InitSoftHsmToken uses it.
constexpr const char *kSoPin = "so-secret-1";
// The label the constructor gives the one token it initialises.
constexpr const char *kTokenLabel = "qnt-edi";

// Library owns one dlopen handle and closes it when it goes out of scope, so each early return in
// MakePairs releases the module; Get yields null for a symbol that dlsym cannot find.
struct Library {
    void *handle = nullptr;
    ~Library() {
        if (handle != nullptr) dlclose(handle);
    }
    template <typename T>
    T Get(const char *name) const {
        return reinterpret_cast<T>(dlsym(handle, name));
    }
};

// GeneratePair has the token make one pair labelled |priv| and |pub|
// (|length| bytes of each label).
bool GeneratePair(CK_C_GenerateKeyPair generate, CK_SESSION_HANDLE session, const char *priv,
                  const char *pub, CK_ULONG length, CK_BYTE id) {
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ULONG bits = QNT_TOKEN_RSA_BITS;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    // CKA_TOKEN true stores the keys in the token folder, so they are still there after MakePairs
    // finalises the module.
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &yes, 1},        {CKA_PRIVATE, &no, 1},
        {CKA_LABEL, const_cast<char *>(pub), length},
        {CKA_ID, &id, 1},            {CKA_VERIFY, &yes, 1},
        {CKA_ENCRYPT, &yes, 1},      {CKA_MODULUS_BITS, &bits, sizeof bits},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
    };
    // CKA_SENSITIVE asks the token never to reveal the private key's value.
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, 1},   {CKA_PRIVATE, &no, 1},
        {CKA_LABEL, const_cast<char *>(priv), length},
        {CKA_ID, &id, 1},       {CKA_SIGN, &yes, 1},
        {CKA_DECRYPT, &yes, 1}, {CKA_SENSITIVE, &yes, 1},
    };
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    // The counts 8 and 7 are the element counts of the two templates and must be changed whenever
    // an attribute is added or removed; the returned handles are not used.
    return generate(session, &mechanism, publicTemplate, 8, privateTemplate, 7, &publicKey,
                    &privateKey) == CKR_OK;
}

}  // namespace

bool SoftHsmInstalled() {
    struct stat st;
    // `command -v` prints the tool's path when it is on PATH and nothing when it is not, so empty
    // output means the tool is missing.
    return stat(kSoftHsmModule, &st) == 0 && !RunCommand("command -v softhsm2-util").empty();
}

bool WriteSoftHsmConfig(const std::string &dir) {
    const std::string tokens = dir + "/tokens";
    // mkdir fails when tokens already exists, so a folder can hold only one configuration.
    if (mkdir(tokens.c_str(), 0700) != 0) return false;
    const std::string conf = dir + "/softhsm2.conf";
    std::ofstream out(conf, std::ios::trunc);
    out << "directories.tokendir = " << tokens << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    out.close();
    // The stream is checked after close, so a failed write or flush returns false; setenv replaces
    // any SOFTHSM2_CONF already set.
    return out && setenv("SOFTHSM2_CONF", conf.c_str(), 1) == 0;
}

bool InitSoftHsmToken(const std::string &label, const std::string &pin) {
    int status = -1;
    // --free picks a slot with no token yet; the tool's output is thrown away and only its exit
    // status counts, which RunCommand sets to -1 when the tool could not run.
    RunCommand("softhsm2-util --init-token --free --label " + ShellQuote(label) + " --so-pin " +
                   ShellQuote(kSoPin) + " --pin " + ShellQuote(pin) + " >/dev/null 2>&1",
               &status);
    return status == 0;
}

SoftHsmToken::SoftHsmToken(const std::string &pin) {
    // missing_ lets a test skip, whereas any other error_ counts as a failure.
    if (!SoftHsmInstalled()) {
        missing_ = true;
        error_ = "softhsm2 missing";
        return;
    }
    // The steps stop at the first failure, and error_ stays empty only when all three succeed.
    if (!WriteSoftHsmConfig(scratch_.path())) error_ = "cannot write the SoftHSM2 configuration";
    else if (!InitSoftHsmToken(kTokenLabel, pin)) error_ = "softhsm2-util --init-token failed";
    else if (!MakePairs(pin)) error_ = "the token did not make the key pairs";
}

// MakePairs logs in as the user in a session of its own, has the token
// make both pairs and finalises the module again, so that the library
// under test starts from an uninitialised module.
bool SoftHsmToken::MakePairs(const std::string &pin) {
    Library lib;
    lib.handle = dlopen(kSoftHsmModule, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) return false;
    auto initialize = lib.Get<CK_C_Initialize>("C_Initialize");
    auto finalize = lib.Get<CK_C_Finalize>("C_Finalize");
    auto slots = lib.Get<CK_C_GetSlotList>("C_GetSlotList");
    auto open = lib.Get<CK_C_OpenSession>("C_OpenSession");
    auto close = lib.Get<CK_C_CloseSession>("C_CloseSession");
    auto login = lib.Get<CK_C_Login>("C_Login");
    auto generate = lib.Get<CK_C_GenerateKeyPair>("C_GenerateKeyPair");
    if (!initialize || !finalize || !slots || !open || !close || !login || !generate) return false;
    if (initialize(nullptr) != CKR_OK) return false;
    // count goes in as the size of list and comes back as the number of slots reported with a
    // token; the pairs go into the first of them.
    CK_SLOT_ID list[QNT_TOKEN_SLOT_LIST_MAX];
    CK_ULONG count = QNT_TOKEN_SLOT_LIST_MAX;
    CK_SESSION_HANDLE session = 0;
    // C_Login takes a non-const pointer, hence the copy of the PIN.
    std::string pinText = pin;
    bool ok = slots(CK_TRUE, list, &count) == CKR_OK && count > 0 &&
              open(list[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) ==
                  CKR_OK &&
              login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pinText[0]),
                    pinText.size()) == CKR_OK &&
              GeneratePair(generate, session, QNT_TOKEN_LABEL_PRIVATE_1, QNT_TOKEN_LABEL_PUBLIC_1,
                           QNT_TOKEN_LABEL_1_LENGTH, 1) &&
              GeneratePair(generate, session, QNT_TOKEN_LABEL_PRIVATE_2, QNT_TOKEN_LABEL_PUBLIC_2,
                           QNT_TOKEN_LABEL_2_LENGTH, 2);
    // The session is closed and the module finalised whether or not the steps succeeded.
    if (session != 0) close(session);
    finalize(nullptr);
    return ok;
}

std::string TokenModuleDir(const std::string &dir, const std::string &linkName,
                           const std::string &target) {
    const std::string folder = dir + "/modules";
    // The result of mkdir is ignored, so a second call reuses a folder that already exists.
    mkdir(folder.c_str(), 0700);
    const std::string link = folder + "/" + linkName;
    // Removing an old link first keeps symlink from failing when the name is already taken.
    unlink(link.c_str());
    symlink(target.c_str(), link.c_str());
    // The link folder comes before the build's module folder, and setenv overwrites any
    // QNT_MODULE_PATH already set.
    const std::string path = folder + ":" + QNT_BINARY_DIR + "/lib/qnt";
    setenv("QNT_MODULE_PATH", path.c_str(), 1);
    return folder;
}

}  // namespace qnt::test
