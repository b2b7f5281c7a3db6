// pkcs12_import.cpp - storing the certificate and key of a PKCS#12 file
// (contract in pkcs12.h).
//
// Both imports load the module, read the file and have the module open it
// before anything else; the module is released as soon as it has. The
// certificate is decoded into its record (serial number text as unique
// identifier, subject common name and e-mail address), the key protected
// under the password as every stored key is. The rows then go in one
// write transaction: the key row's SKID and the certificate row's CertID
// come back from their own inserts, and a certificate row that fails
// takes its key row with it.
//
// QNT_p12CertImport stores a user certificate (CertType 1 with key, 2
// without) under the issuer row the chain lookup finds. QNT_p12Import
// stores a self certificate with key (CertType 1, CertCheckClass 3),
// naming as companion (RootCertID) the self certificate whose unique
// identifier is the serial number in the certificate's authority key
// identifier, and as CRLURL its authority's private location; a file
// without key goes to the else store.
#include <cstring>
#include <memory>
#include <string>

#include "asn1/hex_text.h"
#include "asn1/private_key.h"
#include "exchange/pkcs12.h"
#include "exchange/pkcs12_module.h"
#include "frame/cert_fields.h"
#include "frame/cert_record.h"
#include "frame/engine.h"
#include "keys/protect.h"
#include "store/db.h"
#include "store/stores.h"
#include "verify/chain.h"
#include "verify/crl_dp.h"

namespace qnt {

namespace {

// Identifiers handed out for CertTbl rows carry this offset.
constexpr std::int32_t kCertIdOffset = 10000;
// The CRLURL of a certificate without its authority's private location.
constexpr char kNoCrlUrl[] = "Not Surrport";
// The longest CRLURL text stored.
constexpr std::size_t kCrlUrlStoredMax = 127;

// What the rows are made of.
struct Imported {
    P12Contents contents;
    std::unique_ptr<CertRecord> record = std::make_unique<CertRecord>();
    std::string pem;       // one-line base64 of the certificate
    std::string uniqueId;  // serial number text
    std::string userName;
    std::string email;
    std::string keyPem;    // protected key as one-line base64, empty without key
};

// Field is a zero-terminated text field of the record.
template <std::size_t N>
std::string Field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// OneLine is |bytes| as one line of base64; empty when it cannot be made.
template <typename Bytes>
std::string OneLine(const Bytes &bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    std::uint32_t length = 0;
    if (!PemEncode(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &text[0],
                   static_cast<std::uint32_t>(text.size()), &length)
             .ok()) {
        return {};
    }
    text.resize(length);
    return text;
}

// OpenFile loads the module, reads the file and opens it; the module is
// released before the function returns. |unopened| is the result for a
// file the module refuses; a file that opens but holds a key of a kind the
// library does not use is QNT_E_FORMAT, as a key too long to store is.
Status OpenFile(const char *fileName, const char *password, int unopened, P12Contents *out) {
    P12Module module;
    QNT_RETURN_IF_ERROR(module.Load());
    std::string file;
    QNT_RETURN_IF_ERROR(ReadP12File(fileName, &file));
    switch (module.Decode(file, password, out)) {
        case 0:
            return Status::Ok();
        case QNT_PKCS12_E_KEY_KIND:
            return kStatusFormat;
        default:
            return Status::Code(unopened);
    }
}

// DecodeCertificate fills the record, names and PEM text. The PEM text
// must fit |pemSize| bytes with its terminator: the size the store's
// readers give it.
Status DecodeCertificate(std::size_t pemSize, Imported *in) {
    const P12Bytes &cert = in->contents.cert;
    if (cert.size() > 0xFFFF) return kStatusFormat;
    const Status decoded =
        CertRecordFromDer(cert.data(), static_cast<std::uint16_t>(cert.size()), in->record.get());
    if (decoded == kStatusLibrary || decoded == kStatusNoMemory) return decoded;
    if (!decoded.ok()) return kStatusFormat;
    in->pem = OneLine(cert);
    if (in->pem.empty() || in->pem.size() >= pemSize) return kStatusFormat;
    in->userName = Field(in->record->subject[3]);
    in->email = Field(in->record->subject[9]);
    const CertRecord &r = *in->record;
    in->uniqueId = SerialText(r.serial, std::min<std::size_t>(r.serialLength, sizeof r.serial));
    return Status::Ok();
}

// StoredKeyTextLength is the length of the one-line base64 text of a
// plain key of |plainLength| bytes once protected.
std::size_t StoredKeyTextLength(std::size_t plainLength) {
    return 4 * ((plainLength + QNT_CIPHER_OVERHEAD + 2) / 3);
}

// KeyFitsStore tells whether a plain key of |plainLength| bytes can be
// stored and read back whole: the loaders open it into kPlainKeyCapacity
// bytes and read its text into QNT_KEY_PEM_SIZE with the terminator.
// RSA-1024, RSA-2048 and EC keys fit; RSA-3072 (text too long) and
// RSA-4096 (plain key too long) do not.
bool KeyFitsStore(std::size_t plainLength) {
    return plainLength <= kPlainKeyCapacity &&
           StoredKeyTextLength(plainLength) < QNT_KEY_PEM_SIZE;
}

// IsUsableKey tells whether |plain| is a key of a kind the library signs
// with. The module lets only those through; the check here keeps any
// other module from storing what the loaders would refuse.
bool IsUsableKey(const SecretBytes &plain) {
    const Result<PrivateKeyInfo> parsed = ParsePrivateKey(plain.data(), plain.size());
    return parsed.ok() && parsed->kind != KeyKind::kUnsupported;
}

// ProtectKey protects the plain key under the password's first 8
// characters and keeps it as one line of base64. A key that could not be
// stored and read back whole, or is of a kind the library does not use,
// is refused before it is protected.
Status ProtectKey(const char *password, Imported *in) {
    const SecretBytes &plain = in->contents.key;
    if (!KeyFitsStore(plain.size()) || !IsUsableKey(plain)) return kStatusFormat;
    SecretString cut(password);
    P12Bytes sealed(plain.size() + QNT_CIPHER_OVERHEAD);
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(Protect(plain.data(), static_cast<std::uint32_t>(plain.size()), &cut[0],
                                sealed.data(), static_cast<std::uint32_t>(sealed.size()),
                                &length));
    sealed.resize(length);
    in->keyPem = OneLine(sealed);
    if (in->keyPem.empty() || in->keyPem.size() >= QNT_KEY_PEM_SIZE) return kStatusFormat;
    return Status::Ok();
}

// InsertKeyRow stores the protected key (StoreMedium 0, StorePath "0").
Status InsertKeyRow(SQLHDBC dbc, const Imported &in, std::int32_t *skid) {
    return InsertReturningKey(dbc, "insert into SKTbl(StoreMedium,StorePath,Pem) values(0,'0',?)",
                              "SKID", {SqlValue::Text(in.keyPem)}, skid)
               ? Status::Ok()
               : kStatusDatabase;
}

// ---- QNT_p12CertImport ------------------------------------------------------

// UserRow is the certificate row of QNT_p12CertImport.
struct UserRow {
    std::int32_t parentId = 0;
    std::string status;
};

// ChainParent runs the chain lookup on the certificate's text, reports
// it to the caller and gives the direct issuer's row (0 when none).
std::int32_t ChainParent(const Imported &in, const P12ImportOut &out) {
    ChainRequest request;
    request.medium = 1;
    request.source = in.pem;
    ChainAnswer answer;
    const Status found = GetUserCertChain(request, &answer);
    ChainAnswerWrite(answer, out.chainIds, out.chainNames, out.chainCount);
    return found.ok() && !answer.ids.empty() ? answer.ids.back() : 0;
}

// UserStatus: position 1 the issuer is unknown, 2 outside the validity
// period, 5 no key.
std::string UserStatus(const Imported &in, std::int32_t parentId) {
    std::string status = "0000001";
    status[1] = parentId == 0 ? '1' : '0';
    status[2] = CertRecordValidNow(*in.record) ? '0' : '1';
    status[5] = in.keyPem.empty() ? '1' : '0';
    return status;
}

Status StoreUserRows(SQLHDBC dbc, const Imported &in, const UserRow &row, std::int32_t *certId) {
    std::int32_t skid = 0;
    if (!in.keyPem.empty()) QNT_RETURN_IF_ERROR(InsertKeyRow(dbc, in, &skid));
    return InsertReturningKey(
               dbc,
               "insert into CertTbl(CertType,CertCheckClass,UniqueID,UserName,Email,SKID,Status,"
               "PEM,ParentCertID) values(?,0,?,?,?,?,?,?,?)",
               "CertID",
               {SqlValue::Int(in.keyPem.empty() ? 2 : 1), SqlValue::Text(in.uniqueId),
                SqlValue::Text(in.userName), SqlValue::Text(in.email), SqlValue::Int(skid),
                SqlValue::Text(row.status), SqlValue::Text(in.pem), SqlValue::Int(row.parentId)},
               certId)
               ? Status::Ok()
               : kStatusDatabase;
}

// CopyName gives the caller the user name, cut to QNT_NAME_SIZE - 1 bytes.
void CopyName(const std::string &name, char *out) {
    const std::size_t n = std::min<std::size_t>(name.size(), QNT_NAME_SIZE - 1);
    std::memcpy(out, name.data(), n);
    out[n] = '\0';
}

// ---- QNT_p12Import ----------------------------------------------------------

// SelfRow is the certificate row of QNT_p12Import.
struct SelfRow {
    std::string crlUrl;
    std::string status;
    std::int32_t companionId = -1;
};

// EngineSerialText is the serial number text as the engine writes it.
Status EngineSerialText(Imported *in) {
    auto int2char = EngineFunction<Crypt_Int2Char_fn>("Crypt_Int2Char");
    QNT_RETURN_IF_ERROR(EngineFound(int2char));
    const CertRecord &r = *in->record;
    const std::uint16_t length = std::min<std::uint16_t>(r.serialLength, sizeof r.serial);
    char text[2 * sizeof r.serial + 1] = {};
    if (int2char(r.serial, length, text) != 0) return kStatusFormat;
    in->uniqueId = Field(text);
    return Status::Ok();
}

// IsPrivateLocation tells whether extension identifier |oid| is the
// authority's private location 2.16.840.1.113732.3 (or its arc .0).
bool IsPrivateLocation(const unsigned char *oid, std::uint32_t length) {
    const std::size_t base = sizeof kCrlPrivateLocationOid;
    if (length != base && length != base + 1) return false;
    if (std::memcmp(oid, kCrlPrivateLocationOid, base) != 0) return false;
    return length == base || oid[base] == 0x00;
}

// CrlUrlOf is the first private location of the extension table, as bare
// text ending at its length or its first zero byte. A location longer
// than the stored text is left out rather than cut: a cut location would
// fetch from a place the authority never named.
std::string CrlUrlOf(const CertRecord &r) {
    const std::uint32_t count = std::min<std::uint32_t>(r.extensionCount, 8);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t oidLength = std::min<std::uint32_t>(r.extensionOidLength[i], 32);
        if (!IsPrivateLocation(r.extensionOid[i], oidLength)) continue;
        const std::uint32_t length = std::min<std::uint32_t>(r.extensionValueLength[i], 1024);
        const char *text = reinterpret_cast<const char *>(r.extensionValue[i]);
        const std::string url(text, strnlen(text, length));
        return url.size() <= kCrlUrlStoredMax ? url : kNoCrlUrl;
    }
    return kNoCrlUrl;
}

// FindCompanion looks up the self certificate named by the authority key
// identifier's serial number. Without one there is nothing to look up.
Status FindCompanion(SQLHDBC dbc, const Imported &in, SelfRow *row) {
    row->companionId = -1;
    row->status = "6";
    const std::string companion = Field(in.record->issuer[kIssuerCompanionKey]);
    if (companion.empty()) return Status::Ok();
    Statement stmt(dbc);
    switch (stmt.QueryRow("select CertID from CertTbl where CertType=1 AND UniqueID=?",
                          {SqlValue::Text(companion)})) {
        case FetchResult::kRow:
            row->companionId = stmt.ReadInt(1);
            row->status = "0";
            return Status::Ok();
        case FetchResult::kNoRow:
            return Status::Ok();
        case FetchResult::kError:
            break;
    }
    return kStatusDatabase;
}

Status StoreSelfRows(SQLHDBC dbc, const Imported &in, SelfRow *row) {
    std::int32_t skid = 0;
    QNT_RETURN_IF_ERROR(InsertKeyRow(dbc, in, &skid));
    QNT_RETURN_IF_ERROR(FindCompanion(dbc, in, row));
    std::int32_t certId = 0;
    return InsertReturningKey(
               dbc,
               "insert into CertTbl(CertType,CertCheckClass,UniqueID,UserName,Email,Status,SKID,"
               "RootCertID,CRLURL,PEM) values(1,3,?,?,?,?,?,?,?,?)",
               "CertID",
               {SqlValue::Text(in.uniqueId), SqlValue::Text(in.userName),
                SqlValue::Text(in.email), SqlValue::Text(row->status), SqlValue::Int(skid),
                SqlValue::Int(row->companionId), SqlValue::Text(row->crlUrl),
                SqlValue::Text(in.pem)},
               &certId)
               ? Status::Ok()
               : kStatusDatabase;
}

// ImportElse hands a certificate that came without key to the else store.
Status ImportElse(const Imported &in) {
    const std::string pem = OneLine(in.contents.cert);
    if (pem.empty()) return kStatusFormat;
    return ElseCertAdd(pem.c_str());
}

}  // namespace

Status P12CertImport(const char *fileName, const char *password, const P12ImportOut &out) {
    *out.certId = 0;
    Imported in;
    QNT_RETURN_IF_ERROR(OpenFile(fileName, password, QNT_E_BAD_KEY, &in.contents));
    EngineForCall engine;
    QNT_RETURN_IF_ERROR(engine.Open());
    QNT_RETURN_IF_ERROR(DecodeCertificate(QNT_CERT_PEM_SIZE, &in));
    CopyName(in.userName, out.userName);
    UserRow row;
    row.parentId = ChainParent(in, out);
    if (!in.contents.key.empty()) QNT_RETURN_IF_ERROR(ProtectKey(password, &in));
    row.status = UserStatus(in, row.parentId);
    std::int32_t certId = 0;
    QNT_RETURN_IF_ERROR(RunWriteTransaction(
        [&](SQLHDBC dbc) { return StoreUserRows(dbc, in, row, &certId); }));
    *out.certId = static_cast<std::uint32_t>(certId + kCertIdOffset);
    return Status::Ok();
}

Status P12Import(const char *fileName, const char *password) {
    Imported in;
    QNT_RETURN_IF_ERROR(OpenFile(fileName, password, QNT_E_FORMAT, &in.contents));
    EngineForCall engine;
    QNT_RETURN_IF_ERROR(engine.Open());
    if (in.contents.key.empty()) return ImportElse(in);
    QNT_RETURN_IF_ERROR(DecodeCertificate(QNT_STORE_PEM_SIZE, &in));
    QNT_RETURN_IF_ERROR(ProtectKey(password, &in));
    QNT_RETURN_IF_ERROR(EngineSerialText(&in));
    SelfRow row;
    row.crlUrl = CrlUrlOf(*in.record);
    return RunWriteTransaction([&](SQLHDBC dbc) { return StoreSelfRows(dbc, in, &row); });
}

}  // namespace qnt
