// single_file.cpp - exporting one root, self or else certificate to an
// enciphered file and importing it again.
//
// An export reads the row (and, for a self certificate asked with mode 1,
// its key row), builds the text, enciphers it and replaces the file whole;
// any failure on the way leaves the file as it was. An import deciphers
// the file, takes the fields apart and stores them as new rows: a self
// certificate's key row and certificate row go in one transaction, so a
// failed import never leaves a key row behind.
#include <array>
#include <cstdint>
#include <string>

#include "exchange/file_cipher.h"
#include "exchange/single_file.h"
#include "frame/engine.h"
#include "keys/keyrows.h"
#include "platform/file.h"
#include "store/db.h"
#include "store/usercerts.h"

namespace qnt {
namespace {

// Files are written readable by their owner only: a self file may carry
// the protected key.
constexpr mode_t kFileMode = 0600;

// A file is read into memory at most this long before its size is judged,
// so that a file that is far too long reads as a damaged one rather than
// filling memory.
constexpr std::size_t kReadLimit = 1 << 20;

std::int32_t CertTypeOf(SingleFileKind kind) {
    switch (kind) {
        case SingleFileKind::kRoot:
            return 0;
        case SingleFileKind::kSelf:
            return 1;
        case SingleFileKind::kElse:
            break;
    }
    return 2;
}

// LookUpCertificate reads UserName, Email, Status and PEM of the first
// row of |kind| with |uniqueId| into |fields|, each up to the length the
// file's reader takes back. Ok; QNT_E_CERT_NOT_FOUND; QNT_E_DATABASE.
Status LookUpCertificate(SingleFileKind kind, const char *uniqueId, SingleFileFields *fields) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    Statement stmt(conn.dbc());
    fields->uniqueId = uniqueId;
    return stmt.ReadOneRow(
        "select UserName,EMail,Status,PEM from CertTbl where CertType=? AND UniqueID=?",
        {SqlValue::Int(CertTypeOf(kind)), SqlValue::Text(uniqueId)},
        [fields](Statement &row) {
            fields->userName = row.ReadString(1, 63);
            fields->email = row.ReadString(2, 79);
            fields->status = row.ReadString(3, 11);
            fields->certPem = row.ReadString(4, 3071);
        },
        Status::Code(QNT_E_CERT_NOT_FOUND), kStatusDatabase);
}

// ReadSelfKey puts the protected key text of self certificate |uniqueId|
// into |key|; a certificate without a key row gets the empty text.
// Ok; QNT_E_FORMAT when the stored text is too long for the key area;
// QNT_E_DATABASE when the database fails (rather than writing the file
// without the key the caller asked for, or with a cut one).
Status ReadSelfKey(const char *uniqueId, SecretString *key) {
    std::array<char, QNT_KEY_PEM_SIZE> pem{};
    WipeOnExit<std::array<char, QNT_KEY_PEM_SIZE>> wipe(&pem);
    int length = 0;
    const Status status = ReadKeyPemByUniqueId(uniqueId, pem.data(), &length);
    key->clear();
    if (status == kKeyRecordMissing || status == kKeyRowNoKey) return Status::Ok();
    // A key text too long for the key area is refused whole, never written cut.
    if (status == kStatusFormat) return status;
    QNT_RETURN_IF_ERROR(status.OrElse(QNT_E_DATABASE));
    key->assign(pem.data(), static_cast<std::size_t>(length));
    return Status::Ok();
}

// CollectFields gathers what the file of |kind| holds.
Status CollectFields(SingleFileKind kind, const char *uniqueId, int mode,
                     SingleFileFields *fields) {
    QNT_RETURN_IF_ERROR(LookUpCertificate(kind, uniqueId, fields));
    if (kind != SingleFileKind::kSelf) return Status::Ok();
    fields->mode = std::to_string(mode);
    return mode == 1 ? ReadSelfKey(uniqueId, &fields->key) : Status::Ok();
}

// WriteCipherFile enciphers |text| under |password| and replaces
// |fileName| with it, unless the cipher text outgrows kSingleFileMax. The
// caller's engine context serves when one is open; otherwise one is
// opened for the call, so the export works without QNT_InitEnvironment.
Status WriteCipherFile(const SecretString &text, const char *password, const char *fileName) {
    EngineForCall engine;
    QNT_RETURN_IF_ERROR(engine.Open());
    SecretString cut(password);
    std::string cipher;
    QNT_RETURN_IF_ERROR(EncipherText(text, cut.data(), &cipher));
    if (cipher.size() > kSingleFileMax) return kStatusFormat;
    if (!WriteFileAtomic(fileName, cipher, kFileMode)) return Status::Code(QNT_E_CERT_FILE_IO);
    return Status::Ok();
}

// ReadPlainText reads |fileName| and deciphers it under |password|, in
// the caller's engine context or one opened for the call. A file the
// engine refuses (a wrong password or damaged bytes) reads as an engine
// failure, the code the deciphering step has always given.
Status ReadPlainText(const char *fileName, const char *password, SecretString *plain) {
    std::string cipher;
    if (ReadWholeFile(fileName, kReadLimit, &cipher) != ReadStatus::kOk) {
        return Status::Code(QNT_E_CERT_FILE_IO);
    }
    if (cipher.size() > kSingleFileMax) return kStatusFormat;
    EngineForCall engine;
    QNT_RETURN_IF_ERROR(engine.Open());
    SecretString cut(password);
    const Status status = DecipherText(cipher, cut.data(), plain);
    if (status.code() == QNT_E_BAD_KEY) return Status::Code(QNT_E_ENGINE);
    return status;
}

constexpr const char *kInsertCertSql =
    "insert into CertTbl(CertType,CertCheckClass,UniqueID,UserName,Email,Status,SKID,"
    "RootCertID,CRLURL,PEM) values(?,3,?,?,?,?,?,-1,'',?)";

// InsertRows stores |fields| as a new row of |kind| on |dbc|, after a new
// key row when the file carries a key.
Status InsertRows(SQLHDBC dbc, SingleFileKind kind, const SingleFileFields &fields) {
    std::int32_t skid = -1;
    if (!fields.key.empty() &&
        !InsertReturningKey(dbc, "insert into SKTbl(Pem) values(?)", "SKID",
                            {SqlValue::Text(fields.key)}, &skid)) {
        return kStatusDatabase;
    }
    Statement stmt(dbc);
    return stmt.Exec(kInsertCertSql,
                     {SqlValue::Int(CertTypeOf(kind)), SqlValue::Text(fields.uniqueId),
                      SqlValue::Text(fields.userName), SqlValue::Text(fields.email),
                      SqlValue::Text(fields.status), SqlValue::Int(skid),
                      SqlValue::Text(fields.certPem)});
}

}  // namespace

Status ExportSingleCertificate(SingleFileKind kind, const char *uniqueId, const char *fileName,
                               const char *password, int mode) {
    SingleFileFields fields;
    QNT_RETURN_IF_ERROR(CollectFields(kind, uniqueId, mode, &fields));
    QNT_ASSIGN_OR_RETURN(const SecretString text, SingleFileText(kind, fields));
    return WriteCipherFile(text, password, fileName);
}

Status ImportSingleCertificate(SingleFileKind kind, const char *fileName, const char *password) {
    SecretString plain;
    QNT_RETURN_IF_ERROR(ReadPlainText(fileName, password, &plain));
    SingleFileFields fields;
    QNT_RETURN_IF_ERROR(ParseSingleFileText(kind, plain, &fields));
    return RunWriteTransaction([&](SQLHDBC dbc) { return InsertRows(dbc, kind, fields); });
}

}  // namespace qnt
