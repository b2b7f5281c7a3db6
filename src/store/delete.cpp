// delete.cpp - detaching a certificate row from its issuer, or deleting it
// with its key row, its companion, its key container, the browser copies
// and the container's registry value.
//
// Mode 1 runs in up to two passes: the row itself, then its companion (the
// row named by its RootCertID, the encryption certificate of a pair).
// Modes 0 and 2 run one pass. The passes of modes 1 and 2 run in one
// transaction, so a process that dies half-way leaves a whole pair, never
// a certificate without its key row or an encryption row without its
// signing row. The browser copies and registry values go after the commit:
// they cannot be taken back, so they wait until the rows are gone for
// good. The browser store library is optional: without it the browser
// copies stay and the rest of the deletion happens.
#include "store/delete.h"

#include <new>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "store/browser_store.h"
#include "store/certitems.h"
#include "store/container_registry.h"
#include "store/db.h"

namespace qnt {

namespace {

// Sizes of what a pass reads: the PEM text and the DER it decodes to.
constexpr std::size_t kPemRead = 3072;
constexpr std::uint32_t kDerCapacity = 2048;
// Status texts hold at most 12 characters.
constexpr std::size_t kStatusRead = 12;

// What a deleting pass reads about its row before deleting it.
struct RowFacts {
    std::int32_t skid = 0;
    std::int32_t companion = 0;  // RootCertID
    std::vector<unsigned char> der;
};

// Exec runs one statement on |dbc|: Ok when it ran (also on no rows), else
// QNT_E_DATABASE.
Status Exec(SQLHDBC dbc, const char *sql, std::vector<SqlValue> params) {
    Statement stmt(dbc);
    return stmt.Exec(sql, std::move(params));
}

// DecodeCert turns the row's PEM text into DER. A text that is not a
// certificate gives no DER: then there is nothing to withdraw from the
// browser stores.
std::vector<unsigned char> DecodeCert(const std::string &pem) {
    std::vector<unsigned char> der(kDerCapacity, 0);
    std::uint32_t length = 0;
    if (!PemDecode(pem.data(), static_cast<std::uint32_t>(pem.size()), der.data(), kDerCapacity,
                   &length)
             .ok()) {
        length = 0;
    }
    der.resize(length);
    return der;
}

// ReadRowFacts reads SKID, RootCertID and the certificate DER of |certId|.
// A missing row leaves zeros and no DER; QNT_E_DATABASE when the statement
// fails.
Status ReadRowFacts(SQLHDBC dbc, std::int32_t certId, RowFacts *facts) {
    std::string pem;
    Statement stmt(dbc);
    QNT_RETURN_IF_ERROR(stmt.ReadOneRow(
        "select SKID,RootCertID,PEM from CertTbl where CertID=? ", {SqlValue::Int(certId)},
        [&](Statement &row) {
            facts->skid = row.ReadInt(1);
            facts->companion = row.ReadInt(2);
            pem = row.ReadString(3, kPemRead);
        },
        Status::Ok(), kStatusDatabase));
    facts->der = DecodeCert(pem);
    return Status::Ok();
}

// MarkDetached sets the second status character of |certId| to '1'. A
// status shorter than two characters is padded with '0' first, so the
// flag lands in position 1. Failures are ignored: the detach itself has
// happened.
void MarkDetached(SQLHDBC dbc, std::int32_t certId) {
    std::string status;
    Status read;
    {
        Statement stmt(dbc);
        read = stmt.ReadOneRow(
            "select Status from CertTbl where CertID=? ", {SqlValue::Int(certId)},
            [&](Statement &row) { status = row.ReadString(1, kStatusRead); }, kStatusDatabase,
            kStatusDatabase);
    }
    if (!read.ok()) return;
    if (status.size() < 2) status.resize(2, '0');
    status[1] = '1';
    static_cast<void>(Exec(dbc, "update CertTbl set Status=?  where CertID=? ",
                           {SqlValue::Text(status), SqlValue::Int(certId)}));
}

// DeleteContainer deletes the cspKeyStore row of |certId| and adds what
// it leaves outside the database (the browser copies of |der|, the
// registry value) to |*withdrawals|. QNT_E_DATABASE when the cspKeyStore
// row could not be deleted.
Status DeleteContainer(SQLHDBC dbc, std::int32_t certId, std::vector<unsigned char> der,
                       std::vector<Withdrawal> *withdrawals) {
    Withdrawal withdrawal;
    // Without a name (no container, or it cannot be read) there is no
    // registry value to remove; the rest still goes.
    static_cast<void>(CertContainerNameOn(dbc, certId, &withdrawal.container));
    QNT_RETURN_IF_ERROR(
        Exec(dbc, "delete from cspKeyStore where certID=?", {SqlValue::Int(certId)}));
    withdrawal.der = std::move(der);
    withdrawals->push_back(std::move(withdrawal));
    return Status::Ok();
}

// Detach runs mode 0 on |certId|.
Status Detach(SQLHDBC dbc, std::int32_t certId) {
    QNT_RETURN_IF_ERROR(Exec(dbc, "update CertTbl set ParentCertID =0  where CertID=? ",
                             {SqlValue::Int(certId)}));
    MarkDetached(dbc, certId);
    return Status::Ok();
}

// DeleteOnePass runs the database steps of one deleting pass (modes 1 and
// 2) on |certId|; |*companion| gets the RootCertID read. A key row or
// container that stays is a failed deletion.
Status DeleteOnePass(SQLHDBC dbc, std::int32_t certId, int mode, std::int32_t *companion,
                     std::vector<Withdrawal> *withdrawals) {
    RowFacts facts;
    QNT_RETURN_IF_ERROR(ReadRowFacts(dbc, certId, &facts));
    *companion = facts.companion;
    QNT_RETURN_IF_ERROR(
        Exec(dbc, "delete from CertTbl where CertID=? ", {SqlValue::Int(certId)}));
    if (facts.skid == 0) return Status::Ok();
    QNT_RETURN_IF_ERROR(KeyRowDeleteOn(dbc, facts.skid));
    if (mode != kDeleteWithCompanion) return Status::Ok();
    return DeleteContainer(dbc, certId, std::move(facts.der), withdrawals);
}

// DeleteInTransaction runs modes 1 and 2 on |certId| in one transaction
// and, once it has committed, the withdrawals.
Status DeleteInTransaction(std::int32_t certId, int mode) {
    std::vector<Withdrawal> withdrawals;
    QNT_RETURN_IF_ERROR(RunWriteTransaction([&](SQLHDBC dbc) {
        withdrawals.clear();  // a try after a lock starts over
        return CertDeleteOn(dbc, certId, mode, &withdrawals);
    }));
    RunWithdrawals(withdrawals);
    return Status::Ok();
}

}  // namespace

Status KeyRowDeleteOn(SQLHDBC dbc, std::int32_t skid) {
    return Exec(dbc, "delete from SKTbl where SKID=? ", {SqlValue::Int(skid)});
}

Status CertDeleteOn(SQLHDBC dbc, std::int32_t certId, int mode,
                    std::vector<Withdrawal> *withdrawals) {
    if (!IsDeleteMode(mode)) return kStatusParam;
    if (mode == kDeleteDetach) return Detach(dbc, certId);
    std::int32_t companion = 0;
    QNT_RETURN_IF_ERROR(DeleteOnePass(dbc, certId, mode, &companion, withdrawals));
    if (mode != kDeleteWithCompanion || companion == 0) return Status::Ok();
    std::int32_t ignored = 0;
    return DeleteOnePass(dbc, companion, mode, &ignored, withdrawals);
}

void RunWithdrawals(const std::vector<Withdrawal> &withdrawals) {
    for (const Withdrawal &w : withdrawals) {
        if (!w.der.empty()) BrowserStore().RemoveEverywhere(w.der.data(), w.der.size());
        if (!w.container.empty()) ContainerRegistryRemove(w.container);
    }
}

Status CertDelete(const char *id, int mode) {
    if (!IsDeleteMode(mode)) return kStatusParam;
    // The identifier is a plain CertID in decimal; any other text fails
    // like a failing statement and never reaches the database.
    std::int32_t certId = 0;
    if (!ParseDecimalId(id, &certId)) return kStatusDatabase;
    try {
        if (mode != kDeleteDetach) return DeleteInTransaction(certId, mode);
        // Detaching is one update and a status flag that may fail on its
        // own; it needs no transaction.
        Connection conn;
        static_cast<void>(conn.Connect());  // a failed connection fails the statements
        return Detach(conn.dbc(), certId);
    } catch (const std::bad_alloc &) {
        return kDeleteNoMemory;
    }
}

}  // namespace qnt
