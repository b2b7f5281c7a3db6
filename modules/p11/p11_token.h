// p11_token.h - a device as a token: finding the token of a reader and
// port, running one operation on it, and the qnt objects kept on it.
//
// Objects (all token objects):
//   "qnt slot<k> file<n>"     CKO_DATA, CKA_APPLICATION "qnt": file n of key
//                             slot k; files 0 and 3 public, 1 and 2 private
//   "qnt slot<k> certificate" CKO_CERTIFICATE (X.509, CKA_ID = k): file 0
//                             again, for other programs that read the token
//   "qnt slot<k> key"         CKO_PRIVATE_KEY / CKO_PUBLIC_KEY (CKA_ID = k):
//                             the slot's key pair, made on the token
//   "qnt device"              CKO_DATA, public: the token was prepared by
//                             QntDevice_Create (value "oncard=<0|1>")
#ifndef QNT_MODULES_P11_P11_TOKEN_H
#define QNT_MODULES_P11_P11_TOKEN_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p11_config.h"
#include "p11_library.h"
#include "platform/secure.h"
#include "qnt/device.h"

namespace qnt::p11 {

struct DeviceId {
    std::uint16_t port = 0;
    std::uint16_t reader = 0;
};

// Token is the token a device maps to, for one operation.
struct Token {
    std::shared_ptr<Library> lib;
    CK_SLOT_ID slot = 0;
    // Set by Check when a result says the token or module went away.
    bool lost = false;
    CK_FUNCTION_LIST *fn() const { return lib->fn(); }
};

// Check notes a lost token in |t| and gives |rv| back.
CK_RV Check(Token &t, CK_RV rv);

// WithToken finds the token of |id| and runs |op| on it. When the token
// or the module's state was lost (see IsLost), the module is initialised
// again and |op| runs once more; lost again gives QNT_DEVICE_E_NO_DEVICE.
int WithToken(DeviceId id, const std::function<int(Token &)> &op);

// MatchingSlots lists the slots of |lib| whose token matches |choice|'s
// label and serial (initialised tokens only), by slot id. |rv| gets the
// first failing result.
std::vector<CK_SLOT_ID> MatchingSlots(Library &lib, const TokenChoice &choice, CK_RV *rv);

// Trimmed turns a blank-padded PKCS#11 text field into a string.
std::string Trimmed(const CK_UTF8CHAR *text, std::size_t size);

// Result of a PIN check: a wrong, locked or refused PIN is the device's
// wrong-password code.
bool IsPinFailure(CK_RV rv);
// LoginResult maps a C_Login result to a device result.
int LoginResult(Token &t, CK_RV rv);
// OpenSession opens a session and logs in with |pin| unless |login| is
// false; gives a device result.
int OpenSession(Token &t, Session *s, bool readWrite, bool login, std::string_view pin);

// Labels.
std::string FileLabel(std::uint32_t slot, std::int32_t file);
std::string CertificateLabel(std::uint32_t slot);
std::string KeyLabel(std::uint32_t slot);
extern const char kDeviceLabel[];
extern const char kApplication[];

// Attr is one attribute of a template or query.
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void *value, std::size_t size) {
    return CK_ATTRIBUTE{type, const_cast<void *>(value), static_cast<CK_ULONG>(size)};
}

// Objects. Find lists objects of |cls| labelled |label| (the application
// too for data objects).
std::vector<CK_OBJECT_HANDLE> FindObjects(Token &t, Session &s, CK_OBJECT_CLASS cls,
                                          std::string_view label, CK_RV *rv);
// ReadAttribute gives attribute |type| of |obj| (asked for its length
// first); QNT_DEVICE_E_TOO_LARGE above |limit| bytes, -1 when the token is
// gone, -3 on any other failure.
int ReadAttribute(Token &t, Session &s, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, std::size_t limit,
                  SecretBytes *out);
// ReadValue gives CKA_VALUE of |obj|; QNT_DEVICE_E_TOO_LARGE above
// |limit| bytes.
int ReadValue(Token &t, Session &s, CK_OBJECT_HANDLE obj, std::size_t limit, SecretBytes *out);
// DestroyAll destroys |objs|; the first failure is returned.
CK_RV DestroyAll(Token &t, Session &s, const std::vector<CK_OBJECT_HANDLE> &objs);
// PutData replaces the data object |label| with one holding |value|: the
// new object is made first, then the old ones go.
int PutData(Token &t, Session &s, std::string_view label, bool isPrivate, const unsigned char *value,
            std::size_t size);
// PutCertificate replaces the certificate object of |slot| with |der|
// when it reads as an X.509 certificate, and removes it otherwise.
int PutCertificate(Token &t, Session &s, std::uint32_t slot, const unsigned char *der, std::size_t size);

}  // namespace qnt::p11

#endif
