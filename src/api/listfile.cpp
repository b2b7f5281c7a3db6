// listfile.cpp - exports: certificate list files 2.0 and 1.0, written
// from and read into CertDB, and walked record by record
// (exchange/list_file.h).
#include <cstdint>
#include <initializer_list>

#include "api/guard.h"
#include "exchange/list_file.h"
#include "qnt.h"

namespace {

// TakeV2 copies a 2.0 record into the caller's buffers; nothing is
// written unless every value fits (the reader held them to these sizes).
qnt::Status TakeV2(const qnt::ListRecord &r, char *uniqueId, char *userName, char *email,
                   char *certPem, char *keyPem, char *medium, char *path, char *eType) {
    // Fields are copied in order, and the first CopyValue that fails returns at once, so the
    // buffers after it are not touched.
    const qnt::ListFieldSizes &s = qnt::kListCallerSizes;
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.uniqueId, uniqueId, s.uniqueId));
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.userName, userName, s.userName));
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.email, email, s.email));
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.cert, certPem, s.cert));
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.key, keyPem, s.key));
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.medium, medium, s.medium));
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.path, path, s.path));
    // eType is copied last and its status is the result, so Ok comes back only when all eight
    // copies succeeded.
    return qnt::CopyValue(r.eType, eType, s.eType);
}

// The type is read before any copy, so a record whose type cannot be read gives kStatusFormat and
// leaves every buffer untouched.
qnt::Status TakeV1(const qnt::ListRecord &r, char *uniqueId, char *userName, char *email,
                   char *certPem, char *keyPem, char *medium, char *path, int *certType) {
    std::int32_t type = 0;
    if (!qnt::ListCertType(r, &type)) return qnt::kStatusFormat;
    const qnt::ListFieldSizes &s = qnt::kListCallerSizes;
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.uniqueId, uniqueId, s.uniqueId));
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.userName, userName, s.userName));
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.email, email, s.email));
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.cert, certPem, s.cert));
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.key, keyPem, s.key));
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.medium, medium, s.medium));
    QNT_RETURN_IF_ERROR(qnt::CopyValue(r.path, path, s.path));
    *certType = type;
    return qnt::Status::Ok();
}

// Taking const void pointers lets char buffers and the int pointer certType be checked in one
// list.
bool AnyNull(std::initializer_list<const void *> pointers) {
    for (const void *p : pointers)
        if (p == nullptr) return true;
    return false;
}

// ProgressOf turns the caller's progress callback into the core's.
qnt::ListProgress ProgressOf(QntListProgress progress, void *context) {
    // With no callback, the core gets a ListProgress built from nullptr.
    if (progress == nullptr) return nullptr;
    // progress and context are captured by value, so the wrapper stays valid after ProgressOf
    // returns. Counts are narrowed to unsigned int; with a 32-bit unsigned int, 4294967297 records
    // would be reported as 1.
    return [progress, context](std::size_t done, std::size_t total) {
        progress(static_cast<unsigned int>(done), static_cast<unsigned int>(total), context);
    };
}

}  // namespace

extern "C" {

// Writes version 2 without progress; QNT_ExportAll writes version 1.
QNT_EXPORT int QNT_ExportCertAll(const char *fileName, const char *password) {
    if (AnyNull({fileName, password})) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::ExportList(qnt::ListVersion::kV2, fileName, password); });
}

QNT_EXPORT int QNT_ImportCertAll(const char *fileName, const char *password,
                                 unsigned char overwrite) {
    if (AnyNull({fileName, password})) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::ImportListV2(fileName, password, overwrite != 0); });
}

// reserved is ignored; the cast only marks it as used.
QNT_EXPORT int QNT_ExportAll(int reserved, const char *fileName, const char *password) {
    static_cast<void>(reserved);
    if (AnyNull({fileName, password})) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::ExportList(qnt::ListVersion::kV1, fileName, password); });
}

QNT_EXPORT int QNT_ImportAll(const char *fileName, const char *password,
                             unsigned char overwrite) {
    if (AnyNull({fileName, password})) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::ImportListV1(fileName, password, overwrite != 0); });
}

QNT_EXPORT int QNT_ExportListFile(int version, const char *fileName, const char *password,
                                  QntListProgress progress, void *context) {
    // version must be exactly 1 or 2; 0, 3 and the rest give QNT_E_PARAM before the core is
    // called.
    if (AnyNull({fileName, password}) || (version != 1 && version != 2)) return QNT_E_PARAM;
    // 2 maps to kV2; 1, the only other value left, maps to kV1.
    const qnt::ListVersion v = version == 2 ? qnt::ListVersion::kV2 : qnt::ListVersion::kV1;
    return qnt::api::Export(
        [&] { return qnt::ExportList(v, fileName, password, ProgressOf(progress, context)); });
}

QNT_EXPORT int QNT_ImportListFile(int version, const char *fileName, const char *password,
                                  unsigned char overwrite, QntListProgress progress,
                                  void *context) {
    if (AnyNull({fileName, password}) || (version != 1 && version != 2)) return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // The wrapper is built inside the lambda, so a throw while building it is caught by
        // Export.
        const qnt::ListProgress told = ProgressOf(progress, context);
        return version == 2 ? qnt::ImportListV2(fileName, password, overwrite != 0, told)
                            : qnt::ImportListV1(fileName, password, overwrite != 0, told);
    });
}

// Open, Next and Close take no handle, so the reader state lives in the core: open once, call a
// Next export once per record, then close.
QNT_EXPORT int QNT_OpenExportedFile(const char *fileName, const char *password) {
    if (AnyNull({fileName, password})) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::ListReaderOpen(fileName, password); });
}

QNT_EXPORT int QNT_GetNextExportedCertificate(char *uniqueId, char *userName, char *email,
                                              char *certPem, char *keyPem, char *medium,
                                              char *path, char *eType) {
    if (AnyNull({uniqueId, userName, email, certPem, keyPem, medium, path, eType}))
        return QNT_E_PARAM;
    // eType is preset to "0" and needs at least 2 bytes; it keeps "0" when no record reaches
    // TakeV2, and TakeV2 overwrites it otherwise.
    eType[0] = '0';
    eType[1] = '\0';
    return qnt::api::Export([&] {
        // The callback's Status reports whether the record fitted the caller's buffers.
        return qnt::ListReaderNext(qnt::ListVersion::kV2, [&](const qnt::ListRecord &r) {
            return TakeV2(r, uniqueId, userName, email, certPem, keyPem, medium, path, eType);
        });
    });
}

QNT_EXPORT int QNT_GetNextExportedCert(char *uniqueId, char *userName, char *email,
                                       char *certPem, char *keyPem, char *medium, char *path,
                                       int *certType) {
    if (AnyNull({uniqueId, userName, email, certPem, keyPem, medium, path, certType}))
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // Reads version 1 records and reports an int certType in place of the eType text.
        return qnt::ListReaderNext(qnt::ListVersion::kV1, [&](const qnt::ListRecord &r) {
            return TakeV1(r, uniqueId, userName, email, certPem, keyPem, medium, path, certType);
        });
    });
}

// Returns QNT_OK unless ListReaderClose throws; whether a file was open is not checked here.
QNT_EXPORT int QNT_CloseExportedFile(void) {
    return qnt::api::Export([] {
        qnt::ListReaderClose();
        return qnt::Status::Ok();
    });
}

}  // extern "C"
