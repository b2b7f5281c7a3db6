// home_db.cpp - the schema of a home's database, user certificates with
// their protected keys, and issuer rows of the chain table, written in one
// transaction per call.
//
// The rows look exactly as the library's own installation writes them, so
// everything stored here is listed, looked up, loaded and deleted by the
// other exports like any other row.
#include "store/home_db.h"

#include <sql.h>
#include <sqlext.h>

#include <utility>

#include "asn1/base64.h"
#include "qnt.h"
#include "store/db.h"

namespace qnt {
namespace {

// Shortest protected key text: the loaders take a key text of 8
// characters or fewer for the port name of a key device.
constexpr std::size_t kKeyTextMin = 9;

bool IsBlankLine(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

bool IsCommentLine(std::string_view line) {
    std::size_t first = line.find_first_not_of(" \t\r");
    return first != std::string_view::npos && line.substr(first, 2) == "--";
}

// EndsStatement: the line's last non-blank character is ';'.
bool EndsStatement(std::string_view line) {
    std::size_t last = line.find_last_not_of(" \t\r");
    return last != std::string_view::npos && line[last] == ';';
}

// NextLine takes the next line (without its line end) off |rest|.
std::string_view NextLine(std::string_view *rest) {
    std::size_t end = rest->find('\n');
    std::string_view line = rest->substr(0, end);
    rest->remove_prefix(end == std::string_view::npos ? rest->size() : end + 1);
    return line;
}

// ParentExists: 0 is the top of a chain; any other id must be a CertPTb row.
Status ParentExists(SQLHDBC dbc, int32_t parentId) {
    if (parentId == 0) return Status::Ok();
    Statement stmt(dbc);
    return stmt.ReadOneRow("select ID from CertPTb where ID=?", {SqlValue::Int(parentId)},
                           [](Statement &) {}, Status::Code(QNT_E_CERT_NOT_FOUND),
                           kStatusDatabase);
}

// FindStoredUserCert looks for a user certificate whose text is
// |certPem|: Ok when there is none, QNT_ALREADY_STORED with its CertID in
// |certId| when there is one.
Status FindStoredUserCert(SQLHDBC dbc, std::string_view certPem, int32_t *certId) {
    Statement stmt(dbc);
    switch (stmt.QueryRow("select CertID from CertTbl where CertType=1 and PEM=?",
                          {SqlValue::Text(certPem)})) {
        case FetchResult::kRow:
            *certId = stmt.ReadInt(1);
            return Status::Code(QNT_ALREADY_STORED);
        case FetchResult::kNoRow:
            return Status::Ok();
        case FetchResult::kError:
            break;
    }
    return kStatusDatabase;
}

Status InsertKeyRow(SQLHDBC dbc, std::string_view keyPem, int32_t *skid) {
    bool ok = InsertReturningKey(dbc, "insert into SKTbl (StoreMedium,StorePath,Pem) values (0,'0',?)",
                                 "SKID", {SqlValue::Text(keyPem)}, skid);
    return ok ? Status::Ok() : kStatusDatabase;
}

Status InsertUserCertRow(SQLHDBC dbc, const UserCertRow &row, int32_t skid, int32_t *certId) {
    bool ok = InsertReturningKey(
        dbc,
        "insert into CertTbl (CertType,CertCheckClass,UniqueID,UserName,ViaName,Email,Status,SKID,"
        "RootCertID,CRLURL,ParentCertID,PEM) values (1,3,?,?,?,?,'00000000',?,0,'',?,?)",
        "CertID",
        {SqlValue::Text(row.uniqueId), SqlValue::Text(row.userName), SqlValue::Text(row.viaName),
         SqlValue::Text(row.email), SqlValue::Int(skid), SqlValue::Int(row.parentId),
         SqlValue::Text(row.certPem)},
        certId);
    return ok ? Status::Ok() : kStatusDatabase;
}

Status CheckUserCertTexts(const UserCertRow &row) {
    QNT_RETURN_IF_ERROR(CheckStoredText(row.certPem, QNT_CERT_PEM_SIZE));
    if (!row.withKey) return Status::Ok();
    if (row.keyPem.size() < kKeyTextMin) return kStatusParam;
    return CheckStoredText(row.keyPem, QNT_KEY_PEM_SIZE);
}

// DataSourceIsPostgres asks CertDB which database it reaches: true for
// PostgreSQL, false for anything else (the embedded SQLite).
Result<bool> DataSourceIsPostgres() {
    Connection conn;
    if (!conn.Connect().ok()) return kStatusDatabase;
    return DbReachesPostgres(conn.dbc());
}

}  // namespace

Result<std::vector<std::string>> SplitSchema(std::string_view schema) {
    std::vector<std::string> statements;
    std::string current;
    while (!schema.empty()) {
        std::string_view line = NextLine(&schema);
        if (IsBlankLine(line) || IsCommentLine(line)) continue;
        current.append(line.data(), line.size());
        current += '\n';
        if (!EndsStatement(line)) continue;
        current.erase(current.find_last_of(';'));
        statements.push_back(std::move(current));
        current.clear();
    }
    // A statement without its ';' would be lost or run cut short.
    if (statements.empty() || !current.empty()) return kStatusParam;
    return statements;
}

Status RunSchema(std::string_view schema, int *failedStatement) {
    *failedStatement = 0;
    QNT_ASSIGN_OR_RETURN(std::vector<std::string> statements, SplitSchema(schema));
    return RunWriteTransaction([&](SQLHDBC dbc) -> Status {
        *failedStatement = 0;
        for (std::size_t i = 0; i < statements.size(); ++i) {
            Statement stmt(dbc);
            if (!stmt.Run(statements[i].c_str())) {
                *failedStatement = static_cast<int>(i + 1);
                return kStatusDatabase;
            }
        }
        return Status::Ok();
    });
}

Status PrepareDatabase(int *failedStatement) {
    *failedStatement = 0;
    // The database may be a new file under an old name: no connection kept
    // on the old one may serve this or a later call.
    ForgetKeptConnections();
    QNT_ASSIGN_OR_RETURN(bool postgres, DataSourceIsPostgres());
    return RunSchema(SchemaText(postgres), failedStatement);
}

Status CheckStoredText(std::string_view text, std::size_t readSize) {
    if (text.empty() || text.size() >= readSize) return kStatusParam;
    std::vector<unsigned char> bytes(3 * ((text.size() + 3) / 4));
    unsigned int length = 0;
    int rc = pem_text_decode(bytes.data(), &length, text.data(), static_cast<unsigned int>(text.size()));
    return rc == 0 ? Status::Ok() : kStatusFormat;
}

Status StoreUserCert(const UserCertRow &row, StoredIds *ids) {
    QNT_RETURN_IF_ERROR(CheckUserCertTexts(row));
    StoredIds stored;
    const Status status = RunWriteTransaction([&](SQLHDBC dbc) -> Status {
        stored = StoredIds();
        Status duplicate = FindStoredUserCert(dbc, row.certPem, &stored.certId);
        if (duplicate.code() == QNT_ALREADY_STORED) *ids = stored;
        QNT_RETURN_IF_ERROR(duplicate);
        QNT_RETURN_IF_ERROR(ParentExists(dbc, row.parentId));
        if (row.withKey) QNT_RETURN_IF_ERROR(InsertKeyRow(dbc, row.keyPem, &stored.skid));
        return InsertUserCertRow(dbc, row, stored.skid, &stored.certId);
    });
    if (status.ok()) *ids = stored;
    return status;
}

Result<int32_t> AddChainCert(const ChainCertRow &row) {
    QNT_RETURN_IF_ERROR(CheckStoredText(row.pem, QNT_CERT_PEM_SIZE));
    int32_t id = 0;
    QNT_RETURN_IF_ERROR(RunWriteTransaction([&](SQLHDBC dbc) -> Status {
        QNT_RETURN_IF_ERROR(ParentExists(dbc, row.parentId));
        const bool ok = InsertReturningKey(
            dbc,
            "insert into CertPTb (ParentID,CertCommonName,CertSerialNo,CertCheckClass,Status,"
            "PemCert) values (?,?,?,0,'00000000',?)",
            "ID",
            {SqlValue::Int(row.parentId), SqlValue::Text(row.commonName),
             SqlValue::Text(row.serialNo), SqlValue::Text(row.pem)},
            &id);
        return ok ? Status::Ok() : kStatusDatabase;
    }));
    return id;
}

}  // namespace qnt
