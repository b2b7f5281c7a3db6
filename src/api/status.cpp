// status.cpp - exports of the verification settings, the status refresh
// and the foreign certificate check (verify/status.h, store/status_rows.h).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/guard.h"
#include "qnt.h"
#include "store/status_rows.h"
#include "verify/status.h"

namespace {

// WriteCode puts the one-digit status code and its terminator into the
// caller's area of at least 2 bytes.
void WriteCode(int code, char *status) {
    // This gives one digit only for codes 0 to 9; code 3, for example, writes "3" followed by the
    // terminator.
    status[0] = static_cast<char>('0' + code);
    status[1] = '\0';
}

// noRow goes to CheckMaskGet unchanged. Self passes QNT_E_CERT_NOT_FOUND and else passes
// kStatusDatabase, so the two getters can report different codes.
int GetMask(int certType, const char *uniqueId, int *mode, qnt::Status noRow) {
    if (uniqueId == nullptr || mode == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // The value is read into a local and copied to *mode only after success, so a failure
        // leaves *mode untouched.
        std::int32_t value = 0;
        QNT_RETURN_IF_ERROR(qnt::CheckMaskGet(certType, uniqueId, &value, noRow));
        *mode = value;
        return qnt::Status::Ok();
    });
}

int SetMask(int certType, const char *uniqueId, int mode) {
    if (uniqueId == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::CheckMaskSet(certType, uniqueId, mode); });
}

int RefreshTyped(int certType, const char *uniqueId, char *status) {
    if (uniqueId == nullptr || status == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] {
        int code = 0;
        // Root certificates go to RootStatusRefresh without a type; self and else go to
        // TypedStatusRefresh.
        QNT_RETURN_IF_ERROR(certType == qnt::kCertTypeRoot
                                ? qnt::RootStatusRefresh(uniqueId, &code)
                                : qnt::TypedStatusRefresh(certType, uniqueId, &code));
        // status is written only after the refresh succeeds.
        WriteCode(code, status);
        return qnt::Status::Ok();
    });
}

}  // namespace

extern "C" {

QNT_EXPORT int QNT_SetSelfVerifyMode(const char *uniqueId, int mode) {
    return SetMask(qnt::kCertTypeSelf, uniqueId, mode);
}

QNT_EXPORT int QNT_SetElseVerifyMode(const char *uniqueId, int mode) {
    return SetMask(qnt::kCertTypeElse, uniqueId, mode);
}

QNT_EXPORT int QNT_GetSelfVerifyMode(const char *uniqueId, int *mode) {
    return GetMask(qnt::kCertTypeSelf, uniqueId, mode, qnt::Status::Code(QNT_E_CERT_NOT_FOUND));
}

QNT_EXPORT int QNT_GetElseVerifyMode(const char *uniqueId, int *mode) {
    return GetMask(qnt::kCertTypeElse, uniqueId, mode, qnt::kStatusDatabase);
}

QNT_EXPORT int QNT_SetForeignVerifyMode(int mode) {
    // mode is not range-checked here and goes to the core as given.
    return qnt::api::Export([&] { return qnt::ForeignModeSet(mode); });
}

QNT_EXPORT int QNT_GetForeignVerifyMode(int *mode) {
    if (mode == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] {
        std::int32_t value = 0;
        QNT_RETURN_IF_ERROR(qnt::ForeignModeGet(&value));
        *mode = value;
        return qnt::Status::Ok();
    });
}

QNT_EXPORT int QNT_UpdateUserCertificate(int id, int kind, int mode, char *status) {
    if (status == nullptr) return QNT_E_PARAM;
    // status is emptied first, so it is an empty string if the lambda throws before copying.
    status[0] = '\0';
    return qnt::api::Export([&] {
        std::string text;
        // The text is copied even when result is an error, and result is returned afterwards.
        const qnt::Status result = qnt::UserStatusRefresh(id, kind, mode, &text);
        // At most kStatusTextLength characters are copied, plus a terminator, so the buffer needs
        // kStatusTextLength + 1 bytes; longer text is cut off.
        const std::size_t n = std::min(text.size(), qnt::kStatusTextLength);
        std::memcpy(status, text.data(), n);
        status[n] = '\0';
        return result;
    });
}

QNT_EXPORT int QNT_UpdateSelfCertificateStatus(const char *uniqueId, char *status) {
    return RefreshTyped(qnt::kCertTypeSelf, uniqueId, status);
}

QNT_EXPORT int QNT_UpdateElseCertificateStatus(const char *uniqueId, char *status) {
    return RefreshTyped(qnt::kCertTypeElse, uniqueId, status);
}

QNT_EXPORT int QNT_UpdateRootCertificateStatus(const char *uniqueId, char *status) {
    return RefreshTyped(qnt::kCertTypeRoot, uniqueId, status);
}

QNT_EXPORT int QNT_VerifyForeignCertificate(const char *certificate) {
    // A null certificate gives kForeignNoId rather than QNT_E_PARAM.
    if (certificate == nullptr) return qnt::kForeignNoId;
    const int rc = qnt::api::Export([&] { return qnt::ForeignVerify(certificate, nullptr); });
    // An exception stopped at the boundary, out of memory above all, reads
    // as the out-of-memory result.
    return rc == QNT_E_NO_MEMORY || rc == QNT_E_PARAM ? qnt::kForeignNoMemory : rc;
}

}  // extern "C"
