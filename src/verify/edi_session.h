// edi_session.h - the process-wide token session of the EDI operations.
#ifndef QNT_VERIFY_EDI_SESSION_H
#define QNT_VERIFY_EDI_SESSION_H

#include <mutex>

#include "platform/module.h"
#include "platform/status.h"
#include "qnt/token.h"

namespace qnt {

// EdiFunctions holds the 20 token functions, looked up by name.
struct EdiFunctions {
#define QNT_EDI_FUNCTION_MEMBER(name) CK_##name name = nullptr;
    QNT_TOKEN_FUNCTIONS(QNT_EDI_FUNCTION_MEMBER)
#undef QNT_EDI_FUNCTION_MEMBER
};

// EdiSession is the one token session of the process.
struct EdiSession {
    Module library;
    EdiFunctions fn;
    bool open = false;  // C_Initialize and C_OpenSession succeeded
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
};

// EdiSessionMutex guards EdiState(); every operation holds it throughout.
std::mutex &EdiSessionMutex();
EdiSession &EdiState();

// EdiLocked runs |body| on the session while holding its mutex.
template <typename Body>
auto EdiLocked(Body &&body) {
    std::lock_guard<std::mutex> lock(EdiSessionMutex());
    return body(EdiState());
}

// EdiFindOne finds the one object whose CKA_LABEL is |length| bytes at
// |label| into |*object| (CK_INVALID_HANDLE when none). Codes |initFailed|
// (C_FindObjectsInit), |notFound| (C_FindObjects fails or finds none),
// |finalFailed| (C_FindObjectsFinal).
Status EdiFindOne(EdiSession &s, const char *label, CK_ULONG length, CK_OBJECT_HANDLE *object,
                  int initFailed, int notFound, int finalFailed);

}  // namespace qnt

#endif
