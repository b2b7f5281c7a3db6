// certitems.cpp - QNT_GetCertItemFromDB and QNT_SetCertItem2DB: single
// items of a certificate, its key row and its key container, chosen by a
// small item number.
//
// The container password text (cspKeyStore.curPasswd) has four
// blank-separated fields "%d %d %s %d". Its text field is the container
// password and is kept sealed (platform/secret_box.h); the items that hand
// the password to the caller (getter items 8 and 9) open it, the items that
// take a password text from the caller (setter items 2, 7 and 9) seal it.
// The flags callers test, the first and third characters, stay readable.
//
// Results follow the ODBC habits of the callers: 100 (no data) when the
// row asked for does not exist, -1 (SQL_ERROR) when a statement fails,
// QNT_E_DATABASE when no connection can be had, QNT_E_PARAM for null
// pointers and unreadable inputs.
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/engine.h"
#include "platform/module.h"
#include "platform/secret_box.h"
#include "qnt.h"
#include "qnt/browser.h"
#include "store/certitems.h"
#include "store/container_registry.h"
#include "store/db.h"

namespace qnt {
namespace {

constexpr std::size_t kValueSize = QNT_CERT_ITEM_VALUE_SIZE;
constexpr int kStatementFailed = SQL_ERROR;  // -1
constexpr int kNoData = QNT_SQL_NO_DATA;     // 100
// Largest column texts read back; sealed password texts are longer than
// the clear ones, so the password is read with room to spare.
constexpr std::size_t kTextColumnMax = 8192;
constexpr std::size_t kPasswordTextMax = 1024;
// A key row text shorter than this is a marker ("0" for a device key), not a key.
constexpr std::size_t kMinKeyText = 17;
constexpr const char *kKeysRemovedText = "2 1 NULL 1";
constexpr const char *kNoPassword = "NULL";
constexpr const char *kBrowserLibrary = "qntmisc.dll";

void WipeString(std::string *s) {
    if (!s->empty()) OPENSSL_cleanse(&(*s)[0], s->size());
    s->clear();
}

// Wiped clears a string holding a secret when it leaves scope.
struct Wiped {
    std::string *s;
    ~Wiped() { WipeString(s); }
};

// ---- the container password text

struct PasswordText {
    int first = 0;
    int second = 0;
    std::string word;  // the password field, stored form or clear
    int fourth = 0;
    ~PasswordText() { WipeString(&word); }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// NextToken cuts the next whitespace-separated word off |*text|.
bool NextToken(std::string_view *text, std::string_view *token) {
    std::size_t i = 0;
    while (i < text->size() && IsSpace((*text)[i])) ++i;
    std::size_t start = i;
    while (i < text->size() && !IsSpace((*text)[i])) ++i;
    if (i == start) return false;
    *token = text->substr(start, i - start);
    text->remove_prefix(i);
    return true;
}

// ParseInt reads a whole token as a 32-bit decimal number.
bool ParseInt(std::string_view token, int *out) {
    std::string text(token);
    int32_t v = 0;
    if (!ParseDecimalId(text.c_str(), &v)) return false;
    *out = v;
    return true;
}

// ParsePasswordText splits "%d %d %s %d": exactly four words, the first,
// second and fourth whole numbers.
bool ParsePasswordText(std::string_view text, PasswordText *out) {
    std::string_view a, b, c, d, extra;
    if (!NextToken(&text, &a) || !NextToken(&text, &b) || !NextToken(&text, &c) ||
        !NextToken(&text, &d) || NextToken(&text, &extra)) {
        return false;
    }
    if (!ParseInt(a, &out->first) || !ParseInt(b, &out->second) || !ParseInt(d, &out->fourth)) {
        return false;
    }
    out->word.assign(c.data(), c.size());
    return true;
}

std::string FormatPasswordText(int first, int second, const std::string &word, int fourth) {
    return std::to_string(first) + " " + std::to_string(second) + " " + word + " " +
           std::to_string(fourth);
}

// SealWord seals a clear password word; "NULL" (no password) and words
// already sealed are kept.
bool SealWord(std::string *word) {
    if (*word == kNoPassword || IsSealed(*word)) return true;
    std::string sealed;
    if (!SealText(*word, &sealed)) return false;
    WipeString(word);
    *word = sealed;
    return true;
}

// SealPasswordText gives the stored form of a caller's password text.
// False when the text is not "%d %d %s %d", cannot be sealed, or would be
// longer than the reads take back (a cut text no longer opens).
bool SealPasswordText(std::string_view text, std::string *stored) {
    PasswordText parts;
    if (!ParsePasswordText(text, &parts) || !SealWord(&parts.word)) return false;
    std::string result = FormatPasswordText(parts.first, parts.second, parts.word, parts.fourth);
    if (result.size() > kPasswordTextMax) return false;
    *stored = result;
    return true;
}

// OpenPasswordText gives a stored password text with its password opened.
// A text that is not in the four-field form is handed over as stored.
bool OpenPasswordText(const std::string &stored, std::string *text) {
    PasswordText parts;
    if (!ParsePasswordText(stored, &parts) || !IsSealed(parts.word)) {
        *text = stored;
        return true;
    }
    std::string plain;
    Wiped wipe{&plain};
    if (!OpenText(parts.word, &plain)) return false;
    *text = FormatPasswordText(parts.first, parts.second, plain, parts.fourth);
    return true;
}

// ---- delivering a value

// PutBytes copies |size| bytes into the caller's value (cut to the
// buffer) and sets the length delivered.
void PutBytes(const unsigned char *data, std::size_t size, unsigned char *value,
              unsigned int *valueLength) {
    if (size > kValueSize) size = kValueSize;
    if (size > 0) std::memcpy(value, data, size);
    *valueLength = static_cast<unsigned int>(size);
}

// PutText copies |text| and a terminating zero, cut to the buffer.
void PutText(const std::string &text, unsigned char *value, unsigned int *valueLength) {
    std::size_t n = text.size() < kValueSize - 1 ? text.size() : kValueSize - 1;
    std::memcpy(value, text.data(), n);
    value[n] = '\0';
    *valueLength = static_cast<unsigned int>(n);
}

// ---- queries

// Query runs one statement on a connection of its own.
class Query {
  public:
    // Run executes |sql|; 0, or the result to hand back on failure.
    int Run(const char *sql, std::vector<SqlValue> params) {
        if (conn_.Open() != kDbOk) return QNT_E_DATABASE;
        stmt_.reset(new Statement(conn_.dbc()));
        if (!stmt_->allocated() || !stmt_->Run(sql, std::move(params))) return kStatementFailed;
        return 0;
    }
    // RunRow executes |sql| and fetches its first row: 0, 100 without row,
    // or a failure result.
    int RunRow(const char *sql, std::vector<SqlValue> params) {
        if (int rc = Run(sql, std::move(params)); rc != 0) return rc;
        switch (stmt_->Fetch()) {
            case FetchResult::kRow:
                return 0;
            case FetchResult::kNoRow:
                return kNoData;
            case FetchResult::kError:
                break;
        }
        return kStatementFailed;
    }
    Statement &stmt() { return *stmt_; }

  private:
    Connection conn_;
    std::unique_ptr<Statement> stmt_;
};

// RunUpdate runs one statement that returns no rows: 0 or a failure result.
int RunUpdate(const char *sql, std::vector<SqlValue> params) {
    Query q;
    return q.Run(sql, std::move(params));
}

// SingleText reads column 1 of the first row of |sql| into |*text|.
int SingleText(const char *sql, std::vector<SqlValue> params, std::size_t maxBytes,
               std::string *text) {
    Query q;
    int rc = q.RunRow(sql, std::move(params));
    if (rc == 0) *text = q.stmt().ReadString(1, maxBytes);
    return rc;
}

// KeyRowOf finds the SKID of certificate |certId|.
int KeyRowOf(int certId, int *skid) {
    Query q;
    int rc = q.RunRow("select skid from CertTbl where CertID=?", {SqlValue::Int(certId)});
    if (rc == 0) *skid = q.stmt().ReadInt(1);
    return rc;
}

// KeyRowText reads column |column| (a fixed column name) of the key row of
// |certId|.
int KeyRowText(int certId, const char *sql, std::size_t maxBytes, std::string *text) {
    int skid = 0;
    if (int rc = KeyRowOf(certId, &skid); rc != 0) return rc;
    return SingleText(sql, {SqlValue::Int(skid)}, maxBytes, text);
}

// Container is the name and stored password text of a certificate's
// key container.
struct Container {
    std::string name;
    std::string passwordText;
    ~Container() { WipeString(&passwordText); }
};

int ContainerOf(int certId, const char *sql, Container *out) {
    Query q;
    int rc = q.RunRow(sql, {SqlValue::Int(certId)});
    if (rc != 0) return rc;
    out->name = q.stmt().ReadString(1, kTextColumnMax);
    out->passwordText = q.stmt().ReadString(2, kPasswordTextMax);
    return 0;
}

// ---- getter items

// DeliverText delivers a non-empty text; an empty one writes nothing.
int DeliverText(const std::string &text, unsigned char *value, unsigned int *valueLength) {
    if (!text.empty()) PutText(text, value, valueLength);
    return 0;
}

// DeliverDer decodes one-line PEM |pem| into the value. |terminate| adds
// a zero byte after the DER (and keeps room for it).
int DeliverDer(const std::string &pem, bool terminate, unsigned char *value,
               unsigned int *valueLength) {
    std::vector<unsigned char> der(kValueSize);
    std::uint32_t capacity = static_cast<std::uint32_t>(terminate ? kValueSize - 1 : kValueSize);
    std::uint32_t length = 0;
    if (!PemDecode(pem.data(), static_cast<std::uint32_t>(pem.size()), der.data(), capacity,
                   &length).ok()) {
        OPENSSL_cleanse(der.data(), der.size());
        return QNT_E_FORMAT;
    }
    PutBytes(der.data(), length, value, valueLength);
    if (terminate) value[length] = 0;
    OPENSSL_cleanse(der.data(), der.size());
    return 0;
}

int GetMedium(int certId, unsigned char *value, unsigned int *valueLength) {
    std::string medium;
    int rc = KeyRowText(certId, "select StoreMedium from SKTbl where SKID=?", 32, &medium);
    if (rc != 0) return rc;
    int number = 0;
    if (medium.empty()) return 0;
    if (!ParseInt(medium, &number)) return QNT_E_FORMAT;
    PutText(std::to_string(number), value, valueLength);
    return 0;
}

int GetCertDer(int certId, unsigned char *value, unsigned int *valueLength) {
    std::string pem;
    int rc = SingleText("select PEM from CertTbl where CertID=?", {SqlValue::Int(certId)},
                        kTextColumnMax, &pem);
    if (rc != 0 || pem.empty()) return rc;
    return DeliverDer(pem, /*terminate=*/true, value, valueLength);
}

int GetKeyDer(int certId, unsigned char *value, unsigned int *valueLength) {
    std::string pem;
    Wiped wipe{&pem};
    int rc = KeyRowText(certId, "select Pem from SKTbl where SKID=?", kTextColumnMax, &pem);
    if (rc != 0) return rc;
    if (pem.size() < kMinKeyText) return kNoData;
    return DeliverDer(pem, /*terminate=*/false, value, valueLength);
}

int GetStorePath(int certId, unsigned char *value, unsigned int *valueLength) {
    std::string path;
    int rc = KeyRowText(certId, "select StorePath from SKTbl where SKID=?", kTextColumnMax, &path);
    if (rc != 0) return rc;
    return DeliverText(path, value, valueLength);
}

// GetCompanion: the companion's CertID, or the empty text for none. The
// length reported for a companion is 4, the size of the number it names.
int GetCompanion(int certId, unsigned char *value, unsigned int *valueLength) {
    Query q;
    int rc = q.RunRow("select rootCertID from CertTbl where CertID=?", {SqlValue::Int(certId)});
    if (rc != 0) return rc;
    int32_t companion = q.stmt().ReadInt(1);
    if (companion == 0) {
        value[0] = '\0';
        *valueLength = 0;
        return 0;
    }
    unsigned int ignored = 0;
    PutText(std::to_string(companion), value, &ignored);
    *valueLength = 4;
    return 0;
}

int GetHighestCertId(unsigned char *value, unsigned int *valueLength) {
    std::string highest;
    int rc = SingleText("select max(certId) from CertTbl", {}, 32, &highest);
    if (rc != 0 || highest.empty()) return rc;  // an empty table gives NULL
    unsigned int ignored = 0;
    PutText(highest, value, &ignored);
    *valueLength = 4;
    return 0;
}

int GetContainerName(int certId, unsigned char *value, unsigned int *valueLength) {
    std::string name;
    int rc = SingleText("select uuid from cspKeyStore where certID=?", {SqlValue::Int(certId)},
                        kTextColumnMax, &name);
    if (rc != 0) return rc;
    return DeliverText(name, value, valueLength);
}

int GetContainerRow(int certId, unsigned char *value, unsigned int *valueLength) {
    Query q;
    int rc = q.RunRow("select ID from cspKeyStore where certID=?", {SqlValue::Int(certId)});
    if (rc != 0) return rc;
    PutText(std::to_string(q.stmt().ReadInt(1)), value, valueLength);
    return 0;
}

// GetContainerPassword: the password text with its password opened; 1
// when the sealed password does not open (another home's key).
int GetContainerPassword(int certId, unsigned char *value, unsigned int *valueLength) {
    Container c;
    int rc = ContainerOf(certId, "select uuid,curPasswd from cspKeyStore where certID=?", &c);
    if (rc != 0 || c.passwordText.empty()) return rc;
    std::string text;
    Wiped wipe{&text};
    if (!OpenPasswordText(c.passwordText, &text)) return 1;
    PutText(text, value, valueLength);
    return 0;
}

// GetRegistryPassword: fields 1, 2, 4 and 3 of the container's registry
// value as "%d %d %s %d"; 1 when the third character of the password text
// is '0' or the value cannot be read.
int GetRegistryPassword(int certId, unsigned char *value, unsigned int *valueLength) {
    Container c;
    int rc = ContainerOf(certId, "select uuid,curPasswd from cspKeyStore where certID=?", &c);
    if (rc != 0) return rc;
    if (c.passwordText.size() > 2 && c.passwordText[2] == '0') return 1;
    ContainerValue reg;
    if (ContainerRegistryRead(c.name, &reg) != 0) return 1;
    std::string text = FormatPasswordText(reg.field1, reg.field2, reg.password, reg.field3);
    Wiped wipe{&text};
    PutText(text, value, valueLength);
    return 0;
}

// ---- setter items

// CutAt writes a zero into the caller's text at |aux| when that lies
// within the text, never past its terminator.
void CutAt(char *value, int aux) {
    if (aux < 0) return;
    std::size_t length = std::strlen(value);
    if (static_cast<std::size_t>(aux) < length) value[aux] = '\0';
}

int SetCompanion(int certId, char *value, int aux) {
    if (value == nullptr) return QNT_E_PARAM;
    CutAt(value, aux);
    return RunUpdate("update CertTbl set RootCertID=? where CertID= ?",
                     {SqlValue::IdText(value), SqlValue::Int(certId)});
}

int SetEncryptionCompanion(int certId) {
    return RunUpdate("update CertTbl set CertType=5 where CertID= ?", {SqlValue::Int(certId)});
}

int SetPasswordText(int certId, const char *value) {
    if (value == nullptr) return QNT_E_PARAM;
    std::string stored;
    if (!SealPasswordText(value, &stored)) return QNT_E_PARAM;
    return RunUpdate("update cspKeyStore set curPasswd=? where CertID= ?",
                     {SqlValue::Text(stored), SqlValue::Int(certId)});
}

// ContainerNameOf gives the container name of |certId|, "" when unknown.
std::string ContainerNameOf(int certId) {
    std::string name;
    if (SingleText("select uuid from cspKeyStore where certID=?", {SqlValue::Int(certId)},
                   kTextColumnMax, &name) != 0) {
        return std::string();
    }
    return name;
}

// ChangeRegistryValue rewrites fields of the existing registry value of
// container |name|: 0, or 1 when there is no such value (one field alone
// would make a value without device type and library) or the write fails.
int ChangeRegistryValue(const std::string &name, int field1, const char *password) {
    if (ContainerRegistryRead(name, nullptr) != 0) return 1;
    return ContainerRegistryWrite(name, field1, -1, -1, password, nullptr, nullptr, 0) == 0 ? 0
                                                                                           : 1;
}

int SetRegistryField1(int certId, const char *value, int aux) {
    if (value != nullptr) return 1;
    std::string name = ContainerNameOf(certId);
    if (name.empty()) return 1;
    return ChangeRegistryValue(name, aux, nullptr);
}

int SetRegistryPassword(int certId, const char *value) {
    if (value == nullptr) return 1;
    return ChangeRegistryValue(ContainerNameOf(certId), -1, value);
}

// DeleteFromBrowser asks the browser store library, when it is there, to
// remove the certificate from |store|. The library is optional.
void DeleteFromBrowser(int store, const unsigned char *der, int length) {
    if (der == nullptr || length <= 0) return;
    Module browser;
    if (!browser.Load(kBrowserLibrary)) return;
    auto remove = browser.Symbol<Z_DeleteCertFromIE_fn>("Z_DeleteCertFromIE");
    if (remove != nullptr) remove(store, der, static_cast<unsigned int>(length));
}

// WithdrawContainer: item 5 (store 0) removes the container's keys, item 6
// (store 1) clears its browser flag and registry value; both ask the
// browser store to drop the certificate.
int WithdrawContainer(int certId, int item, const char *value, int aux) {
    Container c;
    int rc = ContainerOf(certId, "select uUid,curPasswd from cspKeyStore where certID=?", &c);
    if (rc != 0) return rc;
    if (item == 5 && (c.passwordText.empty() || c.passwordText[0] != '2')) {
        if (RunUpdate("update cspKeyStore set curPasswd=?, pemPubkey=' ', pemPvtkey=' ' "
                      "where certID= ?",
                      {SqlValue::Text(kKeysRemovedText), SqlValue::Int(certId)}) != 0) {
            return 1;
        }
    }
    if (item == 6 && c.passwordText.size() > 2 && c.passwordText[2] == '1') {
        c.passwordText[2] = '0';
        if (RunUpdate("update cspKeyStore set curPasswd=? where certID= ?",
                      {SqlValue::Text(c.passwordText), SqlValue::Int(certId)}) != 0) {
            return 1;
        }
    }
    DeleteFromBrowser(item == 5 ? 0 : 1, reinterpret_cast<const unsigned char *>(value), aux);
    if (item == 6 && !c.name.empty()) ContainerRegistryRemove(c.name);
    return 0;
}

// ReplacePassword rebuilds the stored password text around the new
// (sealed) password |value|.
int ReplacePassword(int certId, const char *value) {
    if (value == nullptr) return 1;
    std::string stored;
    Wiped wipeStored{&stored};
    if (SingleText("select curPasswd from cspKeyStore where certID=?", {SqlValue::Int(certId)},
                   kPasswordTextMax, &stored) != 0) {
        return 1;
    }
    PasswordText parts;
    if (!ParsePasswordText(stored, &parts)) return 1;
    std::string sealed;
    if (!SealText(value, &sealed)) return 1;
    std::string text = FormatPasswordText(parts.first, parts.second, sealed, parts.fourth);
    if (text.size() > kPasswordTextMax) return 1;
    return RunUpdate("update cspKeyStore set curPasswd=? where certID= ?",
                     {SqlValue::Text(text), SqlValue::Int(certId)}) == 0
               ? 0
               : 1;
}

int SetContainerCert(int containerId, const char *value) {
    if (value == nullptr) return QNT_E_PARAM;
    return RunUpdate("update cspKeyStore set CertID=? where ID= ?",
                     {SqlValue::IdText(value), SqlValue::Int(containerId)});
}

// SetPasswordTextByName: |value| is "<container name> <password text>".
int SetPasswordTextByName(const char *value) {
    if (value == nullptr) return QNT_E_PARAM;
    std::string_view text(value);
    std::size_t blank = text.find(' ');
    if (blank == 0 || blank == std::string_view::npos) return QNT_E_PARAM;
    std::string stored;
    if (!SealPasswordText(text.substr(blank + 1), &stored)) return QNT_E_PARAM;
    return RunUpdate("update cspKeyStore set curPasswd=? where uUid=?",
                     {SqlValue::Text(stored), SqlValue::Text(text.substr(0, blank))});
}

// GetItem delivers getter item |item|.
int GetItem(int certId, int item, unsigned char *value, unsigned int *valueLength) {
    if (value == nullptr || valueLength == nullptr || item < 0) return QNT_E_PARAM;
    switch (item) {
        case 0:
            return GetMedium(certId, value, valueLength);
        case 1:
            return GetCertDer(certId, value, valueLength);
        case 2:
            return GetKeyDer(certId, value, valueLength);
        case 3:
            return GetStorePath(certId, value, valueLength);
        case 4:
            return GetCompanion(certId, value, valueLength);
        case 5:
            return GetHighestCertId(value, valueLength);
        case 6:
            return GetContainerName(certId, value, valueLength);
        case 7:
            return GetContainerRow(certId, value, valueLength);
        case 8:
            return GetContainerPassword(certId, value, valueLength);
        case 9:
            return GetRegistryPassword(certId, value, valueLength);
        default:
            return QNT_OK;
    }
}

// SetItem writes setter item |item|.
int SetItem(int certId, int item, char *value, int aux) {
    switch (item) {
        case 0:
            return SetCompanion(certId, value, aux);
        case 1:
            return SetEncryptionCompanion(certId);
        case 2:
            return SetPasswordText(certId, value);
        case 3:
            return SetRegistryField1(certId, value, aux);
        case 4:
            return SetRegistryPassword(certId, value);
        case 5:
        case 6:
            return WithdrawContainer(certId, item, value, aux);
        case 7:
            return ReplacePassword(certId, value);
        case 8:
            return SetContainerCert(certId, value);
        case 9:
            return SetPasswordTextByName(value);
        default:
            return item < 0 ? QNT_E_PARAM : QNT_OK;
    }
}


}  // namespace

Status CertItemGet(int certId, int item, unsigned char *value, int *length) {
    return Status::Code(GetItem(certId, item, value, reinterpret_cast<unsigned int *>(length)));
}

Status CertItemSet(int certId, int item, char *value, int aux) {
    return Status::Code(SetItem(certId, item, value, aux));
}

}  // namespace qnt

QNT_EXPORT int QNT_GetCertItemFromDB(int certId, int item, unsigned char *value,
                                     unsigned int *valueLength) {
    return qnt::CertItemGet(certId, item, value, reinterpret_cast<int *>(valueLength)).code();
}

QNT_EXPORT int QNT_SetCertItem2DB(int certId, int item, char *value, int aux) {
    return qnt::CertItemSet(certId, item, value, aux).code();
}
