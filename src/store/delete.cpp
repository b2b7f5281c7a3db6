// delete.cpp - QNT_DeleteCertificate: detaching a certificate row from its
// issuer, or deleting it with its key row, its companion, its key
// container, the browser copies and the container's registry value.
//
// Mode 1 runs in up to two passes: the row itself, then its companion (the
// row named by its RootCertID, the encryption certificate of a pair).
// Modes 0 and 2 run one pass. The browser store library is optional:
// without it the browser copies stay and the rest of the deletion happens.
#include "store/delete.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "platform/module.h"
#include "qnt.h"
#include "qnt/browser.h"
#include "store/container_registry.h"
#include "store/db.h"

namespace qnt {

namespace {

// Sizes of what a pass reads: the PEM text and the DER it decodes to.
constexpr std::size_t kPemRead = 3072;
constexpr std::uint32_t kDerCapacity = 2048;
// Status texts hold at most 12 characters.
constexpr std::size_t kStatusRead = 12;
// The browser store library and its two stores.
constexpr char kBrowserLibrary[] = "qntmisc.dll";
constexpr int kBrowserStores[] = {0, 1};

// What pass 0 and 1 read about their row before deleting it.
struct RowFacts {
    std::int32_t skid = 0;
    std::int32_t companion = 0;  // RootCertID
    std::vector<unsigned char> der;
};

// Run runs one statement on |dbc|: true when it ran (also on no rows).
bool Run(SQLHDBC dbc, const char *sql, std::vector<SqlValue> params) {
    Statement stmt(dbc);
    return stmt.allocated() && stmt.Run(sql, std::move(params));
}

// ReadRowFacts reads SKID, RootCertID and the certificate DER of |certId|.
// A missing row leaves zeros and no DER; false when a statement fails.
bool ReadRowFacts(SQLHDBC dbc, std::int32_t certId, RowFacts *facts) {
    {
        Statement stmt(dbc);
        if (!stmt.allocated() ||
            !stmt.Run("select SKID,RootCertID from CertTbl where CertID=? ",
                      {SqlValue::Int(certId)})) {
            return false;
        }
        FetchResult fetched = stmt.Fetch();
        if (fetched == FetchResult::kError) return false;
        if (fetched == FetchResult::kNoRow) return true;
        facts->skid = stmt.ReadInt(1);
        facts->companion = stmt.ReadInt(2);
    }
    Statement stmt(dbc);
    if (!stmt.allocated() ||
        !stmt.Run("select PEM from CertTbl where certID=?", {SqlValue::Int(certId)})) {
        return false;
    }
    if (stmt.Fetch() != FetchResult::kRow) return true;
    std::string pem = stmt.ReadString(1, kPemRead);
    facts->der.assign(kDerCapacity, 0);
    std::uint32_t derLength = 0;
    // A text that is not a certificate only means there is nothing to
    // withdraw from the browser stores.
    if (!PemDecode(pem.data(), static_cast<std::uint32_t>(pem.size()), facts->der.data(),
                   kDerCapacity, &derLength).ok()) {
        derLength = 0;
    }
    facts->der.resize(derLength);
    return true;
}

// MarkDetached sets the second status character of |certId| to '1'. A
// status shorter than two characters is padded with '0' first, so the
// flag lands in position 1. Failures are ignored: the detach itself has
// happened.
void MarkDetached(SQLHDBC dbc, std::int32_t certId) {
    std::string status;
    {
        Statement stmt(dbc);
        if (!stmt.allocated() ||
            !stmt.Run("select Status from CertTbl where CertID=? ", {SqlValue::Int(certId)}) ||
            stmt.Fetch() != FetchResult::kRow) {
            return;
        }
        status = stmt.ReadString(1, kStatusRead);
    }
    if (status.size() < 2) status.resize(2, '0');
    status[1] = '1';
    Run(dbc, "update CertTbl set Status=?  where CertID=? ",
        {SqlValue::Text(status), SqlValue::Int(certId)});
}

// ContainerName reads item 6 (the key container name) of |certId|; empty
// when the certificate has no container.
std::string ContainerName(std::int32_t certId) {
    std::vector<unsigned char> value(QNT_CERT_ITEM_VALUE_SIZE, 0);
    unsigned int length = 0;
    if (QNT_GetCertItemFromDB(certId, 6, value.data(), &length) != 0) return {};
    if (length > value.size()) length = static_cast<unsigned int>(value.size());
    // The name is a text: stop at a terminator within the length given.
    std::size_t n = strnlen(reinterpret_cast<const char *>(value.data()), length);
    return std::string(reinterpret_cast<const char *>(value.data()), n);
}

// WithdrawFromBrowser removes |der| from browser stores 0 and 1 through
// the optional browser store library. Results are not relied on.
void WithdrawFromBrowser(const std::vector<unsigned char> &der) {
    if (der.empty()) return;
    Module browser;
    if (!browser.Load(kBrowserLibrary)) return;
    auto remove = browser.Symbol<Z_DeleteCertFromIE_fn>("Z_DeleteCertFromIE");
    if (remove == nullptr) return;
    for (int store : kBrowserStores) {
        remove(store, der.data(), static_cast<unsigned int>(der.size()));
    }
}

// DeleteContainer removes the key container of |certId|: its cspKeyStore
// row and, once that is gone, the browser copies and the registry value.
// False when the cspKeyStore row could not be deleted.
bool DeleteContainer(SQLHDBC dbc, std::int32_t certId, const std::vector<unsigned char> &der) {
    std::string container = ContainerName(certId);
    if (!Run(dbc, "delete from cspKeyStore where certID=?", {SqlValue::Int(certId)})) return false;
    WithdrawFromBrowser(der);
    if (!container.empty()) ContainerRegistryRemove(container);
    return true;
}

// DeleteOnePass runs one pass on |certId|; |*companion| gets the
// RootCertID read (modes 1 and 2).
int DeleteOnePass(SQLHDBC dbc, std::int32_t certId, int mode, std::int32_t *companion) {
    RowFacts facts;
    if (mode != kDeleteDetach && !ReadRowFacts(dbc, certId, &facts)) return QNT_E_DATABASE;
    *companion = facts.companion;
    if (mode == kDeleteDetach) {
        if (!Run(dbc, "update CertTbl set ParentCertID =0  where CertID=? ",
                 {SqlValue::Int(certId)})) {
            return QNT_E_DATABASE;
        }
        MarkDetached(dbc, certId);
        return QNT_OK;
    }
    if (!Run(dbc, "delete from CertTbl where CertID=? ", {SqlValue::Int(certId)})) {
        return QNT_E_DATABASE;
    }
    if (facts.skid == 0) return QNT_OK;
    // A key row or container left behind is a failed deletion: the
    // container still goes when the key row would not, and the failure is
    // reported.
    int rc = DeleteKeyRowOn(dbc, facts.skid);
    if (mode == kDeleteWithCompanion && !DeleteContainer(dbc, certId, facts.der)) {
        rc = QNT_E_DATABASE;
    }
    return rc;
}

}  // namespace

int DeleteKeyRowOn(SQLHDBC dbc, std::int32_t skid) {
    return Run(dbc, "delete from SKTbl where SKID=? ", {SqlValue::Int(skid)}) ? QNT_OK
                                                                             : QNT_E_DATABASE;
}

int DeleteKeyRow(const char *skid) {
    if (skid == nullptr) return QNT_E_PARAM;
    Connection conn;
    conn.Open();  // a failed connection shows as a failed statement
    Statement stmt(conn.dbc());
    if (!stmt.allocated() || !stmt.Run("delete from SKTbl where SKID=? ", {SqlValue::IdText(skid)})) {
        return QNT_E_DATABASE;
    }
    return QNT_OK;
}

int DeleteCertificateOn(SQLHDBC dbc, std::int32_t certId, int mode) {
    if (mode != kDeleteDetach && mode != kDeleteWithCompanion && mode != kDeleteRowAndKey) {
        return QNT_E_PARAM;
    }
    std::int32_t companion = 0;
    int rc = DeleteOnePass(dbc, certId, mode, &companion);
    if (rc != QNT_OK || mode != kDeleteWithCompanion || companion == 0) return rc;
    std::int32_t ignored = 0;
    return DeleteOnePass(dbc, companion, mode, &ignored);
}

}  // namespace qnt

extern "C" QNT_EXPORT int QNT_DeleteCertificate(const char *id, int mode) {
    if (id == nullptr) return QNT_E_PARAM;
    if (mode != qnt::kDeleteDetach && mode != qnt::kDeleteWithCompanion &&
        mode != qnt::kDeleteRowAndKey) {
        return QNT_E_PARAM;
    }
    // The identifier is a plain CertID in decimal; any other text fails
    // like a failing statement and never reaches the database.
    std::int32_t certId = 0;
    if (!qnt::ParseDecimalId(id, &certId)) return QNT_E_DATABASE;
    try {
        qnt::Connection conn;
        conn.Open();  // a failed connection shows as a failed statement
        return qnt::DeleteCertificateOn(conn.dbc(), certId, mode);
    } catch (const std::bad_alloc &) {
        return 1;  // a work buffer could not be had
    }
}
