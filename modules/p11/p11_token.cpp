// p11_token.cpp - finding tokens and keeping the qnt objects on them.
#include "p11_token.h"

#include <openssl/x509.h>

#include <algorithm>

namespace qnt::p11 {

// kApplication is set as CKA_APPLICATION on every data object written here. FindObjects also
// requires it for data objects, so other programs' data with the same label is not matched.
const char kDeviceLabel[] = "qnt device";
const char kApplication[] = "qnt";

namespace {

// TokenMatches: an initialised token (a free slot of a software token is
// no device) with the section's label and serial.
bool TokenMatches(const CK_TOKEN_INFO &info, const TokenChoice &choice) {
    // Tokens without CKF_TOKEN_INITIALIZED never match, whatever the choice asks for.
    if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) return false;
    // An empty label or serial in the choice matches any token. Values are compared after the
    // blank padding is stripped.
    if (!choice.label.empty() && Trimmed(info.label, sizeof info.label) != choice.label) return false;
    if (!choice.serial.empty() && Trimmed(info.serialNumber, sizeof info.serialNumber) != choice.serial)
        return false;
    return true;
}

// FindToken resolves |id| to a token.
int FindToken(DeviceId id, Token *t) {
    TokenChoice choice;
    // The reader number picks the configuration section; a reader without a section has no device.
    if (!ChooseSection(id.reader, &choice)) return QNT_DEVICE_E_NO_DEVICE;
    t->lib = Library::Get(choice.module);
    if (!t->lib) return QNT_DEVICE_E_NO_DEVICE;
    CK_RV rv = CKR_OK;
    const std::vector<CK_SLOT_ID> slots = MatchingSlots(*t->lib, choice, &rv);
    // Check only records a lost module here. A failed slot list leaves slots empty, and the index
    // test below then returns NO_DEVICE.
    Check(*t, rv);
    // Port 0 (a port name the caller did not know) means the first token.
    const std::size_t index = id.port == 0 ? 0 : id.port - 1u;
    if (index >= slots.size()) return QNT_DEVICE_E_NO_DEVICE;
    t->slot = slots[index];
    return 0;
}

}  // namespace

// The whole field is copied, then trailing blanks and NULs are removed. "ab  " gives "ab", and an
// all-blank field gives "".
std::string Trimmed(const CK_UTF8CHAR *text, std::size_t size) {
    std::string s(reinterpret_cast<const char *>(text), size);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

CK_RV Check(Token &t, CK_RV rv) {
    // Only lost results change the token; the result itself passes through unchanged for the
    // caller to map.
    if (IsLost(rv)) t.lost = true;
    return rv;
}

std::vector<CK_SLOT_ID> MatchingSlots(Library &lib, const TokenChoice &choice, CK_RV *rv) {
    std::vector<CK_SLOT_ID> out;
    CK_ULONG count = 0;
    *rv = lib.fn()->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (*rv != CKR_OK) return out;
    // A token plugged in between the two calls is left for the next call.
    std::vector<CK_SLOT_ID> list(count);
    *rv = lib.fn()->C_GetSlotList(CK_TRUE, list.data(), &count);
    if (*rv != CKR_OK) return out;
    // The second call may report fewer slots than the first, and resize drops the unused entries.
    list.resize(count);
    // Sorting by slot id makes port numbers independent of the order the module lists slots in.
    std::sort(list.begin(), list.end());
    for (CK_SLOT_ID slot : list) {
        CK_TOKEN_INFO info;
        CK_RV r = lib.fn()->C_GetTokenInfo(slot, &info);
        // A failed token query skips that slot. The first failure is kept in rv and the loop goes
        // on.
        if (r == CKR_OK && TokenMatches(info, choice)) out.push_back(slot);
        else if (r != CKR_OK && *rv == CKR_OK) *rv = r;
    }
    // A token that went away while listing does not make the others lost.
    if (!out.empty()) *rv = CKR_OK;
    // rv is CKR_OK whenever at least one slot matched.
    return out;
}

int WithToken(DeviceId id, const std::function<int(Token &)> &op) {
    // The operation runs at most twice: once, and once more after reinitialising the module.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Token t;
        int rc = FindToken(id, &t);
        if (rc == 0) {
            // The library's mutex serialises operations on one module across threads. It is held
            // only while op runs, not while the token is found.
            std::lock_guard<std::mutex> lock(t.lib->operations());
            rc = op(t);
        }
        // Any result, success or failure, is final unless the token was marked lost.
        if (!t.lost) return rc;
        // When the module never loaded or cannot be reinitialised, no second attempt is made.
        if (!t.lib || !t.lib->Reinitialize()) break;
    }
    return QNT_DEVICE_E_NO_DEVICE;
}

bool IsPinFailure(CK_RV rv) {
    // CKR_ARGUMENTS_BAD is also treated as a refused PIN.
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED || rv == CKR_PIN_LEN_RANGE ||
           rv == CKR_PIN_INVALID || rv == CKR_PIN_EXPIRED || rv == CKR_USER_PIN_NOT_INITIALIZED ||
           rv == CKR_ARGUMENTS_BAD;
}

int LoginResult(Token &t, CK_RV rv) {
    if (rv == CKR_OK) return 0;
    // The lost state is tested before the PIN codes, so a vanished token never reads as a wrong
    // password.
    if (IsLost(Check(t, rv))) return QNT_DEVICE_E_NO_DEVICE;
    return IsPinFailure(rv) ? QNT_DEVICE_E_PASSWORD : QNT_DEVICE_E_IO;
}

int OpenSession(Token &t, Session *s, bool readWrite, bool login, std::string_view pin) {
    CK_RV rv = Check(t, s->Open(readWrite));
    if (rv != CKR_OK) return t.lost ? QNT_DEVICE_E_NO_DEVICE : QNT_DEVICE_E_IO;
    // When login is false the pin is ignored, and an open session is success.
    return login ? LoginResult(t, s->Login(pin)) : 0;
}

std::string FileLabel(std::uint32_t slot, std::int32_t file) {
    // For example, FileLabel(2, 3) gives "qnt slot2 file3".
    return "qnt slot" + std::to_string(slot) + " file" + std::to_string(file);
}
std::string CertificateLabel(std::uint32_t slot) { return "qnt slot" + std::to_string(slot) + " certificate"; }
std::string KeyLabel(std::uint32_t slot) { return "qnt slot" + std::to_string(slot) + " key"; }

std::vector<CK_OBJECT_HANDLE> FindObjects(Token &t, Session &s, CK_OBJECT_CLASS cls,
                                          std::string_view label, CK_RV *rv) {
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> tmpl = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_TOKEN, &yes, 1),
                                      Attr(CKA_LABEL, label.data(), label.size())};
    // The application is matched only for data objects. Its size leaves out the terminator, as
    // PutData writes it.
    if (cls == CKO_DATA) tmpl.push_back(Attr(CKA_APPLICATION, kApplication, sizeof kApplication - 1));
    std::vector<CK_OBJECT_HANDLE> out;
    CK_FUNCTION_LIST *fn = t.fn();
    *rv = Check(t, fn->C_FindObjectsInit(s.handle(), tmpl.data(), static_cast<CK_ULONG>(tmpl.size())));
    if (*rv != CKR_OK) return out;
    // Handles are fetched 16 at a time until a batch returns none or a call fails.
    CK_OBJECT_HANDLE found[16];
    CK_ULONG n = 0;
    while ((*rv = Check(t, fn->C_FindObjects(s.handle(), found, 16, &n))) == CKR_OK && n > 0)
        out.insert(out.end(), found, found + n);
    // C_FindObjectsFinal is always called to end the search on the session. Its result counts only
    // when the search itself succeeded.
    CK_RV fin = fn->C_FindObjectsFinal(s.handle());
    if (*rv == CKR_OK) *rv = Check(t, fin);
    return out;
}

int ReadAttribute(Token &t, Session &s, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, std::size_t limit,
                  SecretBytes *out) {
    CK_ATTRIBUTE a = Attr(type, nullptr, 0);
    // A null pValue asks only for the length, so the buffer can be sized and limited before
    // anything is read.
    CK_RV rv = Check(t, t.fn()->C_GetAttributeValue(s.handle(), obj, &a, 1));
    if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return t.lost ? QNT_DEVICE_E_NO_DEVICE : QNT_DEVICE_E_IO;
    // Oversized values are refused before allocating. For example, a 5000-byte value with a 4096
    // limit gives QNT_DEVICE_E_TOO_LARGE.
    if (a.ulValueLen > limit) return QNT_DEVICE_E_TOO_LARGE;
    out->assign(a.ulValueLen, 0);
    a.pValue = out->data();
    rv = Check(t, t.fn()->C_GetAttributeValue(s.handle(), obj, &a, 1));
    if (rv != CKR_OK) return t.lost ? QNT_DEVICE_E_NO_DEVICE : QNT_DEVICE_E_IO;
    // A module that claims more than the area it was given (the value
    // changed between the two calls) is not believed: the bytes go on into
    // fixed caller buffers.
    if (a.ulValueLen > out->size()) return QNT_DEVICE_E_IO;
    // The value is trimmed to the length the module reported on the second call.
    out->resize(a.ulValueLen);
    return 0;
}

int ReadValue(Token &t, Session &s, CK_OBJECT_HANDLE obj, std::size_t limit, SecretBytes *out) {
    return ReadAttribute(t, s, obj, CKA_VALUE, limit, out);
}

CK_RV DestroyAll(Token &t, Session &s, const std::vector<CK_OBJECT_HANDLE> &objs) {
    CK_RV first = CKR_OK;
    // Every handle is tried even after a failure. Only the first failing result is kept.
    for (CK_OBJECT_HANDLE h : objs) {
        CK_RV rv = Check(t, t.fn()->C_DestroyObject(s.handle(), h));
        if (rv != CKR_OK && first == CKR_OK) first = rv;
    }
    return first;
}

int PutData(Token &t, Session &s, std::string_view label, bool isPrivate, const unsigned char *value,
            std::size_t size) {
    CK_RV rv = CKR_OK;
    // The old handles are listed before the create, so the new object is never among those
    // destroyed.
    const std::vector<CK_OBJECT_HANDLE> old = FindObjects(t, s, CKO_DATA, label, &rv);
    if (rv != CKR_OK) return t.lost ? QNT_DEVICE_E_NO_DEVICE : QNT_DEVICE_E_IO;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL priv = isPrivate ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {
        Attr(CKA_CLASS, &cls, sizeof cls),
        Attr(CKA_TOKEN, &yes, 1),
        Attr(CKA_PRIVATE, &priv, 1),
        Attr(CKA_LABEL, label.data(), label.size()),
        Attr(CKA_APPLICATION, kApplication, sizeof kApplication - 1),
        Attr(CKA_VALUE, value, size),
    };
    CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
    // The count 6 is the number of entries in tmpl.
    rv = Check(t, t.fn()->C_CreateObject(s.handle(), tmpl, 6, &made));
    if (rv != CKR_OK) return t.lost ? QNT_DEVICE_E_NO_DEVICE : QNT_DEVICE_E_IO;
    // The old objects go only after the new one exists. A failed destroy can leave more than one
    // object with the label.
    rv = DestroyAll(t, s, old);
    return rv == CKR_OK ? 0 : (t.lost ? QNT_DEVICE_E_NO_DEVICE : QNT_DEVICE_E_IO);
}

namespace {

// DerOf encodes one X.509 name or serial with |i2d|.
template <typename T, typename Encode>
std::vector<unsigned char> DerOf(const T *value, Encode i2d) {
    // A call with a null output gives the length. The second call writes into der and advances p.
    int len = i2d(const_cast<T *>(value), nullptr);
    // A failed length gives an empty vector, and an empty attribute is used.
    if (len <= 0) return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(len));
    unsigned char *p = der.data();
    i2d(const_cast<T *>(value), &p);
    return der;
}

}  // namespace

int PutCertificate(Token &t, Session &s, std::uint32_t slot, const unsigned char *der, std::size_t size) {
    const std::string label = CertificateLabel(slot);
    CK_RV rv = CKR_OK;
    const std::vector<CK_OBJECT_HANDLE> old = FindObjects(t, s, CKO_CERTIFICATE, label, &rv);
    if (rv != CKR_OK) return t.lost ? QNT_DEVICE_E_NO_DEVICE : QNT_DEVICE_E_IO;
    const unsigned char *p = der;
    // An empty or unparsable value makes no certificate. The old certificate objects are still
    // removed below.
    X509 *cert = size > 0 ? d2i_X509(nullptr, &p, static_cast<long>(size)) : nullptr;
    if (cert != nullptr) {
        const auto subject = DerOf(X509_get_subject_name(cert), i2d_X509_NAME);
        const auto issuer = DerOf(X509_get_issuer_name(cert), i2d_X509_NAME);
        const auto serial = DerOf(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER);
        // The certificate is freed once the three fields are encoded. CKA_VALUE takes the caller's
        // der bytes directly.
        X509_free(cert);
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        // CKA_ID is a single byte holding the low 8 bits of the slot.
        CK_BYTE id = static_cast<CK_BYTE>(slot);
        CK_ATTRIBUTE tmpl[] = {
            Attr(CKA_CLASS, &cls, sizeof cls),     Attr(CKA_CERTIFICATE_TYPE, &type, sizeof type),
            Attr(CKA_TOKEN, &yes, 1),              Attr(CKA_PRIVATE, &no, 1),
            Attr(CKA_LABEL, label.data(), label.size()), Attr(CKA_ID, &id, 1),
            Attr(CKA_VALUE, der, size),            Attr(CKA_SUBJECT, subject.data(), subject.size()),
            Attr(CKA_ISSUER, issuer.data(), issuer.size()),
            Attr(CKA_SERIAL_NUMBER, serial.data(), serial.size()),
        };
        CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
        // The count 10 is the number of entries in tmpl.
        rv = Check(t, t.fn()->C_CreateObject(s.handle(), tmpl, 10, &made));
        if (rv != CKR_OK) return t.lost ? QNT_DEVICE_E_NO_DEVICE : QNT_DEVICE_E_IO;
    }
    // The old certificates are destroyed only after a new one was made, or when there was nothing
    // valid to make.
    rv = DestroyAll(t, s, old);
    return rv == CKR_OK ? 0 : (t.lost ? QNT_DEVICE_E_NO_DEVICE : QNT_DEVICE_E_IO);
}

}  // namespace qnt::p11
