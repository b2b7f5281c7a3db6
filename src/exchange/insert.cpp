// insert.cpp - the direct insertions into CertTbl (contract in insert.h).
#include "exchange/insert.h"

#include <cstdint>
#include <string>
#include <utility>

#include "keys/adduser.h"
#include "qnt.h"
#include "store/db.h"
#include "store/delete.h"
#include "store/stores.h"
#include "store/usercerts.h"
#include "verify/chain.h"

namespace qnt {

namespace {

// Medium number passed with the certificate text itself in the chain request's |source| and the
// install request's |certPath|, where those fields carry the PEM rather than a file path.
constexpr std::uint32_t kMediumText = 1;

// Fixed columns are CertCheckClass 3, Status '-1', SKID -1, RootCertID -1 and CRLURL ''. The five
// ? take type, UniqueID, UserName, Email and PEM in that order, which InsertCert's bind list must
// follow.
constexpr const char *kInsertPlainSql =
    "insert into CertTbl(CertType,CertCheckClass,UniqueID,UserName,Email,Status,SKID,"
    "RootCertID,CRLURL,PEM) values(?,3,?,?,?,'-1',-1,-1,'',?)";
constexpr const char *kInsertKeySql = "insert into SKTbl(StoreMedium,StorePath,Pem) values(?,?,?)";
// Six ? in order: UniqueID, UserName, Email, SKID, ParentCertID, PEM. CertType 1, class 0 and
// Status '00000011' are fixed.
constexpr const char *kInsertWithIssuerSql =
    "insert into CertTbl(CertType,CertCheckClass,UniqueID,UserName,Email,Status,SKID,"
    "ParentCertID,PEM) values(1,0,?,?,?,'00000011',?,?,?)";
// Like kInsertPlainSql but with CertType fixed at 1 and the SKID bound, so it has five ?:
// UniqueID, UserName, Email, SKID, PEM.
constexpr const char *kInsertWithoutIssuerSql =
    "insert into CertTbl(CertType,CertCheckClass,UniqueID,UserName,Email,Status,SKID,"
    "RootCertID,CRLURL,PEM) values(1,3,?,?,?,'-1',?,-1,'',?)";
// Counts only user rows (CertType 1), so root or other-party rows with the same UniqueID do not
// block InsertCertAndSK.
constexpr const char *kCountSelfSql =
    "select count(*) from CertTbl where CertType=1 AND UniqueID=?";

// DeleteStoredUserCert deletes the user certificate stored with text
// |pem|, with its key row, when there is one; what that gives is not
// looked at: the insertion that follows reports for itself.
void DeleteStoredUserCert(const std::string &pem) {
    int id = 0, parent = 0;
    // An id of 0 means no row holds this text, so there is nothing to delete.
    if (!CertIdByPem(pem.c_str(), 0, &id, &parent).ok() || id == 0) return;
    static_cast<void>(CertDelete(std::to_string(id).c_str(), kDeleteRowAndKey));
}

// IssuerRowOf is the chain row of the direct issuer of the certificate
// |pem|, as the chain lookup finds or records it; 0 when there is none.
std::int32_t IssuerRowOf(const std::string &pem) {
    ChainRequest request;
    request.medium = kMediumText;
    request.source = pem;
    ChainAnswer answer;
    // The last id of the chain answer is taken as the direct issuer. A failed lookup and an empty
    // chain both give 0.
    if (!GetUserCertChain(request, &answer).ok() || answer.ids.empty()) return 0;
    return answer.ids.back();
}

// InsertKeyRow inserts the key row of |cert| on |dbc| into |*skid|.
Status InsertKeyRow(SQLHDBC dbc, const KeyedCert &cert, std::int32_t *skid) {
    // The SKID comes back from this insert on |dbc|, so the caller's transaction covers it.
    // StoreMedium is bound through IdText, which the header says fails with QNT_E_DATABASE on
    // non-decimal text.
    const bool ok = InsertReturningKey(
        dbc, kInsertKeySql, "SKID",
        {SqlValue::IdText(cert.storeMedium.c_str()), SqlValue::Text(cert.storePath),
         SqlValue::Text(cert.keyPem)},
        skid);
    return ok ? Status::Ok() : kStatusDatabase;
}

// RefuseStoredUniqueId fails with QNT_E_DATABASE when a user certificate
// holds |uniqueId| already.
Status RefuseStoredUniqueId(SQLHDBC dbc, const std::string &uniqueId) {
    Statement stmt(dbc);
    std::int32_t count = 0;
    QNT_RETURN_IF_ERROR(stmt.ReadOneRow(
        kCountSelfSql, {SqlValue::Text(uniqueId)}, [&](Statement &s) { count = s.ReadInt(1); },
        kStatusDatabase, kStatusDatabase));
    // Any existing user row refuses the insert, not just duplicates beyond one.
    return count >= 1 ? kStatusDatabase : Status::Ok();
}

}  // namespace

Status InsertCert(const std::string &uniqueId, int certType, const std::string &userName,
                  const std::string &email, const std::string &pem, bool replace) {
    // User type is refused before the replace step, so nothing is deleted.
    if (certType == static_cast<int>(CertStore::kSelf)) return kInsertUserType;
    // Only types 0 and 2 delete first; any other type is inserted without deletion. The delete's
    // own result is ignored.
    if (replace && certType == static_cast<int>(CertStore::kRoot))
        static_cast<void>(StoreCertDelete(CertStore::kRoot, uniqueId.c_str()));
    if (replace && certType == static_cast<int>(CertStore::kElse))
        static_cast<void>(StoreCertDelete(CertStore::kElse, uniqueId.c_str()));
    return ExecOnNewConnection(kInsertPlainSql,
                               {SqlValue::Int(certType), SqlValue::Text(uniqueId),
                                SqlValue::Text(userName), SqlValue::Text(email),
                                SqlValue::Text(pem)});
}

Status InsertCertificate(const std::string &pem, bool replace, const RowStep &then) {
    if (replace) DeleteStoredUserCert(pem);
    InstallRequest request;
    request.certMedium = kMediumText;
    request.certPath = pem;
    // Issuer lookup runs after the old copy is deleted, outside the install.
    request.issuerId = IssuerRowOf(pem);
    request.withKey = false;
    request.then = then;
    int certId = 0;
    // The new row id and user name filled by the install are not passed back.
    char userName[QNT_NAME_SIZE] = {};
    return InstallUserCertificate(std::move(request), &certId, userName);
}

Status InsertCertAndKey(const KeyedCert &cert, bool replace, const RowStep &then) {
    if (replace) DeleteStoredUserCert(cert.certPem);
    // Issuer row is looked up before the write transaction opens.
    const std::int32_t issuer = IssuerRowOf(cert.certPem);
    return RunWriteTransaction([&](SQLHDBC dbc) -> Status {
        std::int32_t skid = 0;
        // The key row goes first because its SKID is a value of the certificate row.
        QNT_RETURN_IF_ERROR(InsertKeyRow(dbc, cert, &skid));
        std::int32_t certId = 0;
        if (!InsertReturningKey(dbc, kInsertWithIssuerSql, "CertID",
                                {SqlValue::Text(cert.uniqueId), SqlValue::Text(cert.userName),
                                 SqlValue::Text(cert.email), SqlValue::Int(skid),
                                 SqlValue::Int(issuer), SqlValue::Text(cert.certPem)},
                                &certId))
            return kInsertCertRowFailed;  // the roll-back takes the key row
        // A non-Ok status from |then| becomes the transaction body's result.
        return then ? then(dbc, certId) : Status::Ok();
    });
}

Status InsertCertAndSK(const KeyedCert &cert, bool replace) {
    // Deletes by UniqueID, unlike the text-based deletion of InsertCertAndKey.
    if (replace) static_cast<void>(StoreCertDelete(CertStore::kSelf, cert.uniqueId.c_str()));
    return RunWriteTransaction([&](SQLHDBC dbc) -> Status {
        // Checked inside the transaction and before any insert, so a refusal writes no row.
        QNT_RETURN_IF_ERROR(RefuseStoredUniqueId(dbc, cert.uniqueId));
        std::int32_t skid = 0;
        QNT_RETURN_IF_ERROR(InsertKeyRow(dbc, cert, &skid));
        std::int32_t certId = 0;
        if (!InsertReturningKey(dbc, kInsertWithoutIssuerSql, "CertID",
                                {SqlValue::Text(cert.uniqueId), SqlValue::Text(cert.userName),
                                 SqlValue::Text(cert.email), SqlValue::Int(skid),
                                 SqlValue::Text(cert.certPem)},
                                &certId))
            return kInsertCertRowFailed;  // the roll-back takes the key row
        return Status::Ok();
    });
}

}  // namespace qnt
