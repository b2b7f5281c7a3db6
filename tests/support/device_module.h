// device_module.h - a key-device module (media driver or CSP library)
// loaded as the library loads it, with every entry point a device module
// may export. Entry points a module lacks stay null, so a test can say
// which ones each module offers.
#ifndef QNT_TESTS_SUPPORT_DEVICE_MODULE_H_
#define QNT_TESTS_SUPPORT_DEVICE_MODULE_H_

#include <string>

#include "platform/module.h"
#include "qnt/device.h"
#include "qnt/p11.h"

namespace qnt {
namespace test {

struct DeviceModule {
    qnt::Module module;
    MediaRead_fn read = nullptr;
    MediaReadEx_fn readEx = nullptr;
    MediaWrite_fn write = nullptr;
    MediaWriteEx_fn writeEx = nullptr;
    MediaChangePassword_fn changePassword = nullptr;
    MediaChangePasswordEx_fn changePasswordEx = nullptr;
    MediaInit_fn init = nullptr;
    MediaInitEx_fn initEx = nullptr;
    CSP_Init_fn cspInit = nullptr;
    CSP_End_fn cspEnd = nullptr;
    CSP_InitEx_fn cspInitEx = nullptr;
    CSP_EndEx_fn cspEndEx = nullptr;
    QntDevice_Open_fn open = nullptr;
    QntDevice_Close_fn close = nullptr;
    QntDevice_GenerateKeyPair_fn generate = nullptr;
    QntP11_GenerateKeyPairEx_fn generateEx = nullptr;
    QntDevice_PublicKey_fn publicKey = nullptr;
    QntDevice_Sign_fn sign = nullptr;
    QntDevice_Decrypt_fn decrypt = nullptr;
    QntDevice_Create_fn create = nullptr;
    QntDevice_SetOption_fn setOption = nullptr;  // folder devices only
    QntDevice_Describe_fn describe = nullptr;
    QntDevice_Remove_fn remove = nullptr;
    QntP11_ListTokens_fn listTokens = nullptr;  // PKCS#11 devices only

    // Load opens module |name| through the module path, LoadPath the
    // library at absolute |path|; false when it cannot be loaded.
    bool Load(const char *name) { return module.Load(name) && LookUp(); }
    bool LoadPath(const std::string &path) { return module.LoadPath(path) && LookUp(); }

  private:
    bool LookUp() {
#define QNT_LOOKUP(field, sym) field = module.Symbol<sym##_fn>(#sym)
        QNT_LOOKUP(read, MediaRead);
        QNT_LOOKUP(readEx, MediaReadEx);
        QNT_LOOKUP(write, MediaWrite);
        QNT_LOOKUP(writeEx, MediaWriteEx);
        QNT_LOOKUP(changePassword, MediaChangePassword);
        QNT_LOOKUP(changePasswordEx, MediaChangePasswordEx);
        QNT_LOOKUP(init, MediaInit);
        QNT_LOOKUP(initEx, MediaInitEx);
        QNT_LOOKUP(cspInit, CSP_Init);
        QNT_LOOKUP(cspEnd, CSP_End);
        QNT_LOOKUP(cspInitEx, CSP_InitEx);
        QNT_LOOKUP(cspEndEx, CSP_EndEx);
        QNT_LOOKUP(open, QntDevice_Open);
        QNT_LOOKUP(close, QntDevice_Close);
        QNT_LOOKUP(generate, QntDevice_GenerateKeyPair);
        QNT_LOOKUP(publicKey, QntDevice_PublicKey);
        QNT_LOOKUP(sign, QntDevice_Sign);
        QNT_LOOKUP(decrypt, QntDevice_Decrypt);
        QNT_LOOKUP(create, QntDevice_Create);
        QNT_LOOKUP(setOption, QntDevice_SetOption);
        QNT_LOOKUP(describe, QntDevice_Describe);
        QNT_LOOKUP(remove, QntDevice_Remove);
        QNT_LOOKUP(listTokens, QntP11_ListTokens);
#undef QNT_LOOKUP
        // The exported name of the kind-taking generator is the device
        // one; its type is declared with the PKCS#11 prototypes.
        generateEx = module.Symbol<QntP11_GenerateKeyPairEx_fn>("QntDevice_GenerateKeyPairEx");
        return true;
    }
};

}  // namespace test
}  // namespace qnt

#endif  // QNT_TESTS_SUPPORT_DEVICE_MODULE_H_
