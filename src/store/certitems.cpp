// certitems.cpp - single items of a certificate, its key row and its key
// container, chosen by a small item number (the tables are in
// docs/store.md).
//
// The container password text (cspKeyStore.curPasswd, store/
// container_password.h) keeps its password sealed; the items that hand
// the password to the caller (getter items 8 and 9) open it, the items
// that take a password from the caller (setter items 2, 7 and 9) seal it.
// The flags callers test, the first and third characters, stay readable.
//
// Results follow the ODBC habits of the callers: kItemNoData (100) when
// the row asked for does not exist, kItemStatementFailed (-1) when a
// statement fails, QNT_E_DATABASE when no connection can be had,
// QNT_E_PARAM for null pointers and unreadable inputs. Every item runs its
// statements on connections of its own.
#include "store/certitems.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "frame/engine.h"
#include "platform/secret_box.h"
#include "platform/secure.h"
#include "store/browser_store.h"
#include "store/container_password.h"
#include "store/container_registry.h"
#include "store/db.h"

namespace qnt {
namespace {

constexpr std::size_t kValueSize = QNT_CERT_ITEM_VALUE_SIZE;
// Largest column texts read back.
constexpr std::size_t kTextColumnMax = 8192;
// Room of the numbers read as text.
constexpr std::size_t kNumberTextMax = 32;
// A key row text shorter than this is a marker ("0" for a device key), not a key.
constexpr std::size_t kMinKeyText = 17;
// What a companion or the highest CertID reports as its length: the size
// of the number it names.
constexpr int kNumberLength = 4;

// ---- statements

// ReadRowOf runs |sql| and hands its first row to |read|. Ok (or what
// |read| returns); kItemNoData without a row; QNT_E_DATABASE without a
// connection; kItemStatementFailed.
template <typename ReadRow>
Status ReadRowOf(const char *sql, std::vector<SqlValue> params, ReadRow read) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    Statement stmt(conn.dbc());
    return stmt.ReadOneRow(sql, std::move(params), read, kItemNoData, kItemStatementFailed);
}

// ReadFirstColumn reads column 1 of the row of |sql|, at most |maxBytes|
// bytes, into |*text|: a std::string, or a SecretString for a secret.
template <typename Text>
Status ReadFirstColumn(const char *sql, std::vector<SqlValue> params, std::size_t maxBytes,
                       Text *text) {
    return ReadRowOf(sql, std::move(params), [&](Statement &row) {
        if constexpr (std::is_same_v<Text, SecretString>) {
            *text = row.ReadSecret(1, maxBytes);
        } else {
            *text = row.ReadString(1, maxBytes);
        }
    });
}

// RunUpdate runs one statement that returns no rows: Ok, QNT_E_DATABASE
// without a connection, kItemStatementFailed.
Status RunUpdate(const char *sql, std::vector<SqlValue> params) {
    return ExecOnNewConnection(sql, std::move(params), kItemStatementFailed, kStatusDatabase);
}

// KeyRowText reads a column of the key row of |certId|: |sql| selects it
// from SKTbl by SKID.
template <typename Text>
Status KeyRowText(int certId, const char *sql, std::size_t maxBytes, Text *text) {
    int32_t skid = 0;
    QNT_RETURN_IF_ERROR(ReadRowOf("select skid from CertTbl where CertID=?",
                                  {SqlValue::Int(certId)},
                                  [&](Statement &row) { skid = row.ReadInt(1); }));
    return ReadFirstColumn(sql, {SqlValue::Int(skid)}, maxBytes, text);
}

// Container is the name and stored password text of a certificate's
// key container.
struct Container {
    std::string name;
    SecretString passwordText;
};

Status ContainerOf(int certId, Container *out) {
    return ReadRowOf("select uuid,curPasswd from cspKeyStore where certID=?",
                     {SqlValue::Int(certId)}, [&](Statement &row) {
                         out->name = row.ReadString(1, kTextColumnMax);
                         out->passwordText = row.ReadSecret(2, kPasswordTextRead);
                     });
}

// ---- delivering a value

// Value is the caller's value buffer (kValueSize bytes) and length.
struct Value {
    unsigned char *bytes;
    int *length;
};

// PutBytes copies |size| bytes into the value, cut to the buffer, and
// sets the length delivered.
void PutBytes(const unsigned char *data, std::size_t size, Value out) {
    if (size > kValueSize) size = kValueSize;
    if (size > 0) std::memcpy(out.bytes, data, size);
    *out.length = static_cast<int>(size);
}

// PutText copies |text| and a terminating zero, cut to the buffer.
void PutText(std::string_view text, Value out) {
    std::size_t n = text.size() < kValueSize - 1 ? text.size() : kValueSize - 1;
    if (n != 0) std::memcpy(out.bytes, text.data(), n);
    out.bytes[n] = '\0';
    *out.length = static_cast<int>(n);
}

// PutNumber delivers |number| in decimal with the length a number item
// reports.
void PutNumber(std::string_view number, Value out) {
    PutText(number, out);
    *out.length = kNumberLength;
}

// DeliverText delivers a non-empty text; an empty one writes nothing.
Status DeliverText(std::string_view text, Value out) {
    if (!text.empty()) PutText(text, out);
    return Status::Ok();
}

// DeliverDer decodes one-line PEM |pem| into the value. |terminate| adds
// a zero byte after the DER (and keeps room for it). QNT_E_FORMAT, writing
// nothing, when the text does not decode or fit.
Status DeliverDer(std::string_view pem, bool terminate, Value out) {
    SecretBytes der(kValueSize);
    std::uint32_t capacity = static_cast<std::uint32_t>(terminate ? kValueSize - 1 : kValueSize);
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(PemDecode(pem.data(), static_cast<std::uint32_t>(pem.size()), der.data(),
                                  capacity, &length)
                            .OrElse(QNT_E_FORMAT));
    PutBytes(der.data(), length, out);
    if (terminate) out.bytes[length] = 0;
    return Status::Ok();
}

// ---- getter items

Status GetMedium(int certId, Value out) {
    std::string medium;
    QNT_RETURN_IF_ERROR(KeyRowText(certId, "select StoreMedium from SKTbl where SKID=?",
                                   kNumberTextMax, &medium));
    if (medium.empty()) return Status::Ok();
    int32_t number = 0;
    if (!ParseDecimalId(medium.c_str(), &number)) return kStatusFormat;
    PutText(std::to_string(number), out);
    return Status::Ok();
}

Status GetCertDer(int certId, Value out) {
    std::string pem;
    QNT_RETURN_IF_ERROR(ReadFirstColumn("select PEM from CertTbl where CertID=?",
                                        {SqlValue::Int(certId)}, kTextColumnMax, &pem));
    if (pem.empty()) return Status::Ok();
    return DeliverDer(pem, /*terminate=*/true, out);
}

Status GetKeyDer(int certId, Value out) {
    SecretString pem;
    QNT_RETURN_IF_ERROR(
        KeyRowText(certId, "select Pem from SKTbl where SKID=?", kTextColumnMax, &pem));
    if (pem.size() < kMinKeyText) return kItemNoData;
    return DeliverDer(pem, /*terminate=*/false, out);
}

Status GetStorePath(int certId, Value out) {
    std::string path;
    QNT_RETURN_IF_ERROR(
        KeyRowText(certId, "select StorePath from SKTbl where SKID=?", kTextColumnMax, &path));
    return DeliverText(path, out);
}

// GetCompanion: the companion's CertID, or the empty text for none.
Status GetCompanion(int certId, Value out) {
    int32_t companion = 0;
    QNT_RETURN_IF_ERROR(ReadRowOf("select rootCertID from CertTbl where CertID=?",
                                  {SqlValue::Int(certId)},
                                  [&](Statement &row) { companion = row.ReadInt(1); }));
    if (companion == 0) {
        out.bytes[0] = '\0';
        *out.length = 0;
        return Status::Ok();
    }
    PutNumber(std::to_string(companion), out);
    return Status::Ok();
}

// GetHighestCertId ignores |certId|. An empty table gives NULL, which
// delivers nothing.
Status GetHighestCertId(int /*certId*/, Value out) {
    std::string highest;
    QNT_RETURN_IF_ERROR(
        ReadFirstColumn("select max(certId) from CertTbl", {}, kNumberTextMax, &highest));
    if (!highest.empty()) PutNumber(highest, out);
    return Status::Ok();
}

Status GetContainerName(int certId, Value out) {
    std::string name;
    QNT_RETURN_IF_ERROR(CertContainerName(certId, &name));
    return DeliverText(name, out);
}

Status GetContainerRow(int certId, Value out) {
    int32_t row = 0;
    QNT_RETURN_IF_ERROR(ReadRowOf("select ID from cspKeyStore where certID=?",
                                  {SqlValue::Int(certId)},
                                  [&](Statement &r) { row = r.ReadInt(1); }));
    PutText(std::to_string(row), out);
    return Status::Ok();
}

// GetContainerPassword: the password text with its password opened;
// kItemRefused when the sealed password does not open (another home's
// key).
Status GetContainerPassword(int certId, Value out) {
    Container c;
    QNT_RETURN_IF_ERROR(ContainerOf(certId, &c));
    if (c.passwordText.empty()) return Status::Ok();
    SecretString text;
    if (!OpenPasswordText(c.passwordText, &text)) return kItemRefused;
    PutText(text, out);
    return Status::Ok();
}

// GetRegistryPassword: fields 1, 2, 4 and 3 of the container's registry
// value as "%d %d %s %d"; kItemRefused when the third character of the
// password text is '0' or the value cannot be read.
Status GetRegistryPassword(int certId, Value out) {
    Container c;
    QNT_RETURN_IF_ERROR(ContainerOf(certId, &c));
    if (c.passwordText.size() > 2 && c.passwordText[2] == '0') return kItemRefused;
    ContainerValue reg;
    if (ContainerRegistryRead(c.name, &reg) != kContainerValueRead) return kItemRefused;
    PutText(FormatPasswordText(reg.field1, reg.field2, reg.password, reg.field3), out);
    return Status::Ok();
}

using Getter = Status (*)(int certId, Value out);
// The getter items by number.
constexpr Getter kGetters[] = {GetMedium,        GetCertDer,       GetKeyDer,
                               GetStorePath,     GetCompanion,     GetHighestCertId,
                               GetContainerName, GetContainerRow,  GetContainerPassword,
                               GetRegistryPassword};

// ---- setter items

// CutAt writes a zero into the caller's text at |aux| when that lies
// within the text, never past its terminator.
void CutAt(char *value, int aux) {
    if (aux < 0) return;
    std::size_t length = std::strlen(value);
    if (static_cast<std::size_t>(aux) < length) value[aux] = '\0';
}

Status SetCompanion(int certId, char *value, int aux) {
    if (value == nullptr) return kStatusParam;
    CutAt(value, aux);
    return RunUpdate("update CertTbl set RootCertID=? where CertID= ?",
                     {SqlValue::IdText(value), SqlValue::Int(certId)});
}

Status SetEncryptionCompanion(int certId, char * /*value*/, int /*aux*/) {
    return RunUpdate("update CertTbl set CertType=5 where CertID= ?", {SqlValue::Int(certId)});
}

Status SetPasswordText(int certId, char *value, int /*aux*/) {
    if (value == nullptr) return kStatusParam;
    std::string stored;
    if (!SealPasswordText(value, &stored)) return kStatusParam;
    return RunUpdate("update cspKeyStore set curPasswd=? where CertID= ?",
                     {SqlValue::Text(stored), SqlValue::Int(certId)});
}

// ContainerNameOf gives the container name of |certId|, "" when unknown.
std::string ContainerNameOf(int certId) {
    std::string name;
    if (!CertContainerName(certId, &name).ok()) return std::string();
    return name;
}

// ChangeRegistryValue rewrites fields of the existing registry value of
// container |name|: Ok, or kItemRefused when there is no such value (one
// field alone would make a value without device type and library) or the
// write fails.
Status ChangeRegistryValue(const std::string &name, int field1, const char *password) {
    if (ContainerRegistryRead(name, nullptr) != kContainerValueRead) return kItemRefused;
    if (ContainerRegistryWrite(name, field1, -1, -1, password, nullptr, nullptr, 0) !=
        kContainerValueWritten) {
        return kItemRefused;
    }
    return Status::Ok();
}

Status SetRegistryField1(int certId, char *value, int aux) {
    if (value != nullptr) return kItemRefused;
    std::string name = ContainerNameOf(certId);
    if (name.empty()) return kItemRefused;
    return ChangeRegistryValue(name, aux, nullptr);
}

Status SetRegistryPassword(int certId, char *value, int /*aux*/) {
    if (value == nullptr) return kItemRefused;
    return ChangeRegistryValue(ContainerNameOf(certId), -1, value);
}

// Withdraw: store 0 (item 5) removes the container's keys, store 1
// (item 6) clears its browser flag and registry value; both ask the
// browser store to drop the certificate |cert| (|length| bytes, may be
// null) when the library is there.
Status Withdraw(int certId, int store, const char *cert, int length) {
    Container c;
    QNT_RETURN_IF_ERROR(ContainerOf(certId, &c));
    if (store == 0 && (c.passwordText.empty() || c.passwordText[0] != '2')) {
        QNT_RETURN_IF_ERROR(
            RunUpdate("update cspKeyStore set curPasswd=?, pemPubkey=' ', pemPvtkey=' ' "
                      "where certID= ?",
                      {SqlValue::Text(kKeylessPasswordText), SqlValue::Int(certId)})
                .OrElse(1));
    }
    if (store == 1 && c.passwordText.size() > 2 && c.passwordText[2] == '1') {
        // An overlong text arrives cut; writing it back would lose its end.
        if (PasswordTextTooLong(c.passwordText)) return kItemRefused;
        c.passwordText[2] = '0';
        QNT_RETURN_IF_ERROR(RunUpdate("update cspKeyStore set curPasswd=? where certID= ?",
                                      {SqlValue::Text(c.passwordText), SqlValue::Int(certId)})
                                .OrElse(1));
    }
    if (cert != nullptr && length > 0) {
        const auto *der = reinterpret_cast<const unsigned char *>(cert);
        static_cast<void>(BrowserStore().Remove(store, der, static_cast<std::size_t>(length)));
    }
    if (store == 1 && !c.name.empty()) ContainerRegistryRemove(c.name);
    return Status::Ok();
}

Status WithdrawKeys(int certId, char *value, int aux) { return Withdraw(certId, 0, value, aux); }

Status WithdrawSecondStore(int certId, char *value, int aux) {
    return Withdraw(certId, 1, value, aux);
}

// ReplacePassword rebuilds the stored password text around the new
// (sealed) password |value|, keeping its numbers.
Status ReplacePassword(int certId, char *value, int /*aux*/) {
    if (value == nullptr) return kItemRefused;
    SecretString stored;
    PasswordText parts;
    std::string sealed;
    if (!ReadFirstColumn("select curPasswd from cspKeyStore where certID=?",
                         {SqlValue::Int(certId)}, kPasswordTextRead, &stored)
             .ok() ||
        PasswordTextTooLong(stored) || !ParsePasswordText(stored, &parts) ||
        !SealText(value, &sealed)) {
        return kItemRefused;
    }
    SecretString text = FormatPasswordText(parts.first, parts.second, sealed, parts.fourth);
    if (text.size() > kPasswordTextMax) return kItemRefused;
    return RunUpdate("update cspKeyStore set curPasswd=? where certID= ?",
                     {SqlValue::Text(text), SqlValue::Int(certId)})
        .OrElse(1);
}

// SetContainerCert: |containerId| is the cspKeyStore row, |value| the
// CertID text.
Status SetContainerCert(int containerId, char *value, int /*aux*/) {
    if (value == nullptr) return kStatusParam;
    return RunUpdate("update cspKeyStore set CertID=? where ID= ?",
                     {SqlValue::IdText(value), SqlValue::Int(containerId)});
}

// SetPasswordTextByName: |value| is "<container name> <password text>".
Status SetPasswordTextByName(int /*certId*/, char *value, int /*aux*/) {
    if (value == nullptr) return kStatusParam;
    std::string_view text(value);
    std::size_t blank = text.find(' ');
    if (blank == 0 || blank == std::string_view::npos) return kStatusParam;
    std::string stored;
    if (!SealPasswordText(text.substr(blank + 1), &stored)) return kStatusParam;
    return RunUpdate("update cspKeyStore set curPasswd=? where uUid=?",
                     {SqlValue::Text(stored), SqlValue::Text(text.substr(0, blank))});
}

using Setter = Status (*)(int certId, char *value, int aux);
// The setter items by number.
constexpr Setter kSetters[] = {SetCompanion,        SetEncryptionCompanion, SetPasswordText,
                               SetRegistryField1,   SetRegistryPassword,    WithdrawKeys,
                               WithdrawSecondStore, ReplacePassword,        SetContainerCert,
                               SetPasswordTextByName};

constexpr int kItemCount = 10;
static_assert(std::size(kGetters) == kItemCount && std::size(kSetters) == kItemCount,
              "one getter and one setter per item");

}  // namespace

Status CertContainerNameOn(SQLHDBC dbc, int certId, std::string *name) {
    Statement stmt(dbc);
    return stmt.ReadOneRow(
        "select uuid from cspKeyStore where certID=?", {SqlValue::Int(certId)},
        [&](Statement &row) { *name = row.ReadString(1, kTextColumnMax); }, kItemNoData,
        kItemStatementFailed);
}

Status CertContainerName(int certId, std::string *name) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    return CertContainerNameOn(conn.dbc(), certId, name);
}

Status CertItemGet(int certId, int item, unsigned char *value, int *length) {
    if (value == nullptr || length == nullptr || item < 0) return kStatusParam;
    if (item >= kItemCount) return Status::Ok();
    return kGetters[item](certId, Value{value, length});
}

Status CertItemSet(int certId, int item, char *value, int aux) {
    if (item < 0) return kStatusParam;
    if (item >= kItemCount) return Status::Ok();
    return kSetters[item](certId, value, aux);
}

}  // namespace qnt
