// singlefile.cpp - exports: one root, self or else certificate to and
// from a small enciphered file (exchange/single_file.h).
#include "api/guard.h"
#include "exchange/single_file.h"
#include "qnt.h"

namespace {

// Does the null checks for all three export exports, which only choose the kind and mode.
int ExportOne(qnt::SingleFileKind kind, const char *uniqueId, const char *fileName,
              const char *password, int mode) {
    if (uniqueId == nullptr || fileName == nullptr || password == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] {
        return qnt::ExportSingleCertificate(kind, uniqueId, fileName, password, mode);
    });
}

// Import needs no uniqueId; the kind alone tells the core which certificate the file holds.
int ImportOne(qnt::SingleFileKind kind, const char *fileName, const char *password) {
    if (fileName == nullptr || password == nullptr) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::ImportSingleCertificate(kind, fileName, password); });
}

}  // namespace

extern "C" {

QNT_EXPORT int QNT_ExportElseCertificate(int reserved, const char *uniqueId,
                                         const char *fileName, const char *password) {
    // reserved is ignored; the cast only marks it as used.
    static_cast<void>(reserved);
    // The else and root exports always pass mode 0; only the self export passes the caller's mode.
    return ExportOne(qnt::SingleFileKind::kElse, uniqueId, fileName, password, 0);
}

QNT_EXPORT int QNT_ExportRootCertificate(int reserved, const char *uniqueId,
                                         const char *fileName, const char *password) {
    static_cast<void>(reserved);
    return ExportOne(qnt::SingleFileKind::kRoot, uniqueId, fileName, password, 0);
}

QNT_EXPORT int QNT_ExportSelfCertificate(int reserved, const char *uniqueId,
                                         const char *fileName, const char *password, int mode) {
    static_cast<void>(reserved);
    return ExportOne(qnt::SingleFileKind::kSelf, uniqueId, fileName, password, mode);
}

QNT_EXPORT int QNT_ImportElseCertificate(const char *fileName, const char *password) {
    return ImportOne(qnt::SingleFileKind::kElse, fileName, password);
}

QNT_EXPORT int QNT_ImportRootCertificate(const char *fileName, const char *password) {
    return ImportOne(qnt::SingleFileKind::kRoot, fileName, password);
}

QNT_EXPORT int QNT_ImportSelfCertificate(const char *fileName, const char *password) {
    return ImportOne(qnt::SingleFileKind::kSelf, fileName, password);
}

}  // extern "C"
